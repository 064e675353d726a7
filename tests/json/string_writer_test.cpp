/*
 * Holds the JSON string functions to one set of rules: appending, measuring, writing into a buffer
 * and telling whether text needs no change must all agree on the same input. A hand-written table
 * fixes the rules and also checks the reference writer, which then serves as the yardstick for
 * thousands of generated byte sequences. The last test covers whole objects, with their member
 * order and repeated names.
 */
#include "json/string_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_reference.h"

namespace orvane {
namespace {

struct StringCase {
  const char* what;
  std::string in;
  std::string want;  // without the quotes
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<StringCase>& stringCases() {
  static const std::vector<StringCase> cases = {
      {"empty", "", ""},
      {"plain ASCII", "Proxy is running", "Proxy is running"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short control escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls as lower-case hex", std::string("\x00\x01\x0b\x1f", 4),
       "\\u0000\\u0001\\u000b\\u001f"},
      {"HTML-significant bytes", "<a href='x'>&amp;</a>",
       "\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"slash, apostrophe and DEL unchanged", "/'\x7f", "/'\x7f"},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"other three-byte characters unchanged", "\xE2\x80\x94\xE2\x98\x95 \xE4\xB8\xAD",
       "\xE2\x80\x94\xE2\x98\x95 \xE4\xB8\xAD"},
      {"two- and four-byte characters unchanged", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"U+FFFD itself unchanged", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"Latin-1 byte", "caf\xE9", "caf\\ufffd"},
      {"each byte of a cut sequence", "\xE2\x80", "\\ufffd\\ufffd"},
      {"cut sequence before ASCII", "\xE2\x80\x41", "\\ufffd\\ufffdA"},
      {"overlong form", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"lone continuation and FF FE", "\x80\xFF\xFE", "\\ufffd\\ufffd\\ufffd"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  return cases;
}

TEST(JsonString, WritingRules) {
  for (const auto& c : stringCases()) {
    const std::string want = "\"" + c.want + "\"";
    std::string appended;
    appendJsonString(appended, c.in);
    EXPECT_EQ(appended, want) << c.what;
    // The size includes both quotes, so the empty string measures 2.
    EXPECT_EQ(jsonStringSize(c.in), want.size()) << c.what;
    // The buffer has exactly the expected size, and the returned pointer must be one past the last
    // byte written, with no terminator added.
    std::string buffer(want.size(), '?');
    EXPECT_EQ(writeJsonString(buffer.data(), c.in), buffer.data() + buffer.size()) << c.what;
    EXPECT_EQ(buffer, want) << c.what;
    // Verbatim means that the content between the quotes equals the input; the quotes themselves
    // do not count.
    EXPECT_EQ(jsonStringIsVerbatim(c.in), c.in == c.want) << c.what;
    EXPECT_EQ(testing::referenceJsonString(c.in), want) << c.what << " (reference)";
  }
}

TEST(JsonString, AgreesWithReferenceOnEveryByteTriple) {
  // Every one-, two- and three-byte text over a set of bytes that covers each rule
  // and each UTF-8 boundary.
  static const char kBytes[] =
      "\x00\x08\x1f "
      "\"&/<>\\a\x7f\x80\x8f\x90\x9f\xa0\xa8\xa9\xbf\xc0\xc2\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff";
  // The explicit length keeps the leading NUL in the set, and the minus one drops the literal's
  // terminator.
  const std::string bytes(kBytes, sizeof kBytes - 1);
  // The set has 31 bytes, which gives 1 + 31 + 961 + 29791 = 30784 texts. Complete four-byte
  // characters do not fit in three bytes; the table above has those.
  std::vector<std::string> texts = {""};
  for (char a : bytes) {
    texts.push_back(std::string(1, a));
    for (char b : bytes) {
      texts.push_back(std::string{a, b});
      for (char c : bytes) texts.push_back(std::string{a, b, c});
    }
  }
  for (const std::string& t : texts) {
    std::string s;
    appendJsonString(s, t);
    // Stops at the first difference, as one broken rule would otherwise fail for a great many
    // texts.
    ASSERT_EQ(s, testing::referenceJsonString(t));
    ASSERT_EQ(jsonStringSize(t), s.size());
  }
}

TEST(JsonObject, SortedByUnsignedBytesLastDuplicateWins) {
  // The name starting with C3 must come last; compared as signed chars it would be negative and
  // sort before the ASCII names. The empty name comes first, a name precedes a longer one that it
  // begins, and the repeated name keeps its later value, "reachable".
  const JsonTextMember members[] = {{"status", "ok"},
                                    {"rollbar_status", "OK"},
                                    {"message", "Proxy is running"},
                                    {"rollbar", "x"},
                                    {"\xC3\xA9", "e"},
                                    {"", "empty"},
                                    {"rollbar", "reachable"},
                                    {"B", "<b>"}};
  std::string out;
  appendJsonObject(out, members);
  EXPECT_EQ(
      out,
      "{\"\":\"empty\",\"B\":\"\\u003cb\\u003e\",\"message\":\"Proxy is running\",\"rollbar\":\"reachable\","
      "\"rollbar_status\":\"OK\",\"status\":\"ok\",\"\xC3\xA9\":\"e\"}");

  // With no members the braces must still be written.
  std::string empty;
  appendJsonObject(empty, {});
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace orvane
