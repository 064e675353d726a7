// The TLS client context of the process: the trusted certificates (the system's store, or
// SSL_CERT_FILE / SSL_CERT_DIR alone when either is set), loaded once, and peer
// verification on. Connections set their own host name check, SNI and ALPN.
//
// Sessions are resumed: the tickets a server hands out after a handshake are kept, per
// thread, by the name and port that handshake verified and its ALPN offer, and the next
// connection with the same three offers one. A TLS 1.3 ticket is offered once (RFC 8446
// C.4); the server sends new ones on each connection. A resumed handshake skips the
// certificate's transfer and check, which is most of a handshake's cost to us, so an
// endpoint that ends its connections often (a GOAWAY every so many streams) costs less.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace orvane {

// Built at the first call; every thread shares it (OpenSSL makes SSL objects from one
// SSL_CTX on any thread).
boost::asio::ssl::context& tlsClientContext();

// Sets up `ssl` for a handshake with `host` at `port`: SNI (not for IP literals), the
// certificate's name or address check, the ALPN offer (in wire form, e.g. "\x08http/1.1"),
// and a session to resume when one is kept for them.
boost::system::error_code prepareTlsClient(SSL* ssl, std::string_view host, unsigned port,
                                           std::string_view alpn);

// The protocol the handshake settled on through ALPN ("" when none).
std::string_view negotiatedAlpn(const SSL* ssl);

}  // namespace orvane
