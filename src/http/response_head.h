// How an answer is framed and what its head says: the server's additions to the
// handler's fields (Content-Length, Transfer-Encoding, Content-Type, Date, Connection)
// and the bytes of the status line and the field lines. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace orvane {

// The server holds this many bytes of a body before it sends the head: a body that ends
// within them goes out with its exact Content-Length, and they are what sniffing sees.
inline constexpr std::size_t kHeldBodyBytes = 512;

enum class ResponseBody : std::uint8_t {
  none,        // no body bytes are sent (HEAD, 1xx, 204, 304)
  length,      // exactly contentLength bytes
  chunked,     // chunked transfer coding
  untilClose,  // the body ends when the server closes the connection (HTTP/1.0)
};

struct ResponseHeadInput {
  int status = 200;
  std::string_view heldBody;  // the first body bytes the handler wrote, at most kHeldBodyBytes
  bool bodyComplete = false;  // the handler has returned: heldBody is the whole body
  bool headRequest = false;
  bool requestAtLeast11 = true;
  bool http10KeepAlive = false;  // the HTTP/1.0 client asked to keep the connection
  bool closeAfter = false;       // the server closes after this answer, whatever the fields say
  std::string_view date;         // for a Date field the handler did not set
};

struct ResponsePlan {
  ResponseBody body = ResponseBody::none;
  std::uint64_t contentLength = 0;  // for ResponseBody::length
  bool closeAfter = false;
};

// Whether an answer with `status` may carry a body (RFC 9110 15.2, 15.3.5, 15.4.5).
bool bodyAllowedForStatus(int status);

// Appends the status line, the field lines and the empty line to `out`: the handler's
// `fields`, less those the server drops or replaces, and the server's additions, in
// ascending order of their names. Field lines whose name is not a token are left out;
// CR, LF and NUL in values become blanks, so that no value can start a line of its own.
ResponsePlan buildResponseHead(const ResponseHeadInput& in, const HeaderMap& fields, std::string& out);

}  // namespace orvane
