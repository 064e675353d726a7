// An outbound connection's byte stream: TCP, TLS over TCP, or TLS inside TLS (a target's
// TLS through a CONNECT tunnel of an https proxy). Reads and writes dispatch to the layer
// in use without allocating.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <string_view>
#include <utility>
#include <variant>

#include "client/tls_context.h"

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

  explicit Stream(Tcp s) : v_(std::in_place_type<Tcp>, std::move(s)) {}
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
  template <typename Buffers, typename Handler>
  void write(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { boost::asio::async_write(s, b, std::move(h)); }, v_);
  }
  // Closes the socket; pending operations end with operation_aborted. No TLS close_notify:
  // a kept connection is closed the way busy servers close theirs.
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

 private:
  std::variant<Tcp, Tls, TlsInTls> v_;
};

}  // namespace orvane
