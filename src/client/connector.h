// Opening an outbound connection: name lookup off the event loop, TCP to each address in
// turn with keep-alive and without Nagle, then TLS with SNI, the certificate's name
// checked and ALPN. The lookup and the TCP attempts share one 30 s budget; each TLS
// handshake has 10 s of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "client/deadlines.h"
#include "client/stream.h"

namespace orvane {

struct DialTarget {
  std::string host;  // lower case, an IPv6 address without brackets
  unsigned port = 0;
  bool https = false;
  // The ALPN offer in wire form; HTTP/1.1 alone unless the caller speaks more.
  std::string_view alpn = std::string_view("\x08http/1.1", 9);
};

boost::asio::awaitable<boost::system::result<std::unique_ptr<Stream>>> dialStream(boost::asio::io_context::executor_type ex,
                                                                 Deadlines& deadlines,
                                                                 boost::asio::ip::tcp::resolver& resolver,
                                                                 const DialTarget& target);

}  // namespace orvane
