// An outbound connection's byte stream: TCP, TLS over TCP, or TLS inside TLS (a target's
// TLS through a CONNECT tunnel of an https proxy). Reads and writes dispatch to the layer
// in use without allocating.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/tls_context.h"
#include "net/soon.h"

namespace orvane {

// The TCP socket under any number of TLS layers.
inline boost::asio::ip::tcp::socket& lowestLayer(boost::asio::ip::tcp::socket& s) {
  return s;
}
template <typename Next>
boost::asio::ip::tcp::socket& lowestLayer(boost::asio::ssl::stream<Next>& s) {
  return lowestLayer(s.next_layer());
}

class Stream {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;
  using TlsInTls = boost::asio::ssl::stream<Tls>;

  // A plain socket is non-blocking for the caller too: write() sends at once.
  explicit Stream(Tcp s) : v_(std::in_place_type<Tcp>, std::move(s)) {
    boost::system::error_code ignored;
    std::get<Tcp>(v_).non_blocking(true, ignored);
  }
  explicit Stream(Tls s) : v_(std::in_place_type<Tls>, std::move(s)) {}
  explicit Stream(TlsInTls s) : v_(std::in_place_type<TlsInTls>, std::move(s)) {}

  bool tls() const { return !std::holds_alternative<Tcp>(v_); }
  // The protocol that the outermost TLS settled on through ALPN ("" for none, and for
  // plain TCP). Through an https proxy that is the target's TLS, not the proxy's.
  std::string_view alpn() const {
    if (const auto* t = std::get_if<Tls>(&v_)) return negotiatedAlpn(const_cast<Tls*>(t)->native_handle());
    if (const auto* t = std::get_if<TlsInTls>(&v_)) {
      return negotiatedAlpn(const_cast<TlsInTls*>(t)->native_handle());
    }
    return {};
  }
  Tcp& socket() {
    return std::visit([](auto& s) -> Tcp& { return lowestLayer(s); }, v_);
  }
  template <typename Handler>
  void readSome(boost::asio::mutable_buffer b, Handler&& h) {
    std::visit([&](auto& s) { s.async_read_some(b, std::move(h)); }, v_);
  }
  // Writes all of `b`, then calls `h(ec, bytes written)` from a handler of its own. On plain
  // TCP the bytes go out inside this call when the socket takes them, as in Asio's
  // async_write, and the completion follows through postSoon (before the loop polls
  // again, inside a completion of ours) rather than through a post.
  template <typename Buffers, typename Handler>
  void write(const Buffers& b, Handler&& h) {
    if (auto* tcp = std::get_if<Tcp>(&v_)) {
      writePlain(*tcp, b, std::forward<Handler>(h));
      return;
    }
    std::visit([&](auto& s) { boost::asio::async_write(s, b, std::move(h)); }, v_);
  }
  // Closes the socket; pending operations end with operation_aborted. No TLS close_notify:
  // a kept connection is closed the way busy servers close theirs.
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

 private:
  template <typename Buffers, typename Handler>
  static void writePlain(Tcp& tcp, const Buffers& b, Handler&& h) {
    boost::system::error_code ec;
    const std::size_t total = boost::asio::buffer_size(b);
    std::size_t n = total == 0 ? 0 : tcp.write_some(b, ec);
    if (ec == boost::asio::error::would_block) {
      ec.clear();
      n = 0;
    }
    if (!ec && n == total) {
      postSoon(tcp.get_executor(),
               [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code(), n); });
      return;
    }
    if (ec) {
      boost::asio::post(tcp.get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
      return;
    }
    // What the socket did not take goes through the loop.
    std::vector<boost::asio::const_buffer> rest;
    std::size_t skip = n;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer piece = *it;
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      rest.push_back(piece + skip);
      skip = 0;
    }
    boost::asio::async_write(tcp, rest,
                             [h = std::move(h), n](boost::system::error_code e, std::size_t m) mutable {
                               std::move(h)(e, n + m);
                             });
  }

  std::variant<Tcp, Tls, TlsInTls> v_;
};

}  // namespace orvane
