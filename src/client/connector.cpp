#include "client/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "client/client_error.h"
#include "client/proxy_tunnel.h"

namespace orvane {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDialBudget = std::chrono::seconds(30);
constexpr auto kTlsHandshake = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 30;
// A proxy is spoken to in HTTP/1.1 only: CONNECT, or requests in absolute form.
constexpr std::string_view kProxyAlpn("\x08http/1.1", 9);

// The two deadlines of one dial: the 30 s budget from the start to the open tunnel, and
// the 10 s of the TLS handshake under way. Either closes the socket in use (and cancels a
// lookup); the pending operation then ends with operation_aborted, which the dialer
// reports as the timeout.
class DialGuard {
 public:
  DialGuard(Deadlines& d, tcp::resolver& r) : deadlines_(d), resolver_(r) {
    deadlines_.set(dial_, Clock::now() + kDialBudget);
  }
  ~DialGuard() {
    deadlines_.cancel(dial_);
    deadlines_.cancel(tls_);
  }
  DialGuard(const DialGuard&) = delete;
  DialGuard& operator=(const DialGuard&) = delete;

  // Watches `s` (or the TCP socket under it) from now on.
  template <typename S>
  void watch(S& s) {
    socket_ = &lowestLayer(s);
  }
  void watchLookup(bool on) { resolving_ = on; }
  void startTls() { deadlines_.set(tls_, Clock::now() + kTlsHandshake); }
  void endTls() { deadlines_.cancel(tls_); }
  // The tunnel is open: what follows is under the TLS handshake's own limit alone.
  void endDial() { deadlines_.cancel(dial_); }
  // The timeout that ended the last operation, if one did.
  error_code expired() const {
    if (tlsExpired_) return ClientError::tlsTimeout;
    if (dialExpired_) return ClientError::connectTimeout;
    return {};
  }

 private:
  static void onDial(void* self) {
    auto& g = *static_cast<DialGuard*>(self);
    g.dialExpired_ = true;
    g.stop();
  }
  static void onTls(void* self) {
    auto& g = *static_cast<DialGuard*>(self);
    g.tlsExpired_ = true;
    g.stop();
  }
  void stop() {
    error_code ignored;
    if (socket_ != nullptr) socket_->close(ignored);
    if (resolving_) resolver_.cancel();
  }

  Deadlines& deadlines_;
  tcp::resolver& resolver_;
  tcp::socket* socket_ = nullptr;
  bool resolving_ = false;
  bool dialExpired_ = false;
  bool tlsExpired_ = false;
  Deadline dial_{&DialGuard::onDial, this};
  Deadline tls_{&DialGuard::onTls, this};
};

void setSocketOptions(tcp::socket& s) {
  int on = 1;
  int period = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The addresses of `host`: an IP literal as it is, a name through the resolver.
asio::awaitable<result<std::vector<tcp::endpoint>>> lookUp(DialGuard& guard, tcp::resolver& resolver,
                                                           const std::string& host, unsigned port) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, static_cast<unsigned short>(port))};
  guard.watchLookup(true);
  // numeric_service only: AI_ADDRCONFIG would ignore loopback and can leave "localhost"
  // without an address where loopback is the only interface.
  auto [rec, results] = co_await resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  guard.watchLookup(false);
  if (auto t = guard.expired()) co_return t;
  if (rec) co_return rec;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  if (endpoints.empty()) co_return error_code(asio::error::host_not_found);
  co_return endpoints;
}

// Tries each address in turn until one connects.
asio::awaitable<error_code> connectTcp(DialGuard& guard, tcp::socket& socket,
                                       const std::vector<tcp::endpoint>& endpoints) {
  error_code ec = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    socket.open(ep.protocol(), ec);
    if (ec) continue;
    setSocketOptions(socket);
    guard.watch(socket);
    auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (auto t = guard.expired()) co_return t;
    ec = cec;
    if (!ec) co_return error_code{};
    error_code ignored;
    socket.close(ignored);
  }
  co_return ec;
}

template <typename TlsStream>
asio::awaitable<error_code> handshake(DialGuard& guard, TlsStream& tls, const std::string& host,
                                      unsigned port, std::string_view alpn) {
  if (auto ec = prepareTlsClient(tls.native_handle(), host, port, alpn)) co_return ec;
  guard.watch(tls);
  guard.startTls();
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  guard.endTls();
  if (auto t = guard.expired()) co_return t;
  co_return ec;
}

template <typename S>
asio::awaitable<error_code> connectThrough(DialGuard& guard, S& toProxy, const DialTarget& target) {
  guard.watch(toProxy);
  auto ec =
      co_await openConnectTunnel(toProxy, target.host, static_cast<std::uint16_t>(target.port), target.proxy);
  if (auto t = guard.expired()) co_return t;
  co_return ec;
}

asio::awaitable<error_code> socksThrough(DialGuard& guard, tcp::resolver& resolver, tcp::socket& toProxy,
                                         const DialTarget& target) {
  std::string host = target.host;
  if (target.proxy.kind == ProxyRoute::Kind::socks5) {
    // socks5: the name is ours to resolve; the proxy gets the first address.
    auto addresses = co_await lookUp(guard, resolver, target.host, target.port);
    if (!addresses) co_return addresses.error();
    host = addresses->front().address().to_string();
  }
  guard.watch(toProxy);
  auto ec = co_await openSocks5Tunnel(toProxy, std::move(host), static_cast<std::uint16_t>(target.port),
                                      target.proxy);
  if (auto t = guard.expired()) co_return t;
  co_return ec;
}

}  // namespace

asio::awaitable<result<std::unique_ptr<Stream>>> dialStream(asio::io_context::executor_type ex,
                                                            Deadlines& deadlines, tcp::resolver& resolver,
                                                            const DialTarget& target) {
  using Kind = ProxyRoute::Kind;
  const ProxyRoute& proxy = target.proxy;
  const bool proxied = proxy.kind != Kind::none;
  DialGuard guard(deadlines, resolver);

  auto endpoints = co_await lookUp(guard, resolver, proxied ? proxy.host : target.host,
                                   proxied ? proxy.port : target.port);
  if (!endpoints) co_return endpoints.error();
  tcp::socket socket(ex);
  if (auto ec = co_await connectTcp(guard, socket, *endpoints)) co_return ec;

  switch (proxy.kind) {
    case Kind::none: break;
    case Kind::http:
      if (!target.https) co_return std::make_unique<Stream>(std::move(socket));
      if (auto ec = co_await connectThrough(guard, socket, target)) co_return ec;
      break;
    case Kind::https: {
      Stream::Tls toProxy(std::move(socket), tlsClientContext());
      if (auto ec = co_await handshake(guard, toProxy, proxy.host, proxy.port, kProxyAlpn)) co_return ec;
      if (!target.https) co_return std::make_unique<Stream>(std::move(toProxy));
      if (auto ec = co_await connectThrough(guard, toProxy, target)) co_return ec;
      guard.endDial();
      Stream::TlsInTls tls(std::move(toProxy), tlsClientContext());
      if (auto ec = co_await handshake(guard, tls, target.host, target.port, target.alpn)) co_return ec;
      co_return std::make_unique<Stream>(std::move(tls));
    }
    case Kind::socks5:
    case Kind::socks5h:
      if (auto ec = co_await socksThrough(guard, resolver, socket, target)) co_return ec;
      break;
  }
  guard.endDial();
  if (!target.https) co_return std::make_unique<Stream>(std::move(socket));

  Stream::Tls tls(std::move(socket), tlsClientContext());
  if (auto ec = co_await handshake(guard, tls, target.host, target.port, target.alpn)) co_return ec;
  co_return std::make_unique<Stream>(std::move(tls));
}

}  // namespace orvane
