/*
 * Checks parseByteSize against one table of texts: decimal digits, alone or with a single K, M or
 * G counting in powers of 1024, give a value, while zero, overflow and malformed text give
 * nullopt.
 */
#include "cli/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {
namespace {

// The G limit sits at 2^34: 17179869183 shifted left by 30 is 2^64 - 2^30 and fits, while
// 17179869184 gives exactly 2^64, which plain 64-bit arithmetic would wrap to 0.
TEST(ParseByteSize, DigitsWithAnOptionalBinarySuffix) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"plain bytes", "1073741824", std::uint64_t{1} << 30},
      {"one byte", "1", 1},
      {"kibibytes", "64K", 64 * 1024},
      {"mebibytes, lower case", "64m", std::uint64_t{64} << 20},
      {"gibibytes", "2G", std::uint64_t{2} << 30},
      {"leading zeros", "0016M", std::uint64_t{16} << 20},
      {"the largest count of G that fits", "17179869183G", std::uint64_t{17179869183} << 30},
      {"G that passes 64 bits", "17179869184G", std::nullopt},
      {"bytes that pass 64 bits", "18446744073709551616", std::nullopt},
      {"zero", "0", std::nullopt},
      {"zero with a suffix", "0K", std::nullopt},
      {"empty", "", std::nullopt},
      {"a suffix alone", "M", std::nullopt},
      {"unknown suffix", "12X", std::nullopt},
      {"two suffixes", "1KM", std::nullopt},
      {"a unit after the suffix", "1GB", std::nullopt},
      {"a sign", "-5", std::nullopt},
      {"a plus sign", "+5", std::nullopt},
      {"a fraction", "1.5G", std::nullopt},
      {"blanks", " 64M", std::nullopt},
      {"a blank before the suffix", "64 M", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseByteSize(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvane
