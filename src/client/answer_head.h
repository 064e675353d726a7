// Reads an answer's head line by line, as the connection hands the lines over (status line,
// field lines, the blank line), through any interim (1xx) answers to the final one.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/header_map.h"

namespace orvane {

// The most bytes of an answer's head: over HTTP/1.1 of each head (an interim head counts
// on its own), over HTTP/2 of the names and values of all the heads of one answer.
inline constexpr std::size_t kMaxAnswerHead = 10 * 1024 * 1024;

// The most interim answers passed over while waiting for the final one.
inline constexpr int kMaxInterimAnswers = 5;

class AnswerHeadReader {
 public:
  enum class Step {
    more,            // the line was taken; the head goes on
    interimEnd,      // an interim answer ended; the next head follows
    finalEnd,        // the final answer's head is complete: status() and fields() hold it
    tooManyInterim,  // a sixth interim answer
    malformed,       // a line that belongs to no head
  };

  // One line with its line ending ("HTTP/1.1 200 OK\r\n", "Name: value\r\n", "\r\n").
  // HTTP/2 heads come as "HTTP/2 200" and lower-case names.
  Step line(std::string_view text);

  int status() const { return status_; }
  const HeaderMap& fields() const { return fields_; }
  HeaderMap& fields() { return fields_; }
  int interimCount() const { return interim_; }

 private:
  int status_ = 0;
  bool inHead_ = false;
  int interim_ = 0;
  HeaderMap fields_;
  std::string lastName_;  // for obs-fold continuation lines
};

struct FinalFields {
  HeaderMap fields;
  bool decodeGzip = false;
};

// The answer's fields as the caller sees them: Transfer-Encoding is dropped always;
// Content-Length and Trailer of a chunked answer; Content-Encoding and Content-Length when
// we asked for gzip (`gzipRequested`) and the answer's Content-Encoding is "gzip" (any case),
// in which case the body is decoded.
FinalFields finalFields(HeaderMap fields, bool gzipRequested);

}  // namespace orvane
