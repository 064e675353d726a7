// Tunnels through a proxy over a connection that is already open: an HTTP CONNECT (RFC 9110
// 9.3.6) to an http or https proxy, and a SOCKS5 CONNECT (RFC 1928, with RFC 1929's user
// name and password). proxy_codec decides what the bytes mean; this only moves them. No
// deadline of its own: the dialer's budget closes the socket under a handshake that takes
// too long, and the pending operation ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "client/proxy_codec.h"
#include "client/stream.h"

namespace orvane {

// Asks the proxy for a tunnel to host:port and reads its answer: success for a 2xx answer,
// a ProxyError otherwise (any other status, a malformed or oversized answer, bytes after
// the answer, a close before its end), or the socket's error.
boost::asio::awaitable<boost::system::error_code> openConnectTunnel(Stream::Tcp& s, std::string_view host,
                                                                    std::uint16_t port,
                                                                    const ProxyRoute& route);
boost::asio::awaitable<boost::system::error_code> openConnectTunnel(Stream::Tls& s, std::string_view host,
                                                                    std::uint16_t port,
                                                                    const ProxyRoute& route);

// Runs the SOCKS5 handshake for host:port with the route's credentials. `host` goes out as
// given: an IP literal as an address, anything else as a name for the proxy to resolve.
boost::asio::awaitable<boost::system::error_code> openSocks5Tunnel(Stream::Tcp& s, std::string host,
                                                                   std::uint16_t port,
                                                                   const ProxyRoute& route);

}  // namespace orvane
