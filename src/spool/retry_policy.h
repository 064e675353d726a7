// When the spool tries again: the backoff while delivery fails, and the rate-limit window
// the service announces with a 429. Pure: values in, durations out.
#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace orvane {

inline constexpr std::chrono::milliseconds kBackoffFirst{1000};
inline constexpr std::chrono::milliseconds kBackoffLast{60000};
// A window field that names more than this is not believed beyond it: a bad value must not
// stop delivery for a day.
inline constexpr std::chrono::milliseconds kWindowLimit{3600 * 1000};

// The most the wait after the `failures`-th failure in a row (from 1) may be: 1 s doubling
// to at most 60 s.
std::chrono::milliseconds backoffCeiling(unsigned failures);

// Full jitter: a draw `unit` from [0, 1) spread over [0, ceiling].
std::chrono::milliseconds backoffDelay(unsigned failures, double unit);

// How long nothing is sent after a 429: X-Rate-Limit-Remaining-Seconds (seconds left in the
// service's window) when it is a number, else Retry-After (delta-seconds or an HTTP date,
// against `now`), else `fallback`. At least 1 s (a window that is just ending still ends in
// a moment), at most kWindowLimit.
std::chrono::milliseconds rateLimitWindow(std::string_view remainingSeconds, std::string_view retryAfter,
                                          std::time_t now, std::chrono::milliseconds fallback);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch; -1 when the
// text is none.
std::time_t parseHttpDate(std::string_view text);

}  // namespace orvane
