// The AVX2 build of the scanner, chosen at run time on CPUs that have AVX2. Every
// header that the scanner needs is included before the target switch, so that only
// the scanner's own functions are compiled for AVX2.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <deque>

#include "json/object_scanner.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#define ORVANE_SCANNER_AVX2 1
#include "json/object_scanner_impl.h"

namespace orvane {

bool scanTopLevelObjectAvx2(std::string_view text, ScannedObject<std::uint32_t>& out, std::size_t spare) {
  return scanObject<Avx2, std::uint32_t>(text, out, spare);
}

bool scanTopLevelObjectAvx2(std::string_view text, ScannedObject<std::uint64_t>& out, std::size_t spare) {
  return scanObject<Avx2, std::uint64_t>(text, out, spare);
}

}  // namespace orvane

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
