// Decoder of the chunked transfer coding of request bodies (RFC 9112 7.1), in the
// picohttpparser manner: the caller hands in the bytes it has, the decoder says how many
// it used and which of them are body data. Nothing is allocated or copied.
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk   = 1*("0") [ chunk-ext ] CRLF
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane {

class ChunkedDecoder {
 public:
  // A chunk-size line (size, extensions and blanks) may be this long at most.
  static constexpr std::size_t kMaxSizeLine = 4096;
  // The trailer section may be this long at most; its fields are dropped.
  static constexpr std::size_t kMaxTrailer = 1048576 + 4096;

  struct Step {
    std::size_t consumed = 0;  // bytes taken from the front of the input
    std::string_view data;     // the body bytes among them: the last `data.size()` consumed
  };

  // Decodes from the front of `in` until a run of body data (at most `maxData` bytes,
  // which must not be zero), the end of the body, an error, or the end of `in`.
  Step decode(std::string_view in, std::size_t maxData);

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }

 private:
  enum class State : std::uint8_t {
    size,          // hex digits of chunk-size
    sizeBlank,     // blanks after chunk-size, before ";" or CR
    extension,     // chunk-ext, up to CR
    sizeLf,        // the LF that ends the chunk-size line
    data,          // chunk-data
    dataCr,        // the CR after chunk-data
    dataLf,        // the LF after chunk-data
    trailerStart,  // the first byte of a trailer line, or the CR of the final empty line
    trailerLine,   // a trailer field line, up to CR
    trailerLf,     // the LF that ends a trailer line
    endLf,         // the LF of the final empty line
    done,          // the body has ended
    failed,        // malformed; nothing more is read
  };

  State state_ = State::size;
  bool haveDigit_ = false;
  std::uint64_t remaining_ = 0;  // chunk-size, then the data bytes still to come
  std::size_t lineLength_ = 0;
  std::size_t trailerLength_ = 0;
};

}  // namespace orvane
