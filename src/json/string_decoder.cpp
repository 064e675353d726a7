/*
 * Turns the raw bytes between a JSON string's quotes into UTF-8 text. One function looks for the
 * first byte that decoding would change, and the other walks the same bytes and appends the
 * result. Both step over non-ASCII text by utf8SequenceLength, taking 0 to mean that no
 * well-formed sequence starts there. The decoding walk reads the bytes after a backslash without
 * an end check, so it depends on validation having passed first.
 */
#include "json/string_decoder.h"

#include <cstdint>

#include "json/utf8.h"

namespace orvane {
namespace {

// Expects a hex digit: setting bit 0x20 folds upper case to lower, so 'C' (0x43) becomes 0x63 and
// gives 12.
unsigned hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The code unit of the \uXXXX escape at `p` (pointing at the backslash).
std::uint32_t escapedUnit(const unsigned char* p) {
  return hexValue(p[2]) << 12 | hexValue(p[3]) << 8 | hexValue(p[4]) << 4 | hexValue(p[5]);
}

// True when a \uXXXX escape of a low surrogate starts at `p`.
bool lowSurrogateEscapeAt(const unsigned char* p, const unsigned char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
  const std::uint32_t unit = escapedUnit(p);
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

bool jsonStringNeedsDecoding(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    if (*p == '\\') return true;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) return true;
    p += n;
  }
  return false;
}

void appendDecodedJsonString(std::string& out, std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == '\\') {
      switch (p[1]) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const std::uint32_t unit = escapedUnit(p);
          // Moves on before the pair test, so that p is at whatever follows the first escape.
          p += 6;
          if (unit < 0xD800 || unit > 0xDFFF) {
            appendUtf8(out, unit);
          } else if (unit <= 0xDBFF && lowSurrogateEscapeAt(p, end)) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (escapedUnit(p) - 0xDC00));
            p += 6;
          } else {
            out.append(kReplacementUtf8, 3);
          }
          continue;
        }
        default: out.push_back(static_cast<char>(p[1])); break;  // " \ /
      }
      p += 2;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
    } else {
      const std::size_t n = utf8SequenceLength(p, end);
      if (n == 0) {
        out.append(kReplacementUtf8, 3);
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
  }
}

}  // namespace orvane
