/*
 * Works out how long to wait before sending again, from a count of failures or from the texts of a
 * rate-limit answer. The backoff half doubles a ceiling and scales it by a caller's random draw.
 * The window half tries its sources in order of preference, and every result passes through a
 * clamp, so neither a missing nor an absurd value gives a wait outside the limits. No clock or
 * random source is read here: both come in as arguments.
 */
#include "spool/retry_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "http/ascii.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;

// delta-seconds = 1*DIGIT (RFC 9110 1.2); a value too large for 64 bits is as good as the
// limit.
std::optional<std::uint64_t> parseSeconds(std::string_view text) {
  text = trimOws(text);
  // Signs, fractions and empty text are refused here, which lets rateLimitWindow move on to its
  // next source.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

milliseconds bounded(std::uint64_t seconds) {
  // Clamps in seconds, before the multiplication, so that even UINT64_MAX cannot overflow: 0 gives
  // 1000 ms, 7200 gives 3600000 ms.
  const std::uint64_t limit = static_cast<std::uint64_t>(kWindowLimit.count()) / 1000;
  return milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(seconds, 1, limit)) * 1000);
}

bool digits(std::string_view s, int& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = 0;
  // Has no overflow check: the callers pass two or four characters.
  for (char c : s) out = out * 10 + (c - '0');
  return true;
}

}  // namespace

milliseconds backoffCeiling(unsigned failures) {
  if (failures <= 1) return kBackoffFirst;
  // 2^6 s is already past the last step.
  const unsigned doublings = std::min(failures - 1, 6u);
  // 4 failures: 3 doublings, 8 s. 7 failures: 6 doublings, 64 s, cut to 60 s.
  return std::min(kBackoffLast, kBackoffFirst * (1 << doublings));
}

milliseconds backoffDelay(unsigned failures, double unit) {
  // Keeps a draw outside the range from giving a negative wait or one above the ceiling. With 4
  // failures and 0.25 the wait is 2000 ms.
  unit = std::clamp(unit, 0.0, 1.0);
  return milliseconds(
      static_cast<std::int64_t>(static_cast<double>(backoffCeiling(failures).count()) * unit));
}

std::time_t parseHttpDate(std::string_view t) {
  // IMF-fixdate = day-name "," SP date1 SP time-of-day SP GMT   (RFC 9110 5.6.7)
  //               date1 = day SP month SP year; time-of-day = hour ":" minute ":" second
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  t = trimOws(t);
  // The length and the separators are checked first, so each substr below has a fixed place inside
  // the text.
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t[25] != ' ' || t.substr(26) != "GMT") {
    return -1;
  }
  if (std::find(kDays.begin(), kDays.end(), t.substr(0, 3)) == kDays.end()) return -1;
  auto month = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  if (month == kMonths.end()) return -1;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!digits(t.substr(5, 2), day) || !digits(t.substr(12, 4), year) || !digits(t.substr(17, 2), hour) ||
      !digits(t.substr(20, 2), minute) || !digits(t.substr(23, 2), second)) {
    return -1;
  }
  // Second 60 admits a leap second. Years before 1970 are refused, which keeps every valid result
  // at 0 or more and -1 free to mean failure.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) return -1;
  // Days from the civil date (Howard Hinnant's algorithm), so that no time zone is involved.
  const int m = static_cast<int>(month - kMonths.begin()) + 1;
  // Years are counted from March, so that a leap day falls at the end: January and February belong
  // to the year before. For 1 January 1970, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 = 0.
  const int y = year - (m <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

milliseconds rateLimitWindow(std::string_view remainingSeconds, std::string_view retryAfter, std::time_t now,
                             milliseconds fallback) {
  // A "0" is a number as well: it gives 1 s, and Retry-After is not looked at.
  if (auto s = parseSeconds(remainingSeconds)) return bounded(*s);
  if (auto s = parseSeconds(retryAfter)) return bounded(*s);
  if (std::time_t at = parseHttpDate(retryAfter); at >= 0) {
    // A date already past must not be subtracted, as the unsigned result would be huge; it counts
    // as 0 and becomes 1 s.
    return bounded(at > now ? static_cast<std::uint64_t>(at - now) : 0);
  }
  return std::clamp(fallback, milliseconds(1000), kWindowLimit);
}

}  // namespace orvane
