/*
 * Gives the client's own failures their texts and the category under which they travel as Boost
 * error codes. A plain function maps each enumerator to a string literal, and the category object
 * is built around that function.
 */
#include "client/client_error.h"

namespace orvane {
namespace {

const char* clientErrorMessage(ClientError e) {
  // There is no default label, so a compiler that checks switches over enums can point out an
  // enumerator added without a text.
  switch (e) {
    case ClientError::badUrl: return "unsupported or malformed URL";
    case ClientError::badLocation: return "redirect location does not parse";
    case ClientError::tooManyRedirects: return "stopped after 10 redirects";
    case ClientError::tooManyInterim: return "too many 1xx responses";
    case ClientError::proxyRefused: return "refusing to use HTTP_PROXY value in CGI environment";
    case ClientError::badProxy: return "invalid proxy address";
    case ClientError::h2ConnectionField: return "connection-specific header field on HTTP/2";
    case ClientError::timeout: return "timeout awaiting response headers";
    case ClientError::headerTimeout: return "endpoint did not answer in time";
    case ClientError::malformedAnswer: return "malformed response header";
    case ClientError::badBody: return "response body does not decode";
    case ClientError::closed: return "body closed";
    case ClientError::transportFailure: return "transport could not start the exchange";
    // The limit is spelled out by hand and has to follow kMaxAnswerHead; the 30 s and 10 s below
    // likewise follow the connector's kDialBudget and kTlsHandshake.
    case ClientError::headTooLarge: return "response header over 10 MiB";
    case ClientError::peerClosed: return "connection closed before the response ended";
    case ClientError::connectTimeout: return "connection not established within 30 s";
    case ClientError::tlsTimeout: return "TLS handshake not completed within 10 s";
    case ClientError::orphaned: return "exchange left by its caller";
    case ClientError::noPingAnswer: return "HTTP/2 connection did not answer a PING";
    case ClientError::crossHostBody: return "redirect would send the body to another host";
  }
  // Reached only by a number outside the enum, which an error code can carry since it stores a
  // plain int.
  return nullptr;
}

}  // namespace

const boost::system::error_category& clientErrorCategory() {
  // Error codes refer to their category by address, so it must be one object that outlives them;
  // the static is built once, on the first call, even if threads race to it.
  static const EnumErrorCategory<ClientError> category("orvane.client", clientErrorMessage,
                                                       "unknown client error");
  return category;
}

}  // namespace orvane
