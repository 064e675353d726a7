// The TLS client context of the process: the trusted certificates (the system's store, or
// SSL_CERT_FILE / SSL_CERT_DIR alone when either is set), loaded once, and peer
// verification on. Connections set their own host name check, SNI and ALPN.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace orvane {

// Built at the first call; every thread shares it (OpenSSL makes SSL objects from one
// SSL_CTX on any thread).
boost::asio::ssl::context& tlsClientContext();

// Sets up `ssl` for a handshake with `host`: SNI (not for IP literals), the certificate's
// name or address check, and the ALPN offer (in wire form, e.g. "\x08http/1.1").
boost::system::error_code prepareTlsClient(SSL* ssl, std::string_view host, std::string_view alpn);

// The protocol the handshake settled on through ALPN ("" when none).
std::string_view negotiatedAlpn(const SSL* ssl);

}  // namespace orvane
