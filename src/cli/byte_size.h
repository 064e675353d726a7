// Sizes in bytes as an administrator writes them in the environment: "1073741824",
// "512M", "1G".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

// Decimal digits with an optional K, M or G (either case) for 2^10, 2^20 or 2^30 bytes.
// Nothing else is accepted: no sign, no blanks, no fraction. Zero and values beyond
// 64 bits are no size; std::nullopt for every text that is not one.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

}  // namespace orvane
