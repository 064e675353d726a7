// The scanner behind scanTopLevelObject, written once over a vector-instruction
// policy. Included only by object_scanner.cpp (SSE2) and object_scanner_avx2.cpp (AVX2,
// compiled for that instruction set); everything here has internal linkage so that
// the two translation units never share a function compiled for different CPUs.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/object_scanner.h"

namespace orvane {
namespace {

using Byte = unsigned char;

struct ByteTables {
  std::array<bool, 256> space{};        // RFC 8259 ws = %x20 / %x09 / %x0A / %x0D
  std::array<bool, 256> shortEscape{};  // may follow a backslash (besides u)
  std::array<bool, 256> hex{};
  std::array<bool, 256> digit{};
};

constexpr ByteTables makeByteTables() {
  ByteTables t{};
  for (Byte c : {' ', '\t', '\n', '\r'}) t.space[c] = true;
  for (Byte c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t.shortEscape[c] = true;
  for (int c = '0'; c <= '9'; ++c) t.hex[c] = t.digit[c] = true;
  for (int c = 'a'; c <= 'f'; ++c) t.hex[c] = t.hex[c - 'a' + 'A'] = true;
  return t;
}

constexpr ByteTables kBytes = makeByteTables();

// Vector primitives over one block of bytes. stringStops: the bytes that end a plain
// run inside a string: `"` and `\` (structure), those below 0x20 (errors), `<` `>` `&`
// and 0xE2 (the first byte of U+2028 / U+2029), which values write as escapes.
// nonSpace: the bytes that are not JSON white space. One bit per byte, lowest first.
struct Sse2 {
  using Vec = __m128i;
  static constexpr std::ptrdiff_t kWidth = 16;
  static constexpr std::uint32_t kAllBits = 0xFFFF;

  static Vec load(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(char* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

  static std::uint32_t stringStops(Vec v) {
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    // '<' (0x3C) and '>' (0x3E) are the only bytes whose value with bit 1 set is 0x3E.
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
    const __m128i amp = _mm_cmpeq_epi8(v, _mm_set1_epi8('&'));
    const __m128i e2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)));
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, angle)), _mm_or_si128(amp, e2));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(any));
  }

  static std::uint32_t nonSpace(Vec v) {
    const __m128i space = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(space)) ^ 0xFFFFu;
  }

  // The bytes that a value may write as a six-byte escape: `<` `>` `&` (5 more bytes
  // each) and 0xE2 (at most 3 more, for the three bytes of U+2028 / U+2029).
  static std::size_t escapeGrowth(Vec v) {
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
    const __m128i amp = _mm_cmpeq_epi8(v, _mm_set1_epi8('&'));
    const __m128i e2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)));
    return 5 * static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(_mm_or_si128(angle, amp)))) +
           3 * static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(e2)));
  }
};

#if defined(ORVANE_SCANNER_AVX2)
// With AVX2 the byte classes come from two table lookups (vpshufb) instead of a
// comparison per byte value.
struct Avx2 {
  using Vec = __m256i;
  static constexpr std::ptrdiff_t kWidth = 32;
  static constexpr std::uint32_t kAllBits = 0xFFFFFFFF;

  static Vec load(const Byte* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(char* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

  // A byte stops when the bits of its low nibble and of its high nibble meet:
  // bit 0: high nibble 0 or 1 (below 0x20); bit 1: 0x22 and 0x26; bit 2: 0x3C and 0x3E;
  // bit 3: 0x5C; bit 4: 0xE2.
  static std::uint32_t stringStops(Vec v) {
    const __m256i byLow = _mm256_setr_epi8(1, 1, 19, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1,  //
                                           1, 1, 19, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1);
    const __m256i byHigh = _mm256_setr_epi8(1, 1, 2, 4, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0,  //
                                            1, 1, 2, 4, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_shuffle_epi8(byLow, _mm256_and_si256(v, nibble));
    const __m256i high = _mm256_shuffle_epi8(byHigh, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
  }

  // White space is the byte that the table holds at the place of its low nibble
  // (bytes from 0x80 look up 0, which no such byte equals).
  static std::uint32_t nonSpace(Vec v) {
    const __m256i spaces =
        _mm256_setr_epi8(' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1,  //
                         ' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1);
    const __m256i space = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(spaces, v), v);
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(space));
  }

  static std::size_t escapeGrowth(Vec v) {
    const __m256i angle =
        _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8(0x3E));
    const __m256i amp = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&'));
    const __m256i e2 = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE2)));
    return 5 * static_cast<std::size_t>(__builtin_popcount(
                   static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(angle, amp))))) +
           3 * static_cast<std::size_t>(
                   __builtin_popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(e2))));
  }
};
#endif

#define ORVANE_INLINE __attribute__((always_inline))

// The classes of 64 bytes at once, one bit per byte: `stops` as stringStops, `spaces`
// the white space (the complement of nonSpace).
template <class Simd>
ORVANE_INLINE inline void classifyBlock(const Byte* p, std::uint64_t& stops, std::uint64_t& spaces) {
  std::uint64_t st = 0;
  std::uint64_t sp = 0;
  for (int i = 0; i < 64; i += static_cast<int>(Simd::kWidth)) {
    const typename Simd::Vec v = Simd::load(p + i);
    st |= static_cast<std::uint64_t>(Simd::stringStops(v)) << i;
    sp |= static_cast<std::uint64_t>(~Simd::nonSpace(v) & Simd::kAllBits) << i;
  }
  stops = st;
  spaces = sp;
}

// An upper bound of how much longer than the text its written form can be: a count of
// the bytes that may become escapes. The last, partial vector is counted from a copy
// padded with NUL bytes.
template <class Simd>
std::size_t escapeGrowthBound(const Byte* p, const Byte* end) {
  std::size_t growth = 0;
  for (; end - p >= Simd::kWidth; p += Simd::kWidth) growth += Simd::escapeGrowth(Simd::load(p));
  if (p < end) {
    alignas(32) Byte padded[Simd::kWidth] = {};
    std::memcpy(padded, p, static_cast<std::size_t>(end - p));
    growth += Simd::escapeGrowth(Simd::load(padded));
  }
  return growth;
}

// The escape that a value writes for `<`, `>` or `&`.
inline const char* htmlEscape(Byte c) {
  return c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
}

// Validates one text and writes its compact form in the same pass. One function with
// all of its state in locals, so that the byte stores into the output cannot be
// taken to alias the state. Nesting is tracked in a bit stack (one bit per level:
// object or array), so that no input can exhaust the call stack.
//
// Output room: every byte consumed writes at most one byte, but for the escapes of
// `<` `>` `&` (1 byte -> 6) and U+2028 / U+2029 (3 -> 6). The output starts with room
// for the text, kSlack (which also covers a whole-vector store past the last byte
// written), `spare` and room for the escapes: for a text of up to kBoundFrom bytes an
// eighth more (the escapes of usual items, which the white space they drop partly makes
// up for), for a longer one escapeGrowthBound, a pass of its own that is cheap beside
// the scan and spares a large output being grown. Before each escape the room is
// checked; when it falls short, the output grows once, by escapeGrowthBound of the rest
// of the text. So a usual item costs no pass for the bound, and the output is copied at
// most once, only a small one.
template <class Simd, class Off>
bool scanObject(std::string_view text, ScannedObject<Off>& out, std::size_t spare) {
  const Byte* const begin = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = begin + text.size();
  constexpr std::ptrdiff_t kSlack = 2 * Simd::kWidth + 8;
  std::string& buffer = out.written;
  out.members.clear();
  constexpr std::size_t kBoundFrom = 16 * 1024;
  const std::size_t escapeRoom =
      text.size() <= kBoundFrom ? text.size() / 8 : escapeGrowthBound<Simd>(begin, end);
  buffer.resize(text.size() + escapeRoom + kSlack + spare);
  char* base = buffer.data();
  char* o = base;
  char* limit = base + buffer.size();

  // Before an escape at `p` that writes `growth` bytes more than it consumes.
  auto ensureEscapeRoom = [&](const Byte* p, std::ptrdiff_t growth) ORVANE_INLINE {
    const std::ptrdiff_t needed = (end - p) + growth + kSlack + static_cast<std::ptrdiff_t>(spare);
    if (limit - o < needed) [[unlikely]] {
      const auto used = static_cast<std::size_t>(o - base);
      buffer.resize(used + static_cast<std::size_t>(needed) + escapeGrowthBound<Simd>(p, end));
      base = buffer.data();
      o = base + used;
      limit = base + buffer.size();
    }
  };

  // Copies n bytes from `from` (n <= end - from) in whole vectors where the text
  // allows reading them; the output always has room for the overshoot (kSlack).
  auto copyBytes = [&](const Byte* from, std::ptrdiff_t n) ORVANE_INLINE {
    // Most runs are a short string's contents: one vector.
    if (n <= Simd::kWidth && end - from >= Simd::kWidth) [[likely]] {
      Simd::store(o, Simd::load(from));
      o += n;
      return;
    }
    const std::ptrdiff_t whole = (n + Simd::kWidth - 1) & -Simd::kWidth;
    if (end - from >= whole) {
      for (std::ptrdiff_t i = 0; i < n; i += Simd::kWidth) Simd::store(o + i, Simd::load(from + i));
    } else {
      std::memcpy(o, from, static_cast<std::size_t>(n));
    }
    o += n;
  };

  // The 64-byte block that holds the scan position, classified once: finding the next
  // stop or the next non-blank byte is then a shift and a count of trailing zeros,
  // instead of a load and a classification on the path from one token to the next.
  // The last, partial block is classified from a copy padded with NUL bytes, which
  // both stop strings and end white space, so that no scan runs past the text.
  const Byte* block = nullptr;
  std::uint64_t blockStops = 0;
  std::uint64_t blockSpaces = 0;
  auto loadBlock = [&](const Byte* p) ORVANE_INLINE {
    block = begin + ((p - begin) & ~std::ptrdiff_t{63});
    if (end - block >= 64) [[likely]] {
      classifyBlock<Simd>(block, blockStops, blockSpaces);
    } else {
      alignas(64) Byte padded[64] = {};
      std::memcpy(padded, block, static_cast<std::size_t>(end - block));
      classifyBlock<Simd>(padded, blockStops, blockSpaces);
    }
  };
  auto inBlock = [&](const Byte* p) ORVANE_INLINE { return static_cast<std::size_t>(p - block) < 64; };

  // White space around the top-level tokens.
  auto skipSpace = [&](const Byte* p) ORVANE_INLINE {
    while (p < end && kBytes.space[*p]) ++p;
    return p;
  };

  // White space inside a member value, which the written form drops.
  auto skipValueSpace = [&](const Byte* p) ORVANE_INLINE {
    if (p == end || !kBytes.space[*p]) [[likely]]
      return p;
    ++p;
    if (p == end || !kBytes.space[*p]) return p;  // a single blank, as after ':' and ',' in many writers
    for (;;) {
      if (!inBlock(p)) loadBlock(p);
      const std::uint64_t rest = ~blockSpaces >> (p - block);
      if (rest != 0) return p + __builtin_ctzll(rest);
      p = block + 64;
    }
  };

  // string = quotation-mark *char quotation-mark. From the byte after the opening quote
  // (already written); returns the position after the closing quote (written), or
  // nullptr. `value`: the string is part of a member value and gets its escapes; a
  // top-level name is copied raw.
  auto copyString = [&](const Byte* p, bool value) ORVANE_INLINE -> const Byte* {
    for (;;) {
      const Byte* run = p;
      for (;;) {
        if (!inBlock(p)) loadBlock(p);
        const std::uint64_t rest = blockStops >> (p - block);
        if (rest != 0) {
          p += __builtin_ctzll(rest);
          break;
        }
        p = block + 64;
      }
      if (p >= end) return nullptr;
      copyBytes(run, p - run);
      const Byte c = *p;
      if (c == '"') [[likely]] {
        *o++ = '"';
        return p + 1;
      }
      if (c == '\\') {
        // escape = %x5C ( %x22 / %x5C / %x2F / %x62 / %x66 / %x6E / %x72 / %x74 / %x75 4HEXDIG )
        if (end - p < 2) return nullptr;
        if (p[1] == 'u') {
          if (end - p < 6 || !kBytes.hex[p[2]] || !kBytes.hex[p[3]] || !kBytes.hex[p[4]] || !kBytes.hex[p[5]])
            return nullptr;
          std::memcpy(o, p, 6);
          o += 6;
          p += 6;
        } else if (kBytes.shortEscape[p[1]]) {
          std::memcpy(o, p, 2);
          o += 2;
          p += 2;
        } else {
          return nullptr;
        }
      } else if (c < 0x20) {
        return nullptr;  // unescaped = %x20-21 / %x23-5B / %x5D-10FFFF
      } else if (c == 0xE2 && value && end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        ensureEscapeRoom(p, 3);
        out.members.back().text_ |= ScannedMember<Off>::kEscaped;
        o = std::copy_n(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6, o);
        p += 3;
      } else if (c != 0xE2 && value) {  // < > &
        ensureEscapeRoom(p, 5);
        out.members.back().text_ |= ScannedMember<Off>::kEscaped;
        o = std::copy_n(htmlEscape(c), 6, o);
        ++p;
      } else {
        *o++ = static_cast<char>(c);
        ++p;
      }
    }
  };

  // number = [ minus ] int [ frac ] [ exp ]
  auto scanNumber = [&](const Byte* p) ORVANE_INLINE -> const Byte* {
    if (*p == '-' && ++p == end) return nullptr;
    if (*p == '0') {
      ++p;  // int = zero / ( digit1-9 *DIGIT )
    } else if (*p >= '1' && *p <= '9') {
      ++p;
      while (p < end && kBytes.digit[*p]) ++p;
    } else {
      return nullptr;
    }
    if (p < end && *p == '.') {  // frac = decimal-point 1*DIGIT
      ++p;
      if (p == end || !kBytes.digit[*p]) return nullptr;
      while (p < end && kBytes.digit[*p]) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {  // exp = e [ minus / plus ] 1*DIGIT
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !kBytes.digit[*p]) return nullptr;
      while (p < end && kBytes.digit[*p]) ++p;
    }
    return p;
  };

  auto literalAt = [&](const Byte* p, std::string_view word) ORVANE_INLINE {
    return static_cast<std::size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0;
  };

  // Level d is an object when bit d is set. Levels are entered one at a time, so a
  // word of the stack is cleared when the first of its levels is entered.
  std::uint64_t kinds[kMaxJsonDepth / 64 + 1];
  kinds[0] = 0;
  auto setKind = [&](int depth, bool object) ORVANE_INLINE {
    if ((depth & 63) == 0) kinds[depth >> 6] = 0;
    const std::uint64_t bit = std::uint64_t{1} << (depth & 63);
    if (object)
      kinds[depth >> 6] |= bit;
    else
      kinds[depth >> 6] &= ~bit;
  };
  auto isObject = [&](int depth) ORVANE_INLINE { return (kinds[depth >> 6] >> (depth & 63)) & 1; };

  // JSON-text = ws value ws, where the value must be an object.
  if (begin == end) return false;
  loadBlock(begin);
  const Byte* p = skipSpace(begin);
  if (p == end || *p != '{') return false;
  *o++ = '{';
  p = skipSpace(p + 1);
  if (p == end) return false;
  if (*p != '}') {
    for (;;) {
      // member = string name-separator value
      if (*p != '"') return false;
      out.members.push_back(ScannedMember<Off>{static_cast<Off>(o - base), static_cast<Off>(p - begin)});
      *o++ = '"';
      p = copyString(p + 1, false);
      if (p == nullptr) return false;
      p = skipSpace(p);
      if (p == end || *p != ':') return false;
      *o++ = ':';
      p = skipSpace(p + 1);

      // The value, which may nest; level 1 is the top-level object.
      int depth = 1;
    value:  // waits for the first byte of a value
      if (p == end) return false;
      switch (*p) {
        case '"':
          *o++ = '"';
          p = copyString(p + 1, true);
          if (p == nullptr) return false;
          goto after;
        case '{':
          if (depth == kMaxJsonDepth) return false;
          setKind(++depth, true);
          *o++ = '{';
          p = skipValueSpace(p + 1);
          if (p == end) return false;
          if (*p == '}') {
            *o++ = '}';
            ++p;
            --depth;
            goto after;
          }
          goto name;
        case '[':
          if (depth == kMaxJsonDepth) return false;
          setKind(++depth, false);
          *o++ = '[';
          p = skipValueSpace(p + 1);
          if (p == end) return false;
          if (*p == ']') {
            *o++ = ']';
            ++p;
            --depth;
            goto after;
          }
          goto value;
        case 't':
          if (!literalAt(p, "true")) return false;
          o = std::copy_n("true", 4, o);
          p += 4;
          goto after;
        case 'f':
          if (!literalAt(p, "false")) return false;
          o = std::copy_n("false", 5, o);
          p += 5;
          goto after;
        case 'n':
          if (!literalAt(p, "null")) return false;
          o = std::copy_n("null", 4, o);
          p += 4;
          goto after;
        default: {
          const Byte* start = p;
          p = scanNumber(p);
          if (p == nullptr) return false;
          copyBytes(start, p - start);
          goto after;
        }
      }
    name:  // waits for a member name inside a nested object (p < end)
      if (*p != '"') return false;
      *o++ = '"';
      p = copyString(p + 1, true);
      if (p == nullptr) return false;
      p = skipValueSpace(p);
      if (p == end || *p != ':') return false;
      *o++ = ':';
      p = skipValueSpace(p + 1);
      goto value;
    after:  // a value has ended; waits for a separator or the end of its container
      if (depth > 1) {
        p = skipValueSpace(p);
        if (p == end) return false;
        const Byte c = *p;
        if (isObject(depth)) {
          if (c == ',') {
            *o++ = ',';
            p = skipValueSpace(p + 1);
            if (p == end) return false;
            goto name;
          }
          if (c != '}') return false;
        } else {
          if (c == ',') {
            *o++ = ',';
            p = skipValueSpace(p + 1);
            goto value;
          }
          if (c != ']') return false;
        }
        *o++ = static_cast<char>(c);
        ++p;
        --depth;
        goto after;
      }
      p = skipSpace(p);
      if (p == end) return false;
      if (*p == '}') break;
      // value-separator; a name must follow (no trailing comma)
      if (*p != ',') return false;
      *o++ = ',';
      p = skipSpace(p + 1);
      if (p == end) return false;
    }
  }
  *o++ = '}';
  // Only the size shrinks: the capacity keeps the room that was asked for.
  buffer.resize(static_cast<std::size_t>(o - base));
  return skipSpace(p + 1) == end;
}

#undef ORVANE_INLINE

}  // namespace
}  // namespace orvane
