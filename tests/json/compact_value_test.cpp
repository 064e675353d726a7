#include "json/compact_value.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/object_scanner.h"
#include "support/json_reference.h"

namespace orvane {
namespace {

// Writes every member value of `text` (a valid object) again from the text and checks
// it against the scanner's written form, which holds the same compact form.
void expectSameAsScanner(const std::string& text) {
  ScannedObject<std::uint32_t> object;
  ASSERT_TRUE(scanTopLevelObject(text, object)) << text;
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    const std::string_view name = object.rawName(i);
    const char* p = text.data() + object.members[i].textBegin() + name.size() + 2;
    while (*p != ':') ++p;
    ++p;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    std::string out(object.value(i).size() + 16, '\0');
    char* o = out.data();
    const char* end = writeCompactValue(p, o, out.data() + out.size());
    ASSERT_NE(end, nullptr) << text;
    out.resize(static_cast<std::size_t>(o - out.data()));
    EXPECT_EQ(out, object.value(i)) << text;
    // The value ends where white space, a comma or the closing brace follows.
    const std::string_view after = std::string_view(end).substr(0, 1);
    EXPECT_TRUE(after == " " || after == "\t" || after == "\n" || after == "\r" || after == "," ||
                after == "}")
        << text << " at " << (end - text.data());
  }
}

TEST(CompactValue, WritesWhatTheScannerWrites) {
  const char* values[] = {
      "0",
      "-12.5e+3",
      "true",
      "null",
      "\"\"",
      "[]",
      "{}",
      "[ ]",
      "{ \r\n}",
      "\"a <&> b\"",
      "\"\\\" \\\\ \\u003C \\/\"",
      "\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x94\xE2\"",
      "[ 1 , [ 2 , { \"x\" : [ ] } ] ]",
      "{ \"a\" : { \"b\" : \"} ] ,\" } }",
      "\"\xFF\xC0\xAF\"",
  };
  for (const char* value : values) {
    for (const char* around : {"", " ", "\r\n\t "}) {
      SCOPED_TRACE(value);
      expectSameAsScanner(std::string("{\"k\":") + around + value + around + ",\"z\"" + around + ":" +
                          around + value + around + "}");
    }
  }
}

TEST(CompactValue, RandomObjects) {
  std::mt19937 rng(12);
  for (int i = 0; i < 2000; ++i) expectSameAsScanner(testing::randomJsonObject(rng));
}

TEST(CompactValue, StopsAtItsLimit) {
  const std::string text = "[ \"<<<<\" , 1 ]}";
  for (std::size_t room = 0; room < 40; ++room) {
    std::string out(room, '\0');
    char* o = out.data();
    const char* end = writeCompactValue(text.data(), o, out.data() + out.size());
    // "[\"\\u003c...\",1]" is 30 bytes; every step asks for room for an escape.
    if (end == nullptr) {
      EXPECT_LE(o - out.data(), static_cast<std::ptrdiff_t>(room)) << room;
    } else {
      EXPECT_EQ(std::string(out.data(), o), "[\"\\u003c\\u003c\\u003c\\u003c\",1]") << room;
    }
  }
}

}  // namespace
}  // namespace orvane
