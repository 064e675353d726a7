/*
 * Writes text as quoted JSON strings, and lists of text pairs as objects. A compile-time table
 * gives each byte a class, and a single template walk copies plain runs whole and escapes the
 * rest, passing every piece to a sink that counts, fills a caller's buffer or appends to a string.
 * A caller of the buffer form sizes it first by counting the same text. The verbatim test reads
 * the same table, so it must agree with the walk on what is escaped.
 */
#include "json/string_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "json/utf8.h"

namespace orvane {
namespace {

enum ByteClass : unsigned char {
  kPlain,        // copied as it is
  kShortEscape,  // written as a backslash and one letter
  kHexEscape,    // written as \u00 and two lower-case hex digits
  kNonAscii,     // copied when part of a well-formed UTF-8 sequence
};

// Value-initialised entries are 0, which is kPlain, so that enumerator has to stay first. A letter
// is set only for bytes of class kShortEscape.
struct Tables {
  std::array<unsigned char, 256> cls{};
  std::array<char, 256> letter{};
};

constexpr Tables makeTables() {
  Tables t{};
  for (int c = 0; c < 0x20; ++c) t.cls[c] = kHexEscape;
  for (int c = 0x80; c < 0x100; ++c) t.cls[c] = kNonAscii;
  t.cls['<'] = t.cls['>'] = t.cls['&'] = kHexEscape;
  const std::pair<char, char> shortForms[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                              {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
  // Has to follow the control-byte loop, since it replaces the kHexEscape class given there to \b
  // \t \n \f \r.
  for (auto [byte, letter] : shortForms) {
    t.cls[static_cast<unsigned char>(byte)] = kShortEscape;
    t.letter[static_cast<unsigned char>(byte)] = letter;
  }
  return t;
}

constexpr Tables kTables = makeTables();
constexpr char kHexDigits[] = "0123456789abcdef";

// Walks `text` once and hands each piece of the written form to `sink`, which either
// counts or copies; one walk keeps the size and the bytes in agreement.
template <class Sink>
void writeString(std::string_view text, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  sink.put("\"", 1);
  while (p < end) {
    const auto* run = p;
    while (p < end && kTables.cls[*p] == kPlain) ++p;
    if (p != run) sink.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    // The run may have reached the end, where *p must not be read.
    if (p == end) break;
    switch (kTables.cls[*p]) {
      case kShortEscape: {
        const char esc[2] = {'\\', kTables.letter[*p]};
        sink.put(esc, 2);
        ++p;
        break;
      }
      case kHexEscape: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[*p >> 4], kHexDigits[*p & 0xF]};
        sink.put(esc, 6);
        ++p;
        break;
      }
      default: {
        const std::size_t n = utf8SequenceLength(p, end);
        if (n == 0) {
          sink.put("\\ufffd", 6);
          ++p;
        } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
          sink.put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          p += 3;
        } else {
          sink.put(reinterpret_cast<const char*>(p), n);
          p += n;
        }
        break;
      }
    }
  }
  sink.put("\"", 1);
}

struct CountingSink {
  std::size_t n = 0;
  void put(const char*, std::size_t len) { n += len; }
};

// Does no bounds check; the room has to come from jsonStringSize for the same text.
struct PointerSink {
  char* out;
  void put(const char* s, std::size_t len) {
    std::memcpy(out, s, len);
    out += len;
  }
};

struct AppendSink {
  std::string& out;
  void put(const char* s, std::size_t len) { out.append(s, len); }
};

}  // namespace

std::size_t jsonStringSize(std::string_view text) {
  CountingSink sink;
  writeString(text, sink);
  return sink.n;
}

char* writeJsonString(char* out, std::string_view text) {
  PointerSink sink{out};
  writeString(text, sink);
  return sink.out;
}

// The text must not lie inside `out`, because an append can reallocate the storage still being
// read.
void appendJsonString(std::string& out, std::string_view text) {
  AppendSink sink{out};
  writeString(text, sink);
}

bool jsonStringIsVerbatim(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char cls = kTables.cls[*p];
    if (cls == kPlain) {
      ++p;
      continue;
    }
    if (cls != kNonAscii) return false;
    const std::size_t n = utf8SequenceLength(p, end);
    // Repeats the conditions under which writeString replaces a sequence; a change to either
    // belongs in both.
    if (n == 0 || (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))) return false;
    p += n;
  }
  return true;
}

void appendJsonObject(std::string& out, std::span<const JsonTextMember> members) {
  // Positions sorted by name, then by position, so that the last of equal names is
  // the last of its run.
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::sort is not stable, so the position tie-break is what keeps equal names in their given
  // order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = members[a].first.compare(members[b].first);  // unsigned byte order
    return c < 0 || (c == 0 && a < b);
  });
  out.push_back('{');
  bool first = true;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Names b, a, b sort to positions 1, 0, 2; position 0 is skipped because the next name equals
    // it, leaving a and the last b.
    if (k + 1 < order.size() && members[order[k + 1]].first == members[order[k]].first) continue;
    // Testing k instead would put a comma first whenever entry 0 is a skipped duplicate.
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, members[order[k]].first);
    out.push_back(':');
    appendJsonString(out, members[order[k]].second);
  }
  out.push_back('}');
}

}  // namespace orvane
