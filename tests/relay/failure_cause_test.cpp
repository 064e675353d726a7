// The cause under which a failed exchange is counted, for each kind of failure value the
// outbound client gives.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "client/client_error.h"
#include "client/h2_session.h"
#include "client/proxy_codec.h"
#include "relay/failure_cause.h"

namespace orvane {
namespace {

// The cause is found from the error code alone, so values from the resolver, the system, the TLS
// library and the client's own categories must each lead to the right one.
TEST(FailureCause, EachFailureValueHasItsCause) {
  namespace error = boost::asio::error;
  struct Case {
    const char* name;
    // Holds a number together with its category; the number by itself would not identify the
    // failure, as each category numbers its own errors.
    boost::system::error_code ec;
    RelayFailure cause;
  };
  // Some neighbouring cases part ways. A timeout counts as timeout even while connecting or during
  // the TLS handshake. An unreachable network is a connect failure, but an unreachable host
  // reported through SOCKS belongs to the proxy. A refused connection counts as connect, whereas a
  // reset one counts as protocol, and a cut TLS stream is tls while a plain end of stream is
  // protocol.
  const Case cases[] = {
      {"name not found", error::host_not_found, RelayFailure::resolve},
      {"lookup to try again", error::host_not_found_try_again, RelayFailure::resolve},
      {"refused", error::connection_refused, RelayFailure::connect},
      {"network unreachable", error::network_unreachable, RelayFailure::connect},
      {"certificate not trusted", {336134278, error::get_ssl_category()}, RelayFailure::tls},
      {"TLS stream cut", boost::asio::ssl::error::stream_truncated, RelayFailure::tls},
      {"CONNECT refused", make_error_code(ProxyError::connectRefused), RelayFailure::proxy},
      {"SOCKS host unreachable", make_error_code(ProxyError::socksHostUnreachable), RelayFailure::proxy},
      {"proxy setting invalid", make_error_code(ClientError::badProxy), RelayFailure::proxy},
      {"HTTP_PROXY under CGI", make_error_code(ClientError::proxyRefused), RelayFailure::proxy},
      {"30 s to connect", make_error_code(ClientError::connectTimeout), RelayFailure::timeout},
      {"10 s TLS handshake", make_error_code(ClientError::tlsTimeout), RelayFailure::timeout},
      {"60 s answer head", make_error_code(ClientError::headerTimeout), RelayFailure::timeout},
      {"ten redirects", make_error_code(ClientError::tooManyRedirects), RelayFailure::redirect},
      {"Location unparsable", make_error_code(ClientError::badLocation), RelayFailure::redirect},
      {"body to another host", make_error_code(ClientError::crossHostBody), RelayFailure::redirect},
      {"malformed answer", make_error_code(ClientError::malformedAnswer), RelayFailure::protocol},
      {"closed before the answer", make_error_code(ClientError::peerClosed), RelayFailure::protocol},
      {"HTTP/2 reset", make_error_code(H2Error::reset), RelayFailure::protocol},
      {"connection reset", error::connection_reset, RelayFailure::protocol},
      {"end of stream", error::eof, RelayFailure::protocol},
  };
  for (const auto& c : cases) {
    // Does not stop at a mismatch, so one run lists every wrongly sorted value, with the code's
    // own message beside the row's name.
    EXPECT_EQ(exchangeFailureCause(c.ec), c.cause) << c.name << ": " << c.ec.message();
  }
}

}  // namespace
}  // namespace orvane
