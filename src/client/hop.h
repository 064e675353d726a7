// One hop of an outbound exchange (one request and its answer on the wire) as the
// redirect loop in http_client.cpp sees it, whichever transport carries it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/field_list.h"
#include "http/header_map.h"

namespace orvane {

struct HopRequest {
  bool https = false;
  std::string host;  // to connect to: lower case, IPv6 without brackets
  unsigned port = 0;
  std::string hostField;  // the Host value: host as written, ":port" unless the scheme's own
  std::string target;     // origin form: path and query
  std::string method;     // sent byte for byte
  FieldList fields;       // see UpstreamFields: written in this order, one line per value
  bool defaultUserAgent = false;
  std::shared_ptr<const std::string> body;  // nullptr: no body
  std::string proxy;                        // empty: direct
  bool readBody = true;                     // false: nobody reads the final answer's body
  bool refusedOnHttp2 = false;
  // The final head must have arrived by then; otherwise the exchange fails with deadlineError.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  boost::system::error_code deadlineError;
};

struct HopHead {
  int status = 0;
  HeaderMap fields;  // as received (nothing dropped yet)
  // A redirect answer: its body is discarded by the transport and not readable.
  bool redirect = false;
};

class HopExchange {
 public:
  virtual ~HopExchange() = default;
  // Caller side: one coroutine at a time.
  // The final answer's head (or a followed redirect's), or the failure that came first.
  virtual boost::asio::awaitable<boost::system::result<HopHead>> head() = 0;
  // The next body piece; an empty piece marks the end.
  virtual boost::asio::awaitable<boost::system::result<std::string>> piece() = 0;
  // What piece() gives when that needs no wait; nullopt when it would wait.
  virtual std::optional<boost::system::result<std::string>> pieceNow() = 0;
  // True when every piece has been taken and the body has ended, so that piece() would
  // only give the empty one; false when that is not known without waiting.
  virtual bool drained() const = 0;
  // Whether any byte of the request may have reached the peer. False when the exchange
  // failed before the request went out: no connection could be made, a write took none of
  // it, or every stream it opened was refused unprocessed (RFC 9113 8.7).
  virtual bool requestMayHaveLeft() const = 0;
  // The caller is done with the exchange. What is still on the wire runs to its end
  // where the transport can keep the connection that way; safe more than once.
  virtual void close() = 0;
};

}  // namespace orvane
