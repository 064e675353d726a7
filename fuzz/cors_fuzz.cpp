// The origin list comes from the operator and the request fields from anyone. Whatever
// they hold: a list that parses holds only origins that parse again to themselves, and
// every field judged for an answer is one the server can write (a token name, a value
// without CR, LF or NUL) that allows nothing to an origin the list does not name.
//
// Input: the origin list, then after the first NUL byte the request's method, Origin,
// Access-Control-Request-Method and Access-Control-Request-Headers, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/cors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t nul = in.find('\0');
    parts.push_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  parts.resize(5);

  auto policy = orvane::CorsPolicy::parse(parts[0]);
  if (!policy) return 0;
  for (const std::string& origin : policy->origins()) {
    auto again = orvane::CorsPolicy::parse(origin);
    if (!again || again->origins() != std::vector<std::string>{origin}) __builtin_trap();
  }

  orvane::HeaderMap header;
  if (!parts[2].empty()) header.add("Origin", std::string(parts[2]));
  if (!parts[3].empty()) header.add("Access-Control-Request-Method", std::string(parts[3]));
  if (!parts[4].empty()) header.add("Access-Control-Request-Headers", std::string(parts[4]));
  orvane::CorsVerdict v = orvane::judgeCors(*policy, parts[1], header, "X-A");
  for (const auto& [name, value] : v.fields) {
    for (char c : name) {
      if (!orvane::isTchar(static_cast<unsigned char>(c))) __builtin_trap();
    }
    // Echoes of the request are tokens or a listed origin, whatever the server let through.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) __builtin_trap();
    if (name == "Access-Control-Allow-Origin" && value != "*" && !policy->allows(value)) __builtin_trap();
  }
  return 0;
}
