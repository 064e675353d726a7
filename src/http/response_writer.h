// What a handler writes its answer through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string_view>

#include "http/header_map.h"
#include "http/request.h"

namespace orvane {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The fields of the answer. Changes made after the status is written are not sent.
  virtual HeaderMap& header() = 0;

  // Fixes the status and the fields. Only the first call counts; the first write()
  // without one fixes status 200.
  virtual void writeHeader(int status) = 0;

  // Appends body bytes. The server holds the first bytes of the body before it sends the
  // head, to choose the framing and to sniff a missing Content-Type. An error means the
  // client is gone; further writes fail as well.
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view data) = 0;

  // The same write when it needs no wait: true with its outcome in `ec`; false when nothing
  // was done, and write() must be awaited instead. Saves a coroutine on the common path
  // where the bytes are only held.
  virtual bool writeNow(std::string_view data, boost::system::error_code& ec) {
    (void)data;
    (void)ec;
    return false;
  }
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter& w, Request& r)>;

}  // namespace orvane
