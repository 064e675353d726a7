// The byte and text rules that the server side and the outbound client share. HTTP's field
// names, schemes, hosts and coding names are case-insensitive in ASCII only (RFC 9110 5.1,
// 4.2.3; RFC 5234 2.3): the helpers fold 'A'..'Z' and leave every other byte, UTF-8
// included, as it is, whatever the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with ASCII letters in lower case; other bytes unchanged.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Whether `a` and `b` are equal but for the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// OWS = *( SP / HTAB ) (RFC 9110 5.6.3), taken off both ends.
constexpr std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a HEXDIG (either case), or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// field-vchar = VCHAR / obs-text, plus SP and HTAB inside a value (RFC 9110 5.5): every
// byte but the other controls, CR, LF and DEL among them.
constexpr bool isFieldValueByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

}  // namespace orvane
