// Opening an outbound connection: name lookup off the event loop, TCP to each address in
// turn with keep-alive and without Nagle, then, through a proxy, TLS to an https proxy and
// a CONNECT tunnel or a SOCKS5 handshake, and last TLS to the target with SNI, the
// certificate's name checked and ALPN. The lookups, the TCP attempts and the proxy's
// handshake share one 30 s budget; each TLS handshake (to the proxy, to the target) has
// 10 s of its own.
//
// What each route gives:
//   direct, http target                 TCP to the target
//   direct, https target                TLS to the target
//   http proxy, http target             TCP to the proxy (the request goes in absolute form)
//   https proxy, http target            TLS to the proxy, ALPN http/1.1 only (absolute form)
//   http proxy, https target            CONNECT, then TLS to the target over TCP
//   https proxy, https target           CONNECT, then TLS to the target inside TLS to the proxy
//   socks5 / socks5h                    the SOCKS5 tunnel, then TCP or TLS as direct
// socks5 resolves the target's name here and sends an address; socks5h sends the name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/deadlines.h"
#include "client/proxy_codec.h"
#include "client/stream.h"

namespace orvane {

// The ALPN offer of an exchange to an https origin: HTTP/2, else HTTP/1.1.
inline constexpr std::string_view kOriginAlpn("\x02h2\x08http/1.1", 12);

struct DialTarget {
  std::string host;  // lower case, an IPv6 address without brackets
  unsigned port = 0;
  bool https = false;
  // The ALPN offer to the target in wire form; HTTP/1.1 alone unless the caller speaks more.
  std::string_view alpn = std::string_view("\x08http/1.1", 9);
  ProxyRoute proxy;  // Kind::none: direct
};

// What an exchange dials for an origin: TLS for https, offering HTTP/2 and HTTP/1.1.
inline DialTarget originTarget(std::string host, unsigned port, bool https, ProxyRoute proxy) {
  DialTarget t;
  t.host = std::move(host);
  t.port = port;
  t.https = https;
  if (https) t.alpn = kOriginAlpn;
  t.proxy = std::move(proxy);
  return t;
}

// Whether requests on a connection dialed for `proxy` and an http or https target go to an
// HTTP proxy as they are, in absolute form with Proxy-Authorization, rather than through a
// tunnel to the target.
inline bool forwardsToProxy(const ProxyRoute& proxy, bool https) {
  return !https && (proxy.kind == ProxyRoute::Kind::http || proxy.kind == ProxyRoute::Kind::https);
}

boost::asio::awaitable<boost::system::result<std::unique_ptr<Stream>>> dialStream(
    boost::asio::io_context::executor_type ex, Deadlines& deadlines, boost::asio::ip::tcp::resolver& resolver,
    const DialTarget& target);

}  // namespace orvane
