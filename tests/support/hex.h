// Bytes written as hexadecimal pairs in a test, for protocol data that is clearer so than
// as escaped strings.
#pragma once

#include <string>
#include <string_view>

namespace orvane::test {

// "8286 84be" -> the four bytes 0x82 0x86 0x84 0xbe; blanks between the pairs are ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace orvane::test
