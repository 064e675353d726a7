#include "json/object_scanner.h"

#include "json/object_scanner_impl.h"

namespace orvane {

// Defined in object_scanner_avx2.cpp.
bool scanTopLevelObjectAvx2(std::string_view text, ScannedObject<std::uint32_t>& out, std::size_t spare,
                            std::size_t stopWritingBelow);
bool scanTopLevelObjectAvx2(std::string_view text, ScannedObject<std::uint64_t>& out, std::size_t spare,
                            std::size_t stopWritingBelow);

namespace {

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

template <class Off>
bool scanTopLevelObject(std::string_view text, ScannedObject<Off>& out, std::size_t spare, SimdLevel simd,
                        std::size_t stopWritingBelow) {
  if (simd != SimdLevel::sse2 && cpuHasAvx2())
    return scanTopLevelObjectAvx2(text, out, spare, stopWritingBelow);
  return scanObject<Sse2, Off>(text, out, spare, stopWritingBelow);
}

template bool scanTopLevelObject(std::string_view, ScannedObject<std::uint32_t>&, std::size_t, SimdLevel,
                                 std::size_t);
template bool scanTopLevelObject(std::string_view, ScannedObject<std::uint64_t>&, std::size_t, SimdLevel,
                                 std::size_t);

}  // namespace orvane
