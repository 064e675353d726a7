// The backoff and the rate-limit window, from the fields of a 429.
#include "spool/retry_policy.h"

#include <gtest/gtest.h>

#include "spool/settings.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;

// The ceiling is one second doubled for each failure after the first, cut at a minute: 6 failures
// give 1000 * 2^5 = 32000 ms, and 7 would give 64000, so 60000. Zero failures count as one. The
// rows for 40 and ~0u make sure that a large count neither overflows nor shifts the delay back
// down.
TEST(Backoff, DoublesFromOneSecondToAMinuteWithFullJitter) {
  struct Case {
    unsigned failures;
    milliseconds ceiling;
  } cases[] = {{0, milliseconds(1000)},   {1, milliseconds(1000)},   {2, milliseconds(2000)},
               {3, milliseconds(4000)},   {6, milliseconds(32000)},  {7, milliseconds(60000)},
               {40, milliseconds(60000)}, {~0u, milliseconds(60000)}};
  for (const auto& c : cases) {
    EXPECT_EQ(backoffCeiling(c.failures), c.ceiling) << c.failures;
    // The random fraction is passed in, which makes the jitter testable: the delay is that share
    // of the ceiling, from zero up, so 0.5 after 6 failures is 16000 ms.
    EXPECT_EQ(backoffDelay(c.failures, 0.0), milliseconds(0)) << c.failures;
    EXPECT_EQ(backoffDelay(c.failures, 0.5), c.ceiling / 2) << c.failures;
    // Only an upper limit is checked, since the result in whole milliseconds depends on rounding.
    EXPECT_LE(backoffDelay(c.failures, 0.999999), c.ceiling) << c.failures;
  }
}

// The remaining seconds are tried first, then Retry-After as a number or a date, then the
// fallback; a field that cannot be read passes the turn on. What is read is held between one
// second and one hour, so even a number too large for 64 bits gives 3600000 ms and not the
// fallback.
TEST(RateLimitWindow, FromTheServiceFieldsInTurn) {
  // Fixed so that Retry-After dates can be worked out: 08:50:07 is 30 s after this, and 08:00:00
  // has passed, which gives the minimum of one second.
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // No other row expects 5000 ms, so this value can only come from the fallback.
  const milliseconds fallback(5000);
  struct Case {
    const char* name;
    const char* remaining;
    const char* retryAfter;
    milliseconds want;
  } cases[] = {
      {"remaining seconds", "30", "", milliseconds(30000)},
      {"remaining seconds win over Retry-After", "30", "120", milliseconds(30000)},
      {"remaining seconds with blanks", " 12 ", "", milliseconds(12000)},
      {"a window just ending lasts a second", "0", "", milliseconds(1000)},
      {"Retry-After seconds", "", "120", milliseconds(120000)},
      {"Retry-After as a date", "", "Sun, 06 Nov 1994 08:50:07 GMT", milliseconds(30000)},
      {"Retry-After in the past", "", "Sun, 06 Nov 1994 08:00:00 GMT", milliseconds(1000)},
      {"remaining seconds not a number", "soon", "7", milliseconds(7000)},
      {"nothing usable", "-1", "tomorrow", fallback},
      {"none at all", "", "", fallback},
      {"a day is believed for an hour", "86400", "", milliseconds(3600000)},
      {"beyond 64 bits", "99999999999999999999999", "", milliseconds(3600000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rateLimitWindow(c.remaining, c.retryAfter, now, fallback), c.want) << c.name;
}

// Failure is -1, not 0, because 0 is a valid time, the epoch itself; a caller must compare with
// -1.
TEST(HttpDate, ImfFixdateOnly) {
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  // A leap day, one second before March, checks both the day count and the upper end of the time
  // fields.
  EXPECT_EQ(parseHttpDate("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), -1);  // obsolete forms are not read
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 UTC"), -1);
  EXPECT_EQ(parseHttpDate("Sun, 06 Xyz 1994 08:49:37 GMT"), -1);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 25:49:37 GMT"), -1);
}

// Digits followed by exactly one lower-case unit, with nothing around them. Zero is refused, as
// are ages that are too large, whether in days or beyond 64 bits.
TEST(SpoolAge, NumberAndUnit) {
  using std::chrono::seconds;
  struct Case {
    const char* text;
    std::optional<seconds> want;
  } cases[] = {
      {"90s", seconds(90)},    {"30m", seconds(1800)},   {"24h", seconds(86400)},
      {"7d", seconds(604800)}, {"007s", seconds(7)},     {"0h", std::nullopt},
      {"24", std::nullopt},    {"h", std::nullopt},      {"1.5h", std::nullopt},
      {"-1d", std::nullopt},   {"24H", std::nullopt},    {" 24h", std::nullopt},
      {"1w", std::nullopt},    {"36601d", std::nullopt}, {"99999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSpoolAge(c.text), c.want) << c.text;
}

// The first two sizes are a sixteenth of the bound: 1 GiB gives 64 MiB and 16 MiB gives 1 MiB.
TEST(SpoolSegments, SizeFollowsTheBound) {
  EXPECT_EQ(segmentBytesFor(std::uint64_t{1} << 30), 64u * 1024 * 1024);
  EXPECT_EQ(segmentBytesFor(16u * 1024 * 1024), 1024u * 1024);
  // A sixteenth of 1000 would be 62 bytes; the floor of 4096 holds even though it is above the
  // bound itself.
  EXPECT_EQ(segmentBytesFor(1000), 4096u);
}

}  // namespace
}  // namespace orvane
