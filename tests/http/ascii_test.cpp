// The text rules both sides share fold ASCII letters only: the bytes beside 'A'..'Z' and
// 'a'..'z' ('@' '[' '`' '{'), which a bit trick would fold, and every non-ASCII byte,
// which a locale would, stay as they are.
#include "http/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvane {
namespace {

using namespace std::string_view_literals;

TEST(Ascii, LowerCaseFoldsOnlyAsciiLetters) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"Content-TYPE", "content-type"},
      {"AZaz09", "azaz09"},
      {"@[`{\\]^_~", "@[`{\\]^_~"},
      {"\xC3\x84\xC4\xD6\xDE\xFF", "\xC3\x84\xC4\xD6\xDE\xFF"},  // UTF-8 "Ä", Latin-1 letters
      {"a\0B"sv, "a\0b"sv},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiLower(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Ascii, EqualsIgnoreCaseComparesAsciiLettersOnly) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Transfer-Encoding", "transfer-ENCODING", true},
      {"", "", true},
      {"chunked", "chunked ", false},
      {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},                // 0x5B and 0x7B likewise
      {"\xC4", "\xE4", false},          // Latin-1 "Ä" and "ä"
      {"\xC3\x84", "\xC3\xA4", false},  // UTF-8 "Ä" and "ä"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal)
        << testing::PrintToString(std::string(c.a)) << " " << testing::PrintToString(std::string(c.b));
  }
}

TEST(Ascii, TrimOwsTakesSpaceAndTabOffBothEnds) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {" \t gzip, br\t ", "gzip, br"},
      {"a \t b", "a \t b"},
      {" \t\t ", ""},
      {"", ""},
      {"\r\nx\v\f", "\r\nx\v\f"},                  // only SP and HTAB are OWS
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // nor is a no-break space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimOws(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace orvane
