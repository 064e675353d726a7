#include "http/header_map.h"

#include <gtest/gtest.h>

#include "http/status_text.h"

namespace orvane {
namespace {

TEST(CanonicalHeaderName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-rollbar-access-token", "X-Rollbar-Access-Token"},
      {"1abc", "1abc"},                 // digit first: unchanged, next letter lower
      {"1ABC", "1abc"},
      {"-a", "-A"},                     // a letter after a hyphen is upper case
      {"a--b", "A--B"},
      {"_x-y", "_x-Y"},
      {"bad name", "bad name"},         // any non-tchar byte leaves the name alone
      {"Bad:Name", "Bad:Name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.want) << c.in;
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

TEST(StatusText, PhrasesAndUnknownCodes) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
  EXPECT_EQ(statusText(306), "");
  EXPECT_EQ(statusLineReason(299), "status code 299");
  EXPECT_EQ(statusLineReason(418), "I'm a teapot");
}

}  // namespace
}  // namespace orvane
