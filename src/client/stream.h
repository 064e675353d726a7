// An outbound connection's byte stream: TCP, or TLS over TCP. Reads and writes dispatch
// to the layer in use without allocating.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <string_view>
#include <utility>
#include <variant>

#include "client/tls_context.h"

namespace orvane {

class Stream {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;

  explicit Stream(Tcp s) : v_(std::in_place_type<Tcp>, std::move(s)) {}
  explicit Stream(Tls s) : v_(std::in_place_type<Tls>, std::move(s)) {}

  bool tls() const { return !std::holds_alternative<Tcp>(v_); }
  // The protocol that TLS settled on through ALPN ("" for none, and for plain TCP).
  std::string_view alpn() const {
    if (const auto* t = std::get_if<Tls>(&v_)) return negotiatedAlpn(const_cast<Tls*>(t)->native_handle());
    return {};
  }
  Tcp& socket() {
    if (auto* t = std::get_if<Tls>(&v_)) return t->next_layer();
    return std::get<Tcp>(v_);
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
  std::variant<Tcp, Tls> v_;
};

}  // namespace orvane
