// Sniffing reads signatures at offsets computed from the data (box sizes, frame sizes,
// EBML lengths): every input must be judged without reading past its end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = orvane::sniffContentType(in);
  if (type.empty()) __builtin_trap();
  // Only the first bytes count.
  if (size > orvane::kSniffLength && orvane::sniffContentType(in.substr(0, orvane::kSniffLength)) != type)
    __builtin_trap();
  return 0;
}
