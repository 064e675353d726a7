#include "json/compact_value.h"

#include <array>
#include <cstring>

namespace orvane {
namespace {

using Byte = unsigned char;

// What a byte does inside a string.
enum InString : Byte {
  kCopy,       // copied as it stands
  kQuote,      // ends the string
  kBackslash,  // begins an escape, copied with the byte after it
  kHtml,       // < > &, written as \u003c \u003e \u0026
  kE2,         // may begin U+2028 / U+2029
};

constexpr std::array<Byte, 256> makeInString() {
  std::array<Byte, 256> t{};
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  t['<'] = t['>'] = t['&'] = kHtml;
  t[0xE2] = kE2;
  return t;
}

constexpr std::array<Byte, 256> kInString = makeInString();

bool isSpace(Byte c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

const char* writeCompactValue(const char* text, char*& out, const char* limit) {
  const auto* p = reinterpret_cast<const Byte*>(text);
  char* o = out;
  int depth = 0;  // open arrays and objects
  for (;;) {
    // Every step below writes at most 6 bytes.
    if (limit - o < 6) return nullptr;
    const Byte c = *p;
    if (c == '"') {
      *o++ = '"';
      ++p;
      for (;;) {
        if (limit - o < 6) return nullptr;
        const Byte s = *p;
        const Byte kind = kInString[s];
        if (kind == kCopy) {
          *o++ = static_cast<char>(s);
          ++p;
        } else if (kind == kQuote) {
          *o++ = '"';
          ++p;
          break;
        } else if (kind == kBackslash) {  // the four digits of \uXXXX follow as plain bytes
          *o++ = '\\';
          *o++ = static_cast<char>(p[1]);
          p += 2;
        } else if (kind == kHtml) {
          std::memcpy(o, s == '<' ? "\\u003c" : s == '>' ? "\\u003e" : "\\u0026", 6);
          o += 6;
          ++p;
        } else if (p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {  // the string's quote stops the reads
          std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          o += 6;
          p += 3;
        } else {
          *o++ = static_cast<char>(s);
          ++p;
        }
      }
      if (depth == 0) break;
    } else if (isSpace(c)) {
      if (depth == 0) break;
      ++p;
    } else if (c == '{' || c == '[') {
      ++depth;
      *o++ = static_cast<char>(c);
      ++p;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // the end of the enclosing object
      *o++ = static_cast<char>(c);
      ++p;
      if (--depth == 0) break;
    } else if (c == ',' && depth == 0) {
      break;
    } else {  // a byte of a number or a literal, or `,` and `:` inside a container
      *o++ = static_cast<char>(c);
      ++p;
    }
  }
  out = o;
  return reinterpret_cast<const char*>(p);
}

}  // namespace orvane
