// HPACK's Huffman code (RFC 7541 5.2, Appendix B), decoding only: the encoder sends its
// strings raw.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::hpack {

// Decodes the Huffman-coded string `in` into `out`, which must have room for
// in.size() * 8 / 5 + 1 bytes: the most that the shortest code (5 bits) can give, and one
// that a lookup of two symbols may write past the last. Returns the length decoded, or -1 when
// the string holds EOS, ends inside a code, or ends with padding that is longer than 7 bits or
// not the most significant bits of EOS (all ones).
std::ptrdiff_t huffmanDecode(std::string_view in, char* out);

}  // namespace orvane::hpack
