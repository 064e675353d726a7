/*
 * Decodes the raw text between a JSON string's quotes and compares the result with literal UTF-8
 * bytes. Each row also goes through the predicate that tells whether decoding would change the
 * text, so both functions are held to the same table.
 */
#include "json/string_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// A surrogate pair joins into one character: D834 and DD1E give 10000 + D000 + 11E = 1D11E in hex.
// A half without its partner becomes U+FFFD, and in "high, high, low" only the first is replaced,
// because the second still finds its low half.
TEST(JsonStringDecoding, Table) {
  struct Case {
    const char* what;
    std::string raw;  // between the quotes
    std::string want;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"short escapes", "\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"escape of ASCII, either hex case", "\\u0041\\u003C\\u003c", "A<<"},
      {"escape of NUL", "a\\u0000b", std::string("a\0b", 3)},
      {"escape to two and three bytes", "\\u00e9\\u00E9\\u2028", "\xC3\xA9\xC3\xA9\xE2\x80\xA8"},
      {"surrogate pair", "\\uD834\\uDD1E", "\xF0\x9D\x84\x9E"},
      {"lone high surrogate", "\\ud800", "\xEF\xBF\xBD"},
      {"lone low surrogate", "\\uDC00x", "\xEF\xBF\xBDx"},
      {"high surrogate then A", "\\uD800\\u0041",
       "\xEF\xBF\xBD"
       "A"},
      {"high, high, low", "\\uDBFF\\uDBFF\\uDC00", "\xEF\xBF\xBD\xF4\x8F\xB0\x80"},
      {"low then high", "\\uDC00\\uD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high surrogate at the end", "a\\uD83D", "a\xEF\xBF\xBD"},
      {"high surrogate then short escape", "\\uD83D\\n", "\xEF\xBF\xBD\n"},
      {"raw well-formed UTF-8", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"Latin-1 byte", "extra_\xE9", "extra_\xEF\xBF\xBD"},
      {"each byte of a cut sequence", "\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"DEL", "\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    // Starting with text in place shows that decoding appends and leaves earlier content alone.
    std::string out = "prefix:";
    appendDecodedJsonString(out, c.raw);
    EXPECT_EQ(out, "prefix:" + c.want) << c.what;
    // Looking for a backslash is not enough: "extra_\xE9" has none, yet its bad byte must be
    // replaced.
    EXPECT_EQ(jsonStringNeedsDecoding(c.raw), c.raw != c.want) << c.what;
  }
}

}  // namespace
}  // namespace orvane
