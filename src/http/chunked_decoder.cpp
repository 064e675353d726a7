#include "http/chunked_decoder.h"

#include <algorithm>

#include "http/ascii.h"

namespace orvane {

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, std::size_t maxData) {
  std::size_t i = 0;
  auto fail = [&] {
    state_ = State::failed;
    return Step{i, {}};
  };
  while (i < in.size()) {
    if (state_ == State::data) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
      n = std::min(n, maxData);
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::dataCr;
      return Step{i + n, in.substr(i, n)};
    }
    const char c = in[i];
    const bool sizeLine = state_ == State::size || state_ == State::sizeBlank || state_ == State::extension;
    if (sizeLine && ++lineLength_ > kMaxSizeLine) return fail();
    const bool trailer = state_ == State::trailerStart || state_ == State::trailerLine ||
                         state_ == State::trailerLf || state_ == State::endLf;
    if (trailer && ++trailerLength_ > kMaxTrailer) return fail();
    switch (state_) {
      case State::size: {
        int digit = hexDigitValue(c);
        if (digit >= 0) {
          // chunk-size = 1*HEXDIG; a size past 2^60 cannot be meant and would overflow.
          if (remaining_ >> 60 != 0) return fail();
          remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
          haveDigit_ = true;
        } else if (!haveDigit_) {
          return fail();
        } else if (c == ' ' || c == '\t') {
          state_ = State::sizeBlank;  // BWS before chunk-ext, or trailing blanks
        } else if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else {
          return fail();
        }
        break;
      }
      case State::sizeBlank:
        if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else if (c != ' ' && c != '\t') {
          return fail();
        }
        break;
      case State::extension:
        // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ); the
        // extensions carry nothing we use, so only their bytes are checked: those a field
        // value may hold (VCHAR, obs-text, SP, HTAB), CR only as the line's end.
        if (c == '\r') {
          state_ = State::sizeLf;
        } else if (!isFieldValueByte(static_cast<unsigned char>(c))) {
          return fail();
        }
        break;
      case State::sizeLf:
        // Only CR LF ends a chunk-size line: a bare LF here is a known way to make two
        // parsers disagree on where the chunk starts.
        if (c != '\n') return fail();
        lineLength_ = 0;
        haveDigit_ = false;
        state_ = remaining_ == 0 ? State::trailerStart : State::data;
        break;
      case State::dataCr:
        if (c != '\r') return fail();
        state_ = State::dataLf;
        break;
      case State::dataLf:
        if (c != '\n') return fail();
        state_ = State::size;
        break;
      case State::trailerStart:
        if (c == '\r') {
          state_ = State::endLf;
        } else if (isFieldValueByte(static_cast<unsigned char>(c)) && c != ' ' && c != '\t') {
          state_ = State::trailerLine;
        } else {
          return fail();
        }
        break;
      case State::trailerLine:
        if (c == '\r') {
          state_ = State::trailerLf;
        } else if (!isFieldValueByte(static_cast<unsigned char>(c))) {
          return fail();
        }
        break;
      case State::trailerLf:
        if (c != '\n') return fail();
        state_ = State::trailerStart;
        break;
      case State::endLf:
        if (c != '\n') return fail();
        state_ = State::done;
        return Step{i + 1, {}};
      case State::data:
      case State::done: return Step{i, {}};
      case State::failed: return Step{i, {}};
    }
    ++i;
  }
  return Step{i, {}};
}

}  // namespace orvane
