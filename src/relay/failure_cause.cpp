/*
 * Sorts an error code by its category first, since a value has meaning only within its category,
 * then by value for the client's own errors and a few socket errors; what is left counts as
 * protocol.
 */
#include "relay/failure_cause.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "client/client_error.h"
#include "client/proxy_codec.h"

namespace orvane {

RelayFailure exchangeFailureCause(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  const auto& category = ec.category();
  if (category == error::get_netdb_category() || category == error::get_addrinfo_category()) {
    return RelayFailure::resolve;
  }
  if (category == error::get_ssl_category() || category == boost::asio::ssl::error::get_stream_category()) {
    return RelayFailure::tls;
  }
  if (category == proxyErrorCategory()) return RelayFailure::proxy;
  if (category == clientErrorCategory()) {
    switch (static_cast<ClientError>(ec.value())) {
      case ClientError::connectTimeout:
      case ClientError::tlsTimeout:
      case ClientError::timeout:
      case ClientError::headerTimeout:
      case ClientError::noPingAnswer: return RelayFailure::timeout;
      case ClientError::tooManyRedirects:
      case ClientError::badLocation:
      case ClientError::crossHostBody: return RelayFailure::redirect;
      case ClientError::badProxy:
      case ClientError::proxyRefused: return RelayFailure::proxy;
      // A ClientError not listed above lands here, so a new one counts as protocol until it gets a
      // case.
      default: return RelayFailure::protocol;
    }
  }
  // The system's timed_out counts as connect, unlike the client's own timeouts above;
  // connection_reset is not listed and gives protocol.
  if (ec == error::connection_refused || ec == error::network_unreachable || ec == error::host_unreachable ||
      ec == error::timed_out || ec == error::network_down) {
    return RelayFailure::connect;
  }
  return RelayFailure::protocol;
}

}  // namespace orvane
