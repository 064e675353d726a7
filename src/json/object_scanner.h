// Validation of a JSON text whose top-level value is an object, together with its
// compact written form, in one pass over the bytes.
//
// Accepted: exactly RFC 8259 JSON with these choices:
// - white space is 0x20 0x09 0x0A 0x0D, before and after the value and between tokens;
//   a byte-order mark or any other byte around the value is an error;
// - inside a string every byte from 0x20 to 0xFF is taken without a UTF-8 check; a
//   byte below 0x20 is an error; after a backslash only " \ / b f n r t or u with four
//   hex digits (either case) may follow;
// - objects and arrays nest at most kMaxJsonDepth levels, the top-level object being
//   level 1;
// - only an object is accepted as the top-level value.
//
// The written form keeps the members in text order and each name as its raw bytes
// between quotes; each member value is its raw text with the white space between
// tokens dropped and `<` `>` `&` and the sequences E2 80 A8 / E2 80 A9 (U+2028,
// U+2029) written as \u003c \u003e \u0026 \u2028 \u2029 (in a valid value they stand
// only inside strings); every other byte, escape sequences and number texts included,
// is copied as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr int kMaxJsonDepth = 10000;

// The length of a valid JSON string's contents, from the byte after its opening quote
// to its closing quote (which must be there).
inline std::size_t jsonStringContentLength(const char* from) {
  const char* p = from;
  while (*p != '"') p += *p == '\\' ? 2 : 1;
  return static_cast<std::size_t>(p - from);
}

// One top-level member: where the opening quote of its name stands, in the written form
// and in the text. The rest follows from these: the name ends at its closing quote, and
// the written value runs from after `":` to the separator before the next member (or
// the final `}`). Two offsets per member, so that a body of very many small members
// needs little bookkeeping. `Off` is std::uint32_t when the text is small enough for
// every offset to fit (see scannerOffsetsFit32), else std::uint64_t.
template <class Off>
struct ScannedMember {
  // The top bit of `text_`: the written form of the value holds an escape that the text
  // does not (for `<` `>` `&` U+2028 U+2029). Texts of either offset type are far too
  // short to reach that bit.
  static constexpr Off kEscaped = Off{1} << (sizeof(Off) * 8 - 1);

  Off memberBegin;  // in the written form
  Off text_;

  // In the text.
  Off textBegin() const { return text_ & ~kEscaped; }
  bool escaped() const { return (text_ & kEscaped) != 0; }
};

template <class Off>
struct ScannedObject {
  // "{", the members as "name":value separated by ",", then "}". Its capacity may
  // exceed its size.
  std::string written;
  // In text order, duplicates included. A deque grows without copying what it holds,
  // so that a scan never holds the list twice.
  std::deque<ScannedMember<Off>> members;

  // Member i's name as the text wrote it, between its quotes.
  std::string_view rawName(std::size_t i) const {
    const char* from = written.data() + members[i].memberBegin + 1;
    return {from, jsonStringContentLength(from)};
  }
  // Member i's value as written.
  std::string_view value(std::size_t i) const {
    const std::size_t begin = members[i].memberBegin + rawName(i).size() + 3;
    return std::string_view(written).substr(begin, valueEnd(i) - begin);
  }
  // `"name":value` as written.
  std::string_view member(std::size_t i) const {
    return std::string_view(written).substr(members[i].memberBegin, valueEnd(i) - members[i].memberBegin);
  }
  // One past the last byte of member i's value in the written form: the separator after it.
  std::size_t valueEnd(std::size_t i) const {
    return i + 1 < members.size() ? members[i + 1].memberBegin - 1 : written.size() - 1;
  }
};

// True when the offsets of a scan of `textSize` bytes fit std::uint32_t (the written
// form may be up to six times as long as the text).
constexpr bool scannerOffsetsFit32(std::size_t textSize) {
  return textSize < (std::size_t{1} << 29);
}

// Which vector instructions the scanner uses: `automatic` and `avx2` pick AVX2 when the
// CPU has it, SSE2 (present on every x86-64 CPU) otherwise.
enum class SimdLevel { automatic, sse2, avx2 };

// True when `text` is valid JSON (as above) whose top-level value is an object; `out`
// then holds its written form and members, the form with room for at least `spare`
// more bytes. False for anything else, `out` left in an unspecified state.
template <class Off>
bool scanTopLevelObject(std::string_view text, ScannedObject<Off>& out, std::size_t spare = 0,
                        SimdLevel simd = SimdLevel::automatic);

extern template bool scanTopLevelObject(std::string_view, ScannedObject<std::uint32_t>&, std::size_t,
                                        SimdLevel);
extern template bool scanTopLevelObject(std::string_view, ScannedObject<std::uint64_t>&, std::size_t,
                                        SimdLevel);

}  // namespace orvane
