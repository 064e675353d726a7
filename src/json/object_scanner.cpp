/*
 * Chooses the vector code for a scan at run time: the AVX2 build when the CPU has it and the
 * caller did not insist on SSE2, else the SSE2 instantiation.
 */
#include "json/object_scanner.h"

#include "json/object_scanner_impl.h"

namespace orvane {

// Defined in object_scanner_avx2.cpp.
bool scanTopLevelObjectAvx2(std::string_view text, ScannedObject<std::uint32_t>& out, std::size_t spare);
bool scanTopLevelObjectAvx2(std::string_view text, ScannedObject<std::uint64_t>& out, std::size_t spare);

namespace {

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

template <class Off>
bool scanTopLevelObject(std::string_view text, ScannedObject<Off>& out, std::size_t spare, SimdLevel simd) {
  if (simd != SimdLevel::sse2 && cpuHasAvx2()) return scanTopLevelObjectAvx2(text, out, spare);
  return scanObject<Sse2, Off>(text, out, spare);
}

// The header declares these two instantiations extern, so callers link against the ones emitted
// here.
template bool scanTopLevelObject(std::string_view, ScannedObject<std::uint32_t>&, std::size_t, SimdLevel);
template bool scanTopLevelObject(std::string_view, ScannedObject<std::uint64_t>&, std::size_t, SimdLevel);

}  // namespace orvane
