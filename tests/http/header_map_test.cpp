#include "http/header_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "http/ascii.h"
#include "http/status_text.h"

namespace orvane {
namespace {

struct CanonicalCase {
  const char* in;
  const char* want;
};

const CanonicalCase kCanonicalCases[] = {
    {"content-type", "Content-Type"},
    {"CONTENT-LENGTH", "Content-Length"},
    {"x-rollbar-access-token", "X-Rollbar-Access-Token"},
    {"1abc", "1abc"},  // digit first: unchanged, next letter lower
    {"1ABC", "1abc"},
    {"-a", "-A"},  // a letter after a hyphen is upper case
    {"a--b", "A--B"},
    {"_x-y", "_x-Y"},
    // Past 64 bytes a name is put in canonical form on the heap rather than on the stack.
    {"x-a-name-of-more-than-sixty-four-bytes-which-few-messages-ever-carry-at-all",
     "X-A-Name-Of-More-Than-Sixty-Four-Bytes-Which-Few-Messages-Ever-Carry-At-All"},
    {"bad name", "bad name"},  // any non-tchar byte leaves the name alone
    {"Bad:Name", "Bad:Name"},
    {"", ""},
};

TEST(CanonicalHeaderName, Table) {
  for (const auto& c : kCanonicalCases) EXPECT_EQ(canonicalHeaderName(c.in), c.want) << c.in;
}

// A lookup takes a name that is already canonical as it stands and canonicalises any
// other: each spelling finds the field added under the other.
TEST(HeaderMap, EverySpellingOfANameFindsItsField) {
  for (const auto& c : kCanonicalCases) {
    HeaderMap added;
    added.add(c.in, "v");
    EXPECT_EQ(added.first(c.want), "v") << c.in;
    HeaderMap canonical;
    canonical.add(c.want, "v");
    EXPECT_EQ(canonical.first(c.in), "v") << c.in;
  }
  HeaderMap h;
  h.add("Bad name", "v");  // kept as written: only that spelling finds it
  EXPECT_EQ(h.first("bad name"), "");
  EXPECT_EQ(h.first("Bad name"), "v");
}

TEST(HeaderMap, AddKeepsOrderSetReplaces) {
  HeaderMap h;
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.add("b", "3");
  ASSERT_NE(h.find("x-a"), nullptr);
  EXPECT_EQ(*h.find("x-a"), (HeaderMap::Values{"1", "2"}));
  h.set("x-A", "9");
  EXPECT_EQ(*h.find("X-A"), (HeaderMap::Values{"9"}));
  EXPECT_EQ(h.begin()->first, "B");  // ordered by canonical name
  h.erase("b");
  EXPECT_FALSE(h.has("B"));
  EXPECT_EQ(h.first("missing"), "");
}

// Lookups of absent names are answered without a search: each name held, in any
// spelling, must still be found among many absent ones, also after erasures and appends.
TEST(HeaderMap, HeldAndAbsentNamesAmongManyAreToldApart) {
  const std::vector<std::string> names = {"Host",
                                          "Content-Type",
                                          "Content-Length",
                                          "Transfer-Encoding",
                                          "Connection",
                                          "Keep-Alive",
                                          "TE",
                                          "Trailer",
                                          "Upgrade",
                                          "Expect",
                                          "Proxy-Connection",
                                          "Proxy-Authorization",
                                          "Authorization",
                                          "X-Rollbar-Access-Token",
                                          "User-Agent",
                                          "Accept",
                                          "Accept-Encoding",
                                          "Cookie",
                                          "Cookie2",
                                          "Date",
                                          "Server",
                                          "Vary",
                                          "Origin",
                                          "Content-Encoding",
                                          "Location",
                                          "Set-Cookie",
                                          "X-Rate-Limit-Remaining",
                                          "Access-Control-Allow-Origin",
                                          "A",
                                          "Ab",
                                          "X-Y"};
  auto spellings = [](const std::string& name) {
    std::string upper = name, lower = asciiLower(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::vector<std::string>{name, lower, upper};
  };
  // Every third name, and every name: a small map and one past the size it searches by walking.
  for (std::size_t stride : {3, 1}) {
    HeaderMap h;
    std::set<std::string> held;
    for (std::size_t i = 0; i < names.size(); i += stride) {
      h.add(asciiLower(names[i]), "v");
      held.insert(names[i]);
    }
    h.erase("HOST");
    held.erase("Host");
    HeaderMap more;
    more.add("vary", "Origin");
    held.insert("Vary");
    h.append(std::move(more));
    h.eraseIf([](std::string_view name) { return name == "Upgrade"; });
    held.erase("Upgrade");
    for (const auto& name : names) {
      for (const auto& spelling : spellings(name)) {
        EXPECT_EQ(h.has(spelling), held.count(name) == 1) << spelling << " stride " << stride;
        if (held.count(name) == 1) {
          EXPECT_EQ(h.first(spelling), "v") << spelling;
        }
      }
    }
    // A cleared map, and one whose fields went to another, start again from nothing.
    more.add("TE", "trailers");
    EXPECT_TRUE(more.has("te"));
    EXPECT_FALSE(more.has("Vary"));
    h.clear();
    for (const auto& name : names) EXPECT_FALSE(h.has(name)) << name;
  }
}

// Into an empty map and into one that shares a name: the shared name's values keep this
// map's first, the other map's after, and the other map ends empty either way.
TEST(HeaderMap, AppendMovesFieldsAfterOwnValues) {
  HeaderMap from;
  from.add("Set-Cookie", "a=1");
  from.add("set-cookie", "b=2");
  from.add("Content-Type", "application/json");
  HeaderMap into;
  into.append(std::move(from));
  EXPECT_TRUE(from.empty());
  EXPECT_EQ(*into.find("Set-Cookie"), (HeaderMap::Values{"a=1", "b=2"}));

  HeaderMap more;
  more.add("Set-Cookie", "c=3");
  more.add("Vary", "Origin");
  HeaderMap mine;
  mine.add("Set-Cookie", "own");
  mine.add("Connection", "close");
  mine.append(std::move(more));
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(*mine.find("Set-Cookie"), (HeaderMap::Values{"own", "c=3"}));
  EXPECT_EQ(mine.first("Vary"), "Origin");
  EXPECT_EQ(mine.first("Connection"), "close");
  EXPECT_EQ(mine.size(), 3u);
}

// CR, LF and NUL anywhere make a value unsafe; every other byte, the controls beside them
// included, leaves it as it is.
TEST(FieldValue, OnlyLineBreaksAndNulAreUnsafe) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view value;
    bool safe;
  } cases[] = {
      {"", true},      {"gzip, br", true}, {"a\tb", true},  {"\x0b\x0c\x0e\x1f\x7f\xff", true},
      {"\rx", false},  {"x\ny", false},    {"xy\r", false}, {"a\0b"sv, false},
      {"\0"sv, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSafeFieldValue(c.value), c.safe) << testing::PrintToString(std::string(c.value));
  EXPECT_TRUE(isToken("X-Rollbar-Access-Token"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("Bad name"));
}

TEST(StatusText, PhrasesAndUnknownCodes) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
  EXPECT_EQ(statusText(306), "");
  EXPECT_EQ(statusLineReason(299), "status code 299");
  EXPECT_EQ(statusLineReason(418), "I'm a teapot");
}

}  // namespace
}  // namespace orvane
