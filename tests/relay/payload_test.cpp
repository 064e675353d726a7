/*
 * Checks that rewritePayload turns a JSON object body into compact JSON, sorted by member name and
 * holding the relay's token as access_token, and that it refuses other bodies with
 * PayloadError::decoding. Hand-written cases, files on disk and seeded random bodies go through
 * it. Outputs are compared with testing::referenceRewrite, while expectCanonical checks properties
 * that need no second implementation. rewritten() turns either outcome into text, so one table can
 * state successes and failures alike. The getAccessToken test changes the global rollbar_key and
 * has to put it back.
 */
#include "relay/payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "http/request.h"
#include "json/object_scanner.h"
#include "json/string_decoder.h"
#include "support/json_reference.h"

namespace orvane {
namespace {

constexpr std::string_view kKey = "K3y";

// A failure becomes its message in angle brackets. The output for an accepted body starts with an
// opening brace, so the two cannot be mistaken for each other.
std::string rewritten(std::string_view body, std::string_view token = kKey) {
  auto r = rewritePayload(body, token);
  return r ? *r : "<" + r.error().message() + ">";
}

// Has the same form that rewritten() gives an error, so the two must change together or every
// refusal row fails.
const std::string kDecodingFailure = "<" + make_error_code(PayloadError::decoding).message() + ">";

TEST(RewritePayload, EdgeCases) {
  // A hex escape in a C++ literal takes in all hex digits that follow it. A new row with a raw
  // byte before a digit or a letter from A to F must split the literal there, as the row for the
  // high surrogate does.
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // kDecodingFailure for a decoding failure
  } cases[] = {
      {"empty object gains the token", "{}", R"({"access_token":"K3y"})"},
      {"sorted, compact", R"({ "b" : [ 1, 2 ], "a" : "x" })", R"({"a":"x","access_token":"K3y","b":[1,2]})"},
      {"client token replaced", R"({"access_token":"old","z":1})", R"({"access_token":"K3y","z":1})"},
      {"client token written with an escape replaced", R"({"access\u005ftoken":"old"})",
       R"({"access_token":"K3y"})"},
      {"client token of another type replaced", R"({"access_token":{"x":[1]}})", R"({"access_token":"K3y"})"},
      {"names that differ in case or by a blank pass",
       R"({"Access_token":1,"access_token ":2,"ACCESS_TOKEN":3})",
       R"({"ACCESS_TOKEN":3,"Access_token":1,"access_token":"K3y","access_token ":2})"},
      {"last duplicate wins", R"({"a":1,"a":2})", R"({"a":2,"access_token":"K3y"})"},
      {"last duplicate wins whatever its spelling", R"({"a":1,"\u0061":2})",
       R"({"a":2,"access_token":"K3y"})"},
      {"duplicate before and after the token's place", R"({"b":1,"a":1,"b":2,"a":3})",
       R"({"a":3,"access_token":"K3y","b":2})"},
      {"order by unsigned bytes",
       "{\"\xC3\xA9\":8,\"b\":7,\"access_token\":6,\"access\":5,\"a\":4,\"_x\":3,\"B\":2,\"\":1}",
       "{\"\":1,\"B\":2,\"_x\":3,\"a\":4,\"access\":5,\"access_token\":\"K3y\",\"b\":7,\"\xC3\xA9\":8}"},
      {"order follows the decoded name", R"({"\u0062":1,"a":2,"\u0041":3})",
       R"({"A":3,"a":2,"access_token":"K3y","b":1})"},
      {"a prefix comes first", R"({"ab":1,"a":2,"abc":3})", R"({"a":2,"ab":1,"abc":3,"access_token":"K3y"})"},
      {"names sharing eight bytes", R"({"request_time":1,"request_id":2,"request_":3})",
       R"({"access_token":"K3y","request_":3,"request_id":2,"request_time":1})"},
      {"nested white space dropped", R"({"v":{ "x" : [ true , null ] }})",
       R"({"access_token":"K3y","v":{"x":[true,null]}})"},
      {"white space inside strings kept", R"({"v":"a  b"})", R"({"access_token":"K3y","v":"a  b"})"},
      {"numbers as written", R"({"n":[1.50E+3,-0,123456789012345678901234567890,1e400,-1E+400,5e-324]})",
       R"({"access_token":"K3y","n":[1.50E+3,-0,123456789012345678901234567890,1e400,-1E+400,5e-324]})"},
      {"HTML bytes escaped in values and names", R"({"<a>":"x<y>&z"})",
       R"({"\u003ca\u003e":"x\u003cy\u003e\u0026z","access_token":"K3y"})"},
      {"line separators escaped in values", "{\"s\":\"\xE2\x80\xA8\xE2\x80\xA9\"}",
       R"({"access_token":"K3y","s":"\u2028\u2029"})"},
      {"line separator escaped in names", "{\"\xE2\x80\xA8\":1}", R"({"access_token":"K3y","\u2028":1})"},
      {"escapes in values pass as written", R"({"v":"\u0041\u00E9\/\ud800\uDC00\n"})",
       R"({"access_token":"K3y","v":"\u0041\u00E9\/\ud800\uDC00\n"})"},
      {"escape of A in a name decoded", R"({"\u0041":1})", R"({"A":1,"access_token":"K3y"})"},
      {"escape of < in a name written in lower case", R"({"\u003C":1})",
       R"({"\u003c":1,"access_token":"K3y"})"},
      {"escape of backspace in a name", R"({"\u0008":1})", R"({"\b":1,"access_token":"K3y"})"},
      {"escape of 0x1F in a name", R"({"\u001F":1})", R"({"\u001f":1,"access_token":"K3y"})"},
      {"escaped slash in a name", R"({"a\/b":1})", R"({"a/b":1,"access_token":"K3y"})"},
      {"escape of e-acute in a name", R"({"\u00e9":1})", "{\"access_token\":\"K3y\",\"\xC3\xA9\":1}"},
      {"NUL in names and values", R"({"a\u0000b":"x\u0000","\u0000":1})",
       R"({"\u0000":1,"a\u0000b":"x\u0000","access_token":"K3y"})"},
      {"invalid UTF-8 in a name becomes U+FFFD", "{\"caf\xE9\":1}",
       "{\"access_token\":\"K3y\",\"caf\xEF\xBF\xBD\":1}"},
      {"invalid UTF-8 in a value passes", "{\"v\":\"caf\xE9 \xE2\x80\"}",
       "{\"access_token\":\"K3y\",\"v\":\"caf\xE9 \xE2\x80\"}"},
      {"lone surrogate escape in a name", R"({"\ud800":1})", "{\"access_token\":\"K3y\",\"\xEF\xBF\xBD\":1}"},
      {"high surrogate then A in a name", R"({"\uD800\u0041":1})",
       "{\"access_token\":\"K3y\",\"\xEF\xBF\xBD"
       "A\":1}"},
      {"names that decode alike after U+FFFD", "{\"\xE9\":1,\"\\ud800\":2}",
       "{\"access_token\":\"K3y\",\"\xEF\xBF\xBD\":2}"},
      {"DEL in names and values", "{\"\x7f\":\"\x7f\"}", "{\"access_token\":\"K3y\",\"\x7f\":\"\x7f\"}"},
      {"white space of the four kinds around", " \t\r\n{\"a\":1} \t\r\n", R"({"a":1,"access_token":"K3y"})"},
      {"form feed around", "\f{}", kDecodingFailure},
      {"no-break space around", "{}\xC2\xA0", kDecodingFailure},
      {"empty body", "", kDecodingFailure},
      {"white space only", " \r\n\t", kDecodingFailure},
      {"array", "[]", kDecodingFailure},
      {"string", "\"text\"", kDecodingFailure},
      {"number", "42", kDecodingFailure},
      {"true", "true", kDecodingFailure},
      {"false", "false", kDecodingFailure},
      {"null (our choice)", "null", kDecodingFailure},
      {"null with white space", " null\n", kDecodingFailure},
      {"object then another", "{} {}", kDecodingFailure},
      {"raw control byte in a string", "{\"a\":\"\x01\"}", kDecodingFailure},
      {"escape x", R"({"a":"\x"})", kDecodingFailure},
      {"escape apostrophe", R"({"a":"\'"})", kDecodingFailure},
      {"byte-order mark", "\xEF\xBB\xBF{}", kDecodingFailure},
      {"trailing comma", R"({"a":1,})", kDecodingFailure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritten(c.body), c.want) << c.what;
    // The same expectation is put to the reference, so the random tests below rest on a reference
    // that has passed this table. Its result has no error code, and value_or gives a refusal the
    // text used in the table.
    EXPECT_EQ(testing::referenceRewrite(c.body, kKey).value_or(kDecodingFailure), c.want)
        << c.what << " (reference)";
  }
}

TEST(RewritePayload, NestingLimit) {
  auto deep = [](int levels) {  // the top-level object is level 1
    std::string s = "{\"a\":";
    // Odd steps open an array and even ones an object, so both kinds count towards the limit.
    // deep(3) gives {"a":[{"b":0}]}: the outer object, one array and one inner object.
    for (int i = 1; i < levels; ++i) s += i % 2 ? "[" : "{\"b\":";
    s += "0";
    // Closes in reverse order with the same parity test. If the two loops disagreed, the body
    // would be refused for bad syntax and the check of 10001 levels would pass for the wrong
    // reason.
    for (int i = levels - 1; i >= 1; --i) s += i % 2 ? "]" : "}";
    return s + "}";
  };
  EXPECT_TRUE(rewritePayload(deep(10000), kKey).has_value());
  EXPECT_EQ(rewritePayload(deep(10001), kKey).error(), PayloadError::decoding);
}

TEST(RewritePayload, TokenWrittenAsString) {
  EXPECT_EQ(rewritten("{}", "abc123"), R"({"access_token":"abc123"})");
  EXPECT_EQ(rewritten("{}", "a\"b\\c<d>&\n\xE9"), R"({"access_token":"a\"b\\c\u003cd\u003e\u0026\n\ufffd"})");
  // The token's place does not depend on how its value is written.
  EXPECT_EQ(rewritten(R"({"a":1,"z":2})", "<"), R"({"a":1,"access_token":"\u003c","z":2})");
  // The same members in the opposite order must give the same text, so input that is already
  // sorted and input that is not both place the token between a and z.
  EXPECT_EQ(rewritten(R"({"z":2,"a":1})", "<"), R"({"a":1,"access_token":"\u003c","z":2})");
}

TEST(RewritePayload, ErrorsAreDistinctValues) {
  // This implicit conversion compiles only while PayloadError is registered with Boost as an error
  // code enum.
  const boost::system::error_code decoding = PayloadError::decoding;
  const boost::system::error_code encoding = PayloadError::encoding;
  EXPECT_NE(decoding, encoding);
  // Compares addresses, so the code must refer to the one category object that
  // payloadErrorCategory() returns.
  EXPECT_EQ(&decoding.category(), &payloadErrorCategory());
  EXPECT_FALSE(decoding.message().empty());
  EXPECT_FALSE(encoding.message().empty());
  // By Boost's default a code has failed when its value is not zero. An enumerator equal to 0
  // would then look like success to callers that test the code as a bool.
  EXPECT_TRUE(decoding.failed());
}

TEST(GetAccessToken, ReturnsTheConfiguredKey) {
  const std::string saved = rollbar_key;
  rollbar_key = "configured-key";
  Request r;
  // The client's own token must have no influence on the result, even when the request carries
  // one.
  r.header.add("X-Rollbar-Access-Token", "client-token");
  EXPECT_EQ(getAccessToken(r), "configured-key");
  // The check above is an EXPECT, which lets the test run on after a mismatch, so this line is
  // still reached and later tests see the old key.
  rollbar_key = saved;
  EXPECT_EQ(rollbar_endpoint, "https://api.rollbar.com/api/1/item/");
}

// Properties of every accepted body's output: it is accepted again, rewriting it again
// changes nothing, it is compact, its names are sorted and unique and it holds the token
// once.
void expectCanonical(const std::string& out, std::string_view token, const std::string& context) {
  const auto again = rewritePayload(out, token);
  // ASSERT returns from this helper alone. The calling test records the failure and goes on with
  // its next body.
  ASSERT_TRUE(again.has_value()) << context;
  EXPECT_EQ(*again, out) << context;
  ScannedObject<std::uint64_t> object;
  ASSERT_TRUE(scanTopLevelObject(out, object));
  EXPECT_EQ(object.written, out) << context;  // nothing left to drop or escape
  int tokens = 0;
  std::string previous;
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    std::string name;
    appendDecodedJsonString(name, object.rawName(i));
    if (i > 0) {
      // Strictly less covers order and uniqueness at once, since two equal names would fail.
      // std::string compares chars as unsigned bytes, the order that the output uses.
      EXPECT_LT(previous, name) << context;
    }
    tokens += name == "access_token";
    previous = std::move(name);
  }
  EXPECT_EQ(tokens, 1) << context;
}

// A file that cannot be opened gives an empty string and no error. rewritePayload refuses an empty
// body, so the mistake shows up as a refusal.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each line of expected.tsv names a file and its outcome, separated by white space. Any outcome
// other than the word accept means that the body must be refused.
TEST(RewritePayload, CorpusOutcomes) {
  const std::filesystem::path dir = ORVANE_BENCH_DATA;
  std::ifstream tsv(dir / "expected.tsv");
  ASSERT_TRUE(tsv) << "expected.tsv";
  std::string line;
  int checked = 0;
  while (std::getline(tsv, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, outcome;
    fields >> file >> outcome;
    if (!std::filesystem::exists(dir / file)) {
      EXPECT_EQ(file, "huge-custom.json") << "only the generated file may be missing";
      continue;
    }
    const std::string body = readFile(dir / file);
    // Our one documented difference: the body null is a decoding failure.
    const bool wantAccepted = outcome == "accept" && file != "probes/null-body.json";
    const auto r = rewritePayload(body, kKey);
    // Does not stop the loop, so one wrong outcome still leaves the rest of the list to be
    // checked.
    EXPECT_EQ(r.has_value(), wantAccepted) << file;
    if (!r) {
      EXPECT_EQ(r.error(), PayloadError::decoding) << file;
      continue;
    }
    expectCanonical(*r, kKey, file);
    if (file.starts_with("deep-")) continue;  // too deep for the recursive reference
    EXPECT_EQ(testing::referenceRewrite(body, kKey), *r) << file;
    ++checked;
  }
  // Counts accepted files that were also compared with the reference; refused and deep ones are
  // left out. The floor keeps the test from passing on an empty or misread list.
  EXPECT_GT(checked, 20);
}

TEST(RewritePayload, CorpusDetails) {
  const std::filesystem::path dir = ORVANE_BENCH_DATA;
  // The client's token, written access\u005ftoken among 100000 members, is replaced.
  const auto members = rewritePayload(readFile(dir / "members-100000.json"), kKey);
  ASSERT_TRUE(members.has_value());
  // The empty name is a prefix of every other name, so it sorts first, even ahead of control
  // bytes.
  EXPECT_TRUE(members->starts_with("{\"\":\"the empty name\","));
  // The commas on both sides show that the token stands between other members and not at either
  // end.
  EXPECT_NE(members->find(",\"access_token\":\"K3y\","), std::string::npos);
  // A top-level name with a Latin-1 byte is decoded with U+FFFD in its place.
  const auto invalid = rewritePayload(readFile(dir / "invalid-utf8.json"), kKey);
  ASSERT_TRUE(invalid.has_value());
  EXPECT_NE(invalid->find("\"extra_\xEF\xBF\xBD\":"), std::string::npos);
}

TEST(RewritePayload, AgreesWithReference) {
  // The fixed seed makes mt19937 give the same numbers in each run, so a failing body comes back
  // on the next run.
  std::mt19937 rng(2024);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string body = testing::randomJsonObject(rng);
    // Changes every third body, 6666 of the 20000, so that refusals are compared as well. The
    // other 13334 stay as generated and leave room above the floor of 10000 accepted bodies
    // checked at the end.
    if (i % 3 == 2) body = testing::mutateJson(rng, body);
    const auto want = testing::referenceRewrite(body, kKey);
    const auto got = rewritePayload(body, kKey);
    ASSERT_EQ(got.has_value(), want.has_value()) << body;
    if (!got) {
      ASSERT_EQ(got.error(), PayloadError::decoding);
      continue;
    }
    ASSERT_EQ(*got, *want) << body;
    ++accepted;
    if (i % 10 == 0) expectCanonical(*got, kKey, body);
  }
  EXPECT_GT(accepted, 10000);
}

TEST(RewritePayload, ManyMembersAgreeWithReference) {
  // Enough members for the radix sort, with shared prefixes and duplicates; small values
  // (written again from the body) and large ones with white space and escapes (copied
  // from the scanner's written form) in turn; the last rounds with enough members for
  // the radix sort's wide digits.
  std::mt19937 rng(99);
  const std::string large = "[ \"" + std::string(300, 'v') + " <&> \xE2\x80\xA8\" ,\r\n { \"k\" : null } ]";
  for (int round = 0; round < 23; ++round) {
    const bool many = round >= 20;
    std::string body = "{";
    const int n = many ? std::uniform_int_distribution<int>(16384, 40000)(rng)
                       : std::uniform_int_distribution<int>(200, 3000)(rng);
    for (int i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      static const char* pieces[] = {"a", "b", "\\u0000", "_", "\xC3\xA9", "\\u0061", "z"};
      std::string name;
      // Length 0 comes up about once in 13 names, so a body of 200 members has some 15 empty
      // names, of which the last must win.
      const int len = std::uniform_int_distribution<int>(0, 12)(rng);
      for (int k = 0; k < len; ++k) name += pieces[std::uniform_int_distribution<int>(0, 6)(rng)];
      // The index as value differs for each member, so keeping the wrong duplicate shows in the
      // output. The large value is used in the odd rounds below 20.
      body += "\"" + name + "\" : " + (round % 2 && !many ? large : std::to_string(i));
    }
    body += "}";
    const auto want = testing::referenceRewrite(body, kKey);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(rewritePayload(body, kKey).value(), *want) << round;
  }
}

}  // namespace
}  // namespace orvane
