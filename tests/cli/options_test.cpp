/*
 * Pins down the command line's contract through one small set of options: how readCommandLine
 * turns arguments into values, a help request or an error, and where it says each value was found.
 * The reading tests go through one helper and look at the outcome before anything that depends on
 * it. The last two tests cover the text shown to the user: the usage listing and the quoting of
 * strings, which the listing's defaults also show.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// The order is not alphabetical, so the usage test can tell sorting from mere copying. The key's
// default is empty, which the usage text shows by leaving out the default altogether.
const std::vector<OptionDefinition> kOptions{
    {"key", "", "the rollbar key"},
    {"endpoint", "https://api.rollbar.com/api/1/item/", "the rollbar endpoint"},
    {"listen", ":7005", "the listen endpoint"},
};

// The arguments start after the program's name: index 0 is already the first option.
CommandLine read(const std::vector<std::string_view>& args) {
  return readCommandLine(kOptions, args);
}

using Outcome = CommandLine::Outcome;

// An option without = takes the next argument whatever it looks like, so "-key", "-listen" sets
// the key to "-listen" and leaves listen at its default. Each row states all three values, so a
// default that changes by mistake fails as well.
TEST(ReadCommandLine, Values) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string key;
    std::string endpoint;
    std::string listen;
  } cases[] = {
      {"no arguments: defaults", {}, "", "https://api.rollbar.com/api/1/item/", ":7005"},
      {"separate value", {"-key", "abc"}, "abc", "https://api.rollbar.com/api/1/item/", ":7005"},
      {"two dashes mean the same", {"--key", "abc"}, "abc", "https://api.rollbar.com/api/1/item/", ":7005"},
      {"value after =",
       {"-listen=127.0.0.1:8080"},
       "",
       "https://api.rollbar.com/api/1/item/",
       "127.0.0.1:8080"},
      {"value runs to the end of the argument",
       {"-key=a=b"},
       "a=b",
       "https://api.rollbar.com/api/1/item/",
       ":7005"},
      {"empty value after =", {"-key=", "-endpoint="}, "", "", ":7005"},
      {"empty separate value", {"-endpoint", ""}, "", "", ":7005"},
      {"a value may begin with a dash",
       {"-key", "-listen"},
       "-listen",
       "https://api.rollbar.com/api/1/item/",
       ":7005"},
      {"a value may be --", {"-key", "--", "-listen", "x"}, "--", "https://api.rollbar.com/api/1/item/", "x"},
      {"the last value wins",
       {"-key", "a", "-key", "b"},
       "b",
       "https://api.rollbar.com/api/1/item/",
       ":7005"},
      {"all three",
       {"-endpoint", "http://127.0.0.1:9/x", "--listen=:0", "-key=k"},
       "k",
       "http://127.0.0.1:9/x",
       ":0"},
      // The first argument that is not an option ends reading; the rest stays unread,
      // even options and arguments that would fail.
      {"a word stops reading", {"extra", "-key", "abc"}, "", "https://api.rollbar.com/api/1/item/", ":7005"},
      {"-- stops reading", {"--", "-key", "abc"}, "", "https://api.rollbar.com/api/1/item/", ":7005"},
      {"a lone dash stops reading", {"-", "-key", "abc"}, "", "https://api.rollbar.com/api/1/item/", ":7005"},
      {"an empty argument stops reading",
       {"", "-key", "abc"},
       "",
       "https://api.rollbar.com/api/1/item/",
       ":7005"},
      {"nothing after the stop is judged",
       {"-key", "a", "x", "---bad", "-nope", "-h"},
       "a",
       "https://api.rollbar.com/api/1/item/",
       ":7005"},
  };
  for (const auto& c : cases) {
    CommandLine r = read(c.args);
    // The values mean something only after this outcome, so the first row that misses it ends the
    // test.
    ASSERT_EQ(r.outcome, Outcome::values) << c.name << ": " << r.error;
    EXPECT_EQ(r.values["key"], c.key) << c.name;
    EXPECT_EQ(r.values["endpoint"], c.endpoint) << c.name;
    EXPECT_EQ(r.values["listen"], c.listen) << c.name;
  }
}

// Arguments are judged from left to right and the first help request or error decides. A syntax
// error repeats the argument whole, but an unknown option or a missing value is reported by name,
// with one dash and without the value: "--Key=abc" gives "-Key". The name ends at the first =, so
// "-k=e=y" is reported as "-k", which also shows that names cannot be abbreviated.
TEST(ReadCommandLine, HelpAndErrors) {
  struct Case {
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, Outcome::help, ""},
      {{"-help"}, Outcome::help, ""},
      {{"--help"}, Outcome::help, ""},
      {{"--h"}, Outcome::help, ""},
      {{"-help=x"}, Outcome::help, ""},
      {{"-key", "abc", "-h"}, Outcome::help, ""},  // after valid options too
      {{"-h", "-nope"}, Outcome::help, ""},        // reading stops at the help request
      {{"-HELP"}, Outcome::error, "flag provided but not defined: -HELP"},
      {{"---key"}, Outcome::error, "bad flag syntax: ---key"},
      {{"---key=x"}, Outcome::error, "bad flag syntax: ---key=x"},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::error, "bad flag syntax: --=x"},
      {{"-key", "a", "---"}, Outcome::error, "bad flag syntax: ---"},
      {{"-Key", "abc"}, Outcome::error, "flag provided but not defined: -Key"},
      {{"--Key=abc"}, Outcome::error, "flag provided but not defined: -Key"},
      {{"-k=e=y"}, Outcome::error, "flag provided but not defined: -k"},
      {{"-key"}, Outcome::error, "flag needs an argument: -key"},
      {{"--listen"}, Outcome::error, "flag needs an argument: -listen"},
      {{"-key", "a", "-endpoint"}, Outcome::error, "flag needs an argument: -endpoint"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // These rows have no name, so a failure is identified by its arguments.
    for (auto a : c.args) shown += std::string(a) + " ";
    CommandLine r = read(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << shown;
    EXPECT_EQ(r.error, c.error) << shown;
  }
}

// A source gives the argument that holds the value and the offset where the value starts in it: 0
// for a separate argument, 6 for "--key=second" after two dashes, three letters and the =.
// Overridden values keep their entries. "stop" ends reading, so the last "-key", "x" adds none and
// four remain.
TEST(ReadCommandLine, SourcesLocateEveryValueRead) {
  std::vector<std::string_view> args{"-key",  "first", "--key=second", "-listen=:1",
                                     "-key=", "stop",  "-key",         "x"};
  CommandLine r = read(args);
  ASSERT_EQ(r.outcome, Outcome::values);
  // The loop below indexes four entries, so a different count must end the test here.
  ASSERT_EQ(r.sources.size(), 4u);
  struct Want {
    const char* name;
    std::size_t arg;
    std::size_t offset;
    const char* value;
  } want[] = {{"key", 1, 0, "first"}, {"key", 2, 6, "second"}, {"listen", 3, 8, ":1"}, {"key", 4, 5, ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.sources[i].name, want[i].name) << i;
    EXPECT_EQ(r.sources[i].arg, want[i].arg) << i;
    EXPECT_EQ(r.sources[i].offset, want[i].offset) << i;
    // For "-key=" the offset 5 equals the argument's length, which substr accepts and answers with
    // an empty view.
    EXPECT_EQ(args[r.sources[i].arg].substr(r.sources[i].offset), want[i].value) << i;
  }
}

TEST(UsageText, SortedWithQuotedDefaults) {
  EXPECT_EQ(usageText("./build/orvane", kOptions),
            "Usage of ./build/orvane:\n"
            "  -endpoint string\n"
            "    \tthe rollbar endpoint (default \"https://api.rollbar.com/api/1/item/\")\n"
            "  -key string\n"
            "    \tthe rollbar key\n"
            "  -listen string\n"
            "    \tthe listen endpoint (default \":7005\")\n");
  // Byte order, not alphabetical order: upper case before lower case.
  std::vector<OptionDefinition> mixed{{"b", "", "B"}, {"a", "", "A"}, {"Z", "", "Z"}};
  EXPECT_EQ(usageText("p", mixed),
            "Usage of p:\n  -Z string\n    \tZ\n  -a string\n    \tA\n  -b string\n    \tB\n");
}

TEST(QuoteText, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {":7005", R"(":7005")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},            // C1 control
      {"\xFF\xC3", R"("\xff\xc3")"},          // not UTF-8
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace orvane
