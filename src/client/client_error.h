// The failures of an outbound exchange that are the client's own (socket and TLS failures
// carry the system's and OpenSSL's codes, HTTP/2 and proxy failures their own categories).
#pragma once

#include <boost/system/error_code.hpp>

#include "error/enum_category.h"

namespace orvane {

enum class ClientError {
  badUrl = 1,         // the URL does not parse, or is not an absolute http/https URL with a host
  badLocation,        // a redirect's Location does not parse as a URL reference
  tooManyRedirects,   // a redirect in answer to the tenth request of a chain
  tooManyInterim,     // a sixth interim (1xx) answer
  proxyRefused,       // HTTP_PROXY refused for a plain-http target under REQUEST_METHOD (CGI)
  badProxy,           // the proxy setting does not parse, or names an unsupported scheme
  h2ConnectionField,  // Upgrade / Connection values that HTTP/2 cannot carry
  timeout,            // ClientOptions::timeout passed before the final answer's header
  headerTimeout,      // ClientOptions::headerTimeout passed before the final answer's header
  malformedAnswer,    // an answer head that does not parse
  badBody,            // the answer's content coding does not decode
  closed,             // the body was closed by its reader
  transportFailure,   // the transport could not take the exchange (it is shutting down)
  headTooLarge,       // an answer head over 10 MiB
  peerClosed,         // the connection ended before the answer did
  connectTimeout,     // no connection within the 30 s for name lookup, TCP and proxy
  tlsTimeout,         // no TLS handshake within its 10 s
  orphaned,           // the exchange was left by its caller
  noPingAnswer,       // an HTTP/2 connection left a PING unanswered
  crossHostBody,      // a 307/308 would send the body to a host outside the endpoint's
};

const boost::system::error_category& clientErrorCategory();
inline const boost::system::error_category& errorCategoryOf(ClientError) {
  return clientErrorCategory();
}

}  // namespace orvane
