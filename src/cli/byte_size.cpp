/*
 * Turns a decimal size with an optional binary suffix into bytes, holding the suffix as a shift
 * count.
 */
#include "cli/byte_size.h"

#include <charconv>

namespace orvane {

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k': shift = 10; break;
      case 'M':
      case 'm': shift = 20; break;
      case 'G':
      case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Tested before shifting, since the shift would silently drop high bits: with G, 17179869183
  // (2^34 - 1) passes and 17179869184 is refused.
  if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

}  // namespace orvane
