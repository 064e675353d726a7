#include "client/hpack_huffman.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace orvane::hpack {
namespace {

constexpr std::size_t kEos = 256;
constexpr unsigned kLongestCode = 30;

// The code length of each symbol, 0 to 255 and EOS. The code is canonical: codes of one length
// are consecutive in symbol order and shorter codes come first, so the lengths define it.
constexpr std::array<std::uint8_t, 257> kCodeLength = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //   0
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //  16
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //  32 ' '
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //  48 '0'
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //  64 '@'
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //  80 'P'
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //  96 '`'
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 112 'p'
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240
    30,                                                              // EOS
};

// The canonical code, as the decoder needs it. For each length L: `limit[L]`, one past the
// largest code of length L or less, aligned to the left of 32 bits (a 32-bit window below it
// starts with a code of length L or less); `first[L]`, the first code of length L; `offset[L]`,
// where the symbols of length L start in `symbols`, which lists them by code.
struct Canonical {
  std::array<std::uint64_t, kLongestCode + 1> limit{};
  std::array<std::uint32_t, kLongestCode + 1> first{};
  std::array<std::uint16_t, kLongestCode + 1> offset{};
  std::array<std::uint16_t, 257> symbols{};
  std::array<std::uint32_t, 257> code{};  // each symbol's code, aligned to the right
};

constexpr Canonical makeCanonical() {
  Canonical c;
  std::uint32_t code = 0;
  std::uint16_t n = 0;
  for (unsigned length = 1; length <= kLongestCode; ++length) {
    c.first[length] = code;
    c.offset[length] = n;
    for (std::size_t symbol = 0; symbol < kCodeLength.size(); ++symbol) {
      if (kCodeLength[symbol] != length) continue;
      c.code[symbol] = code++;
      c.symbols[n++] = static_cast<std::uint16_t>(symbol);
    }
    c.limit[length] = std::uint64_t{code} << (32 - length);
    code <<= 1;
  }
  return c;
}

constexpr Canonical kCanonical = makeCanonical();

// A few codes as Appendix B prints them, and the code complete (its last code all ones): a
// mistyped length breaks one of these.
static_assert(kCanonical.code[0] == 0x1ff8 && kCanonical.code['0'] == 0x0 && kCanonical.code[' '] == 0x14 &&
              kCanonical.code['z'] == 0x7b && kCanonical.code[10] == 0x3ffffffc &&
              kCanonical.code[127] == 0xffffffc && kCanonical.code[255] == 0x3ffffee &&
              kCanonical.code[kEos] == 0x3fffffff &&
              kCanonical.limit[kLongestCode] == std::uint64_t{1} << 32);

// The first kFastBits bits of a string give its next symbol directly when that symbol's code is
// no longer than kFastBits, which holds for every letter, digit and common punctuation mark, and
// the one after it too when both codes fit: two symbols per lookup halve the chain of dependent
// loads and shifts that bounds the decoding speed.
constexpr unsigned kFastBits = 11;

struct FastEntry {
  std::uint8_t first;        // the first symbol
  std::uint8_t second;       // the second symbol, if `symbols` is 2
  std::uint8_t firstLength;  // the first symbol's code length; 0: longer than kFastBits
  std::uint8_t length;       // the bits both symbols take: firstLength when there is one symbol
};

// The symbol whose code starts `bits` (the first `known` of kFastBits bits), if that code is no
// longer than `known`; its length, or 0.
constexpr unsigned shortCode(std::uint32_t bits, unsigned known, std::uint8_t& symbol) {
  std::uint64_t top = std::uint64_t{bits} << (32 - kFastBits);
  for (unsigned length = 1; length <= known; ++length) {
    if (top < kCanonical.limit[length]) {
      auto code = static_cast<std::uint32_t>(top >> (32 - length));
      symbol = static_cast<std::uint8_t>(
          kCanonical.symbols[kCanonical.offset[length] + (code - kCanonical.first[length])]);
      return length;
    }
  }
  return 0;
}

constexpr std::array<FastEntry, 1u << kFastBits> makeFastTable() {
  std::array<FastEntry, 1u << kFastBits> t{};
  constexpr std::uint32_t mask = (1u << kFastBits) - 1;
  for (std::uint32_t bits = 0; bits <= mask; ++bits) {
    FastEntry& e = t[bits];
    e.firstLength = static_cast<std::uint8_t>(shortCode(bits, kFastBits, e.first));
    if (e.firstLength == 0) continue;
    unsigned second = shortCode((bits << e.firstLength) & mask, kFastBits - e.firstLength, e.second);
    e.length = static_cast<std::uint8_t>(e.firstLength + second);
  }
  return t;
}

constexpr std::array<FastEntry, 1u << kFastBits> kFastTable = makeFastTable();

constexpr std::uint64_t kOnes = ~std::uint64_t{0};

std::uint64_t loadBigEndian64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The symbol at the head of `window` (the next bits, aligned to the left) and its code length.
struct Symbol {
  unsigned symbol;
  unsigned length;
};

// Codes longer than kFastBits: rare in header values, kept out of the decoding loop.
[[gnu::noinline]] Symbol longSymbol(std::uint64_t window) {
  std::uint64_t top = window >> 32;
  unsigned length = kFastBits + 1;
  while (top >= kCanonical.limit[length]) ++length;  // ends at 30, whose limit is 2^32
  auto code = static_cast<std::uint32_t>(top >> (32 - length));
  return {kCanonical.symbols[kCanonical.offset[length] + (code - kCanonical.first[length])], length};
}

}  // namespace

std::ptrdiff_t huffmanDecode(std::string_view in, char* out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* end = p + in.size();
  char* o = out;
  std::uint64_t bits = 0;  // the next bits, aligned to the left; only the first `count` are read
  unsigned count = 0;      // never above 63
  // While 8 bytes remain, refill with one load: the bits past `count` it brings in are the
  // right ones and are loaded again by the next refill.
  while (end - p >= 8) {
    bits |= loadBigEndian64(p) >> count;
    p += (63 - count) >> 3;
    count |= 56;
    do {
      const FastEntry& e = kFastTable[bits >> (64 - kFastBits)];
      if (e.firstLength != 0) {
        o[0] = static_cast<char>(e.first);
        o[1] = static_cast<char>(e.second);
        o += e.length == e.firstLength ? 1 : 2;
        bits <<= e.length;
        count -= e.length;
      } else {
        Symbol s = longSymbol(bits);
        if (s.symbol == kEos) return -1;
        *o++ = static_cast<char>(s.symbol);
        bits <<= s.length;
        count -= s.length;
      }
    } while (count >= kLongestCode);
  }
  for (;;) {
    while (count <= 55 && p < end) {
      bits |= std::uint64_t{*p++} << (56 - count);
      count += 8;
    }
    // All bytes read: the rest is padding if it is under 8 bits, all ones.
    if (p == end && count < 8 && (bits | kOnes >> count) == kOnes) return o - out;
    // Past the end, the window reads ones: a code that needs them runs past the string.
    std::uint64_t window = bits | kOnes >> count;
    const FastEntry& e = kFastTable[window >> (64 - kFastBits)];
    Symbol s = e.firstLength != 0 ? Symbol{e.first, e.firstLength} : longSymbol(window);
    if (s.length > count || s.symbol == kEos) return -1;
    *o++ = static_cast<char>(s.symbol);
    bits <<= s.length;
    count -= s.length;
  }
}

}  // namespace orvane::hpack
