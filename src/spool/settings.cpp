/*
 * Derives a segment size from the spool's byte bound and reads an age such as "90s" into seconds,
 * with no shared state.
 */
#include "spool/settings.h"

#include <algorithm>
#include <charconv>

namespace orvane {

std::uint64_t segmentBytesFor(std::uint64_t maxBytes) {
  return std::clamp<std::uint64_t>(maxBytes / 16, 4096, 64 * 1024 * 1024);
}

std::optional<std::chrono::seconds> parseSpoolAge(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  constexpr std::uint64_t kCentury = 100ull * 366 * 86400;
  // Dividing the limit instead of multiplying the value keeps the check free of overflow. For days
  // it is 3162240000 / 86400 = 36600: "36600d" passes, "36601d" does not.
  if (value > kCentury / unit) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(value * unit));
}

}  // namespace orvane
