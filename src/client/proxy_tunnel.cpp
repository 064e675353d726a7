#include "client/proxy_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The end of the stream before the proxy's answer was whole is the proxy's failure; any
// other read error is the connection's.
error_code readFailure(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ProxyError::closedEarly;
  return ec;
}

template <typename AsyncStream>
asio::awaitable<error_code> connectTunnel(AsyncStream& s, std::string_view host, std::uint16_t port,
                                          const ProxyRoute& route) {
  std::string out;
  writeConnectRequest(out, host, port, route);
  auto [wec, written] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return wec;

  // The answer is parsed again from its start as bytes arrive; it is at most 64 KiB.
  std::string in;
  std::array<char, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return readFailure(rec);
    in.append(buf.data(), n);
    const ConnectReply reply = parseConnectReply(in);
    switch (reply.status) {
      case ConnectReply::Status::needMore: continue;
      case ConnectReply::Status::established: co_return error_code{};
      default: co_return reply.error;
    }
  }
}

}  // namespace

asio::awaitable<error_code> openConnectTunnel(Stream::Tcp& s, std::string_view host, std::uint16_t port,
                                              const ProxyRoute& route) {
  return connectTunnel(s, host, port, route);
}

asio::awaitable<error_code> openConnectTunnel(Stream::Tls& s, std::string_view host, std::uint16_t port,
                                              const ProxyRoute& route) {
  return connectTunnel(s, host, port, route);
}

asio::awaitable<error_code> openSocks5Tunnel(Stream::Tcp& s, std::string host, std::uint16_t port,
                                             const ProxyRoute& route) {
  Socks5Handshake socks(std::move(host), port, route.user, route.password);
  std::string out;
  std::string in;  // received and not yet taken by the handshake
  std::array<char, 512> buf;
  auto step = socks.start(out);
  for (;;) {
    switch (step.status) {
      case Socks5Handshake::Status::send: {
        auto [wec, written] =
            co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return wec;
        out.clear();
        break;
      }
      case Socks5Handshake::Status::needMore: {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return readFailure(rec);
        in.append(buf.data(), n);
        break;
      }
      case Socks5Handshake::Status::done:
        // The target speaks only after our first bytes (an HTTP request or a ClientHello).
        if (!in.empty()) co_return ProxyError::extraBytes;
        co_return error_code{};
      case Socks5Handshake::Status::failed: co_return step.error;
    }
    step = socks.feed(in, out);
    in.erase(0, step.consumed);
  }
}

}  // namespace orvane
