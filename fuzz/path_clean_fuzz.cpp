// The router redirects any path that cleaning changes, so a cleaned path must be a fixed
// point (or a client would be redirected forever) and must keep its form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/path_clean.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string clean = orvane::cleanPath(in);
  if (clean.empty() || clean.front() != '/') __builtin_trap();
  if (clean.find("//") != std::string::npos) __builtin_trap();
  if (clean.find("/./") != std::string::npos || clean.find("/../") != std::string::npos) __builtin_trap();
  if (orvane::cleanPath(clean) != clean) __builtin_trap();
  return 0;
}
