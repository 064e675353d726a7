// Errors of the HTTP/1.x server side: why a request is refused before any handler
// sees it, and why a request body cannot be read to its end.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

#include "error/enum_category.h"

namespace orvane {

enum class HttpError {
  // Request head: answered by the server itself, then the connection is closed.
  badRequest = 1,               // 400, any syntax error in the request line or a field line
  missingHost,                  // 400, HTTP/1.1 request without Host (RFC 9112 3.2)
  duplicateHost,                // 400, more than one Host field line (RFC 9112 3.2)
  badContentLength,             // 400, Content-Length not a number, or values that differ
  versionNotSupported,          // 505, a major version other than 1
  headTooLarge,                 // 431, request head over the limit
  unsupportedTransferEncoding,  // 501, Transfer-Encoding other than a single chunked
  // Request body: reported to the handler that reads it.
  badChunkedEncoding,  // malformed chunked transfer coding
  unexpectedEnd,       // the connection ended inside the body
  bodyClosed,          // the body was read after the answer began
};

const boost::system::error_category& httpErrorCategory();
inline const boost::system::error_category& errorCategoryOf(HttpError) {
  return httpErrorCategory();
}

// The bytes the server sends for a request it refuses while reading its head: a
// status line, "Content-Type: text/plain; charset=utf-8", "Connection: close" and a
// short plain-text reason as the body, which ends when the connection closes.
std::string serverErrorAnswer(HttpError e);

}  // namespace orvane
