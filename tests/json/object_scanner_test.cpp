#include "json/object_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/json_reference.h"

namespace orvane {
namespace {

// The scan with each instruction set; both must give the same answer.
std::vector<SimdLevel> levels() {
  return {SimdLevel::sse2, SimdLevel::avx2};
}

// Drops the scanned object and keeps only the verdict. The third argument is the spare capacity
// wanted in the written form, which does not matter here, so it is 0.
bool accepts(std::string_view text, SimdLevel simd = SimdLevel::sse2) {
  ScannedObject<std::uint32_t> object;
  return scanTopLevelObject(text, object, 0, simd);
}

// Even levels open an array and odd ones an object with the single name "d"; the closers run
// backwards over the same indexes so that each bracket meets its partner. For example, nested(3)
// gives [{"d":[1]}].
std::string nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"d\":" : "[";
  s += inner;
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

TEST(ObjectScanner, Grammar) {
  struct Case {
    const char* what;
    // A std::string rather than a char pointer, so that rows can hold a NUL byte: the explicit
    // length 3 in "value then NUL" keeps the byte after "{}", which a C string would lose.
    std::string text;
    bool accepted;
  } cases[] = {
      {"empty object", "{}", true},
      {"white space of the four kinds", " \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\n1 \t\r\n} \t\r\n", true},
      {"every value kind", R"({"a":[{},[],"",0,-0.5e+3,1E-2,true,false,null,{"b":{"c":[]}}]})", true},
      {"all short escapes and \\u in either case", R"({"\"\\\/\b\f\n\r\t\u00aF":"\"\\\/\b\f\n\r\t\uABcd"})",
       true},
      {"bytes 0x20-0xFF unchecked in strings", "{\"\x7f\x80\xff\":\"\xc0\xaf\xed\xa0\x80\"}", true},
      {"empty body", "", false},
      {"white space only", " \n", false},
      {"null", "null", false},
      {"array", "[]", false},
      {"string", "\"text\"", false},
      {"number", "42", false},
      {"true", "true", false},
      {"two values", "{} {}", false},
      {"value then NUL", std::string("{}\0", 3), false},
      {"unfinished object after value", "{}{", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"form feed as white space", "{\f}", false},
      {"no-break space as white space", "{\xC2\xA0}", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma nested", R"({"a":[1,]})", false},
      {"trailing comma in nested object", R"({"a":{"b":1,}})", false},
      {"leading comma", R"({,"a":1})", false},
      {"missing colon", R"({"a" 1})", false},
      {"missing colon nested", R"({"a":{"b" 1}})", false},
      {"missing value", R"({"a":})", false},
      {"missing comma", R"({"a":1 "b":2})", false},
      {"number as name", R"({1:2})", false},
      {"name without quotes", R"({a:1})", false},
      {"single quotes", "{'a':1}", false},
      {"comment", "{/*x*/}", false},
      {"unclosed object", R"({"a":1)", false},
      {"unclosed string", R"({"a":"x)", false},
      {"unclosed array", R"({"a":[1)", false},
      {"mismatched brackets", R"({"a":[1}})", false},
      {"raw tab in string", "{\"a\":\"\t\"}", false},
      {"raw line feed in name", "{\"a\nb\":1}", false},
      {"raw NUL in string", std::string("{\"a\":\"\0\"}", 8), false},
      {"escape x", R"({"a":"\x41"})", false},
      {"escape apostrophe", R"({"a":"\'"})", false},
      {"short \\u", R"({"a":"\u12"})", false},
      {"\\u with non-hex", R"({"a":"\u12G4"})", false},
      {"backslash at the end", "{\"a\":\"\\", false},
      {"plus sign", R"({"a":+1})", false},
      {"leading zero", R"({"a":01})", false},
      {"leading zero nested", R"({"a":[-01]})", false},
      {"point without digit", R"({"a":1.})", false},
      {"point first", R"({"a":.5})", false},
      {"exponent without digit", R"({"a":1e+})", false},
      {"minus alone", R"({"a":-})", false},
      {"NaN", R"({"a":NaN})", false},
      {"upper-case literal", R"({"a":True})", false},
      {"cut literal", R"({"a":tru})", false},
      {"literal then letters", R"({"a":nullx})", false},
      {"bad literal nested", R"({"a":[nul]})", false},
  };
  // A failing row prints its description but not the instruction set.
  for (const auto& c : cases)
    for (SimdLevel simd : levels()) EXPECT_EQ(accepts(c.text, simd), c.accepted) << c.what;
}

TEST(ObjectScanner, NestingLimit) {
  // The top-level object is level 1; the member values add the rest.
  for (SimdLevel simd : levels()) {
    // One level for the outer object and 9999 below it make 10000, the deepest accepted; the next
    // line reaches 10001 and is refused.
    EXPECT_TRUE(accepts("{\"a\":" + nested(9999) + "}", simd));
    EXPECT_FALSE(accepts("{\"a\":" + nested(10000) + "}", simd));
    // With 9999 levels the innermost has index 9998, an even one, so it is an array and the empty
    // inner text leaves a valid [].
    EXPECT_TRUE(accepts("{\"a\":" + nested(9999, "") + "}", simd));  // innermost empty
    EXPECT_FALSE(accepts("{\"a\":" + nested(10000, "") + "}", simd));
    // Deep nesting may come and go many times within one body.
    std::string many = "{\"a\":" + nested(9999) + ",\"b\":" + nested(9999) + "}";
    // Each of the two members reaches the limit by itself. Closing a bracket must give its level
    // back, or the second member would be counted on top of the first and refused.
    EXPECT_TRUE(accepts(many, simd));
  }
}

TEST(ObjectScanner, WrittenFormAndMembers) {
  const std::string text =
      " { \"b\" : [ 1 , { \"x\" : \"a <&> b\" } ] ,\r\n\t\"\\u0061\" : \"\xE2\x80\xA8\" , "
      "\"c\":\"\\u003C\"} ";
  for (SimdLevel simd : levels()) {
    ScannedObject<std::uint64_t> object;
    ASSERT_TRUE(scanTopLevelObject(text, object, 100, simd));
    EXPECT_EQ(object.written,
              "{\"b\":[1,{\"x\":\"a \\u003c\\u0026\\u003e b\"}],\"\\u0061\":\"\\u2028\",\"c\":\"\\u003C\"}");
    // The 100 passed to the scan is spare room beyond the written text, so a caller can append
    // that much without a reallocation.
    EXPECT_GE(object.written.capacity(), object.written.size() + 100);
    // Must stop the test on a mismatch, since the lines below index three members.
    ASSERT_EQ(object.members.size(), 3u);
    EXPECT_EQ(object.rawName(0), "b");
    // textBegin() counts in the source text, not in the written form, and points at the opening
    // quote of the name: 3 here, after a space, the brace and another space, whereas the written
    // name starts at 1.
    EXPECT_EQ(object.members[0].textBegin(), text.find("\"b\""));
    EXPECT_EQ(object.members[1].textBegin(), text.find("\"\\u0061\""));
    // Whether the written value gained escapes that the text did not hold.
    EXPECT_TRUE(object.members[0].escaped());
    EXPECT_TRUE(object.members[1].escaped());
    EXPECT_FALSE(object.members[2].escaped());
    EXPECT_EQ(object.value(0), "[1,{\"x\":\"a \\u003c\\u0026\\u003e b\"}]");
    // Names stay undecoded: the result is the six characters of the escape, not the letter a.
    EXPECT_EQ(object.rawName(1), "\\u0061");
    EXPECT_EQ(object.member(1), "\"\\u0061\":\"\\u2028\"");
    EXPECT_EQ(object.value(2), "\"\\u003C\"");
  }
}

TEST(ObjectScanner, EscapesThatOutgrowTheFirstRoom) {
  // The output starts with room for a little growth and grows when the escapes need
  // more: everything written before the growth must survive it, and the room asked for
  // must still be there at the end. Short and long texts (the long ones count their
  // escapes first), escapes at the start, at the end and throughout, with white space
  // that the written form drops in between.
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"short, all escapes", std::string(200, '<')},
      {"short, escapes after plain bytes", std::string(300, 'x') + std::string(200, '&')},
      {"short, U+2028 throughout",
       [] {
         std::string v;
         for (int i = 0; i < 150; ++i) v += "a\xE2\x80\xA8";
         return v;
       }()},
      {"long, all escapes", std::string(40000, '>')},
      {"long, escapes at the end", std::string(30000, 'x') + std::string(8000, '<')},
  };
  for (const auto& c : cases) {
    const std::string text = R"({ "a" : [ ")" + c.value + R"(" , 1 ] , "b" : ")" + c.value + R"(" })";
    const auto want = testing::referenceRewrite(text, "t");
    ASSERT_TRUE(want.has_value()) << c.what;
    for (SimdLevel simd : levels()) {
      ScannedObject<std::uint32_t> object;
      ASSERT_TRUE(scanTopLevelObject(text, object, 77, simd)) << c.what;
      ASSERT_EQ(object.members.size(), 2u) << c.what;
      // The reference's output has the two members and "access_token" between them.
      EXPECT_TRUE(want->starts_with(std::string(object.member(0)).insert(0, "{"))) << c.what;
      EXPECT_TRUE(want->ends_with(std::string(object.member(1)) + "}")) << c.what;
      EXPECT_TRUE(object.members[0].escaped() && object.members[1].escaped()) << c.what;
      EXPECT_GE(object.written.capacity(), object.written.size() + 77) << c.what;
    }
  }
}

TEST(ObjectScanner, EveryPositionAroundVectorBlocks) {
  // A stop byte or a white-space run at each offset of strings and runs of growing
  // length, so that both the vector blocks and the byte-wise tails meet each case.
  const std::string stops[] = {"<", "&", "\xE2\x80\xA8", "\xE2\x80\x94", "\\n", "\\u00e9", "\""};
  // Lengths up to 69 pass two full 32-byte AVX2 blocks and four 16-byte SSE2 blocks, with a tail
  // left over.
  for (std::size_t length = 0; length < 70; ++length) {
    // Steps of three save time yet still reach every offset modulo 16 in the longer strings, as 3
    // and 16 share no factor.
    for (std::size_t at = 0; at <= length; at += 3) {
      // U+2028 and the dash E2 80 94 differ only in their third byte, so a match on the first two
      // is not enough to choose the escape.
      for (const std::string& stop : stops) {
        std::string content(length, 'x');
        // A bare quote would end the string early, so it goes in with a backslash before it.
        content.insert(at, stop == "\"" ? "\\\"" : stop);
        for (const std::string& space : {std::string(""), std::string(length, ' ')}) {
          const std::string text = "{\"k\":[" + space + "\"" + content + "\"" + space + "]" + space + "}";
          const auto want = testing::referenceRewrite(text, "t");
          ASSERT_TRUE(want.has_value());
          for (SimdLevel simd : levels()) {
            ScannedObject<std::uint32_t> object;
            ASSERT_TRUE(scanTopLevelObject(text, object, 0, simd));
            // The reference's output ends with the member "k".
            ASSERT_TRUE(want->ends_with(std::string(object.member(0)) + "}")) << text;
          }
          // Cut short anywhere, the text is no longer valid.
          for (std::size_t cut = 0; cut < text.size(); cut += 7)
            for (SimdLevel simd : levels())
              ASSERT_FALSE(accepts(std::string_view(text).substr(0, cut), simd));
        }
      }
    }
  }
}

TEST(ObjectScanner, InstructionSetsAgree) {
  std::mt19937 rng(7);
  // Odd rounds damage the text, so refusals are compared as well as acceptances.
  for (int i = 0; i < 5000; ++i) {
    std::string text = testing::randomJsonObject(rng);
    if (i % 2) text = testing::mutateJson(rng, text);
    ScannedObject<std::uint32_t> a;
    // The wider type in the second object also checks that the offsets do not depend on the
    // template argument.
    ScannedObject<std::uint64_t> b;
    const bool okA = scanTopLevelObject(text, a, 0, SimdLevel::sse2);
    const bool okB = scanTopLevelObject(text, b, 0, SimdLevel::avx2);
    ASSERT_EQ(okA, okB) << text;
    // After a refusal only the shared verdict counts; the contents of the two objects are not
    // compared.
    if (!okA) continue;
    ASSERT_EQ(a.written, b.written) << text;
    ASSERT_EQ(a.members.size(), b.members.size());
    for (std::size_t m = 0; m < a.members.size(); ++m) {
      ASSERT_EQ(a.members[m].memberBegin, b.members[m].memberBegin);
      ASSERT_EQ(a.members[m].textBegin(), b.members[m].textBegin());
      ASSERT_EQ(a.members[m].escaped(), b.members[m].escaped());
    }
  }
}

}  // namespace
}  // namespace orvane
