// Decoding of JSON string contents (RFC 8259 section 7) into UTF-8 text, with
// U+FFFD standing for everything that is not a character.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// True when the decoded form of `raw` (the bytes between the quotes of a valid JSON
// string) differs from `raw` itself: it holds an escape or a byte that is not part of
// well-formed UTF-8.
bool jsonStringNeedsDecoding(std::string_view raw);

// Appends the decoded form of `raw`, the bytes between the quotes of a string that
// has passed validation (every escape complete):
// - \" \\ \/ stand for the character after the backslash, \b \f \n \r \t for
//   0x08 0x0C 0x0A 0x0D 0x09;
// - \uXXXX stands for that code point; a high surrogate escape directly followed by a
//   low surrogate escape stands for the pair's supplementary code point; every other
//   surrogate escape stands for U+FFFD, and the escape after it is decoded on its own;
// - ASCII and well-formed UTF-8 sequences are taken as they are; every other byte
//   becomes one U+FFFD.
void appendDecodedJsonString(std::string& out, std::string_view raw);

}  // namespace orvane
