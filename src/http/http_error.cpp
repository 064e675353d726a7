/*
 * Gives an HttpError two separate renderings: a short message behind a Boost error category, and a
 * complete HTTP/1.1 answer as one string. The two switches share no text, so a new enumerator must
 * be considered in both; without its own case it is answered with a bare 400.
 */
#include "http/http_error.h"

namespace orvane {
namespace {

const char* httpErrorMessage(HttpError e) {
  switch (e) {
    case HttpError::badRequest: return "malformed HTTP request";
    case HttpError::missingHost: return "missing required Host header";
    case HttpError::duplicateHost: return "too many Host headers";
    case HttpError::badContentLength: return "bad Content-Length";
    case HttpError::versionNotSupported: return "unsupported protocol version";
    case HttpError::headTooLarge: return "request header fields too large";
    case HttpError::unsupportedTransferEncoding: return "unsupported transfer encoding";
    case HttpError::badChunkedEncoding: return "malformed chunked encoding";
    case HttpError::unexpectedEnd: return "unexpected end of request body";
    case HttpError::bodyClosed: return "request body read after the answer began";
  }
  return nullptr;
}

// The leading CRLF ends the status line and the last pair ends the head. No Content-Length is
// sent, so the body runs until the connection closes.
constexpr std::string_view kErrorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// "HTTP/1.1 " + text + fields + text: the status line and the body carry the same words.
std::string answerWithText(std::string_view text) {
  std::string out = "HTTP/1.1 ";
  out.append(text).append(kErrorFields).append(text);
  return out;
}

}  // namespace

const boost::system::error_category& httpErrorCategory() {
  // Error codes keep a pointer to their category, so a single static object serves them all.
  static const EnumErrorCategory<HttpError> category("orvane.http", httpErrorMessage, "unknown HTTP error");
  return category;
}

std::string serverErrorAnswer(HttpError e) {
  switch (e) {
    case HttpError::missingHost: return answerWithText("400 Bad Request: missing required Host header");
    case HttpError::duplicateHost: return answerWithText("400 Bad Request: too many Host headers");
    case HttpError::versionNotSupported:
      return answerWithText("505 HTTP Version Not Supported: unsupported protocol version");
    case HttpError::headTooLarge: return answerWithText("431 Request Header Fields Too Large");
    // Built by hand because the body differs from the status line here.
    case HttpError::unsupportedTransferEncoding: {
      std::string out = "HTTP/1.1 501 Not Implemented";
      out.append(kErrorFields).append("Unsupported transfer encoding");
      return out;
    }
    // Covers badContentLength, badChunkedEncoding and unexpectedEnd, among others.
    default: return answerWithText("400 Bad Request");
  }
}

}  // namespace orvane
