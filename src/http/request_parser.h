// The request-head tokeniser: finds the end of an HTTP/1.x request head in the bytes
// received so far and checks its syntax (RFC 9112 2-5). It works on the caller's
// buffer, allocates nothing and does no I/O; what the fields mean is decided by
// interpretRequestHead (request_head.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_error.h"

namespace orvane {

// request-line = method SP request-target SP HTTP-version
struct RequestLine {
  std::string_view method;
  std::string_view target;
  int versionMajor = 1;
  int versionMinor = 1;
};

// field-line = field-name ":" OWS field-value OWS, with the OWS taken off.
struct FieldLine {
  std::string_view name;
  std::string_view value;
};

// The field lines of a head that RequestHeadParser accepted, in the order received.
class FieldLines {
 public:
  explicit FieldLines(std::string_view text) : rest_(text) {}
  // The next field line; false after the last one.
  bool next(FieldLine& field);

 private:
  std::string_view rest_;
};

class RequestHeadParser {
 public:
  // The request line and the field lines together, with the line that ends the head.
  static constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

  enum class Status { complete, needMore, error };

  // Scans `buf`, which holds the bytes received so far from the first byte of the
  // request on. Each call must see the bytes of the previous call unchanged at the
  // start of `buf` (more may follow); work already done is not repeated.
  Status parse(std::string_view buf);

  // After `complete`: the length of the head, its ending empty line included.
  std::size_t headLength() const { return headLength_; }
  // After `error`: badRequest, versionNotSupported or headTooLarge.
  HttpError error() const { return error_; }
  // After `complete`, views into the same `buf`.
  RequestLine requestLine(std::string_view buf) const;
  FieldLines fields(std::string_view buf) const;

  // Makes the parser ready for the next request.
  void reset() { *this = RequestHeadParser(); }

 private:
  Status fail(HttpError e) {
    error_ = e;
    return Status::error;
  }
  bool checkRequestLine(std::string_view line);

  std::size_t lineBegin_ = 0;   // the first line not yet checked
  std::size_t searchFrom_ = 0;  // where the search for its end goes on
  bool haveRequestLine_ = false;
  std::uint32_t methodLength_ = 0;
  std::uint32_t targetLength_ = 0;
  int versionMajor_ = 1;
  int versionMinor_ = 1;
  std::size_t fieldsBegin_ = 0;
  std::size_t fieldsEnd_ = 0;
  std::size_t headLength_ = 0;
  HttpError error_ = HttpError::badRequest;
};

}  // namespace orvane
