#include "http/header_map.h"

#include <array>
#include <cstdint>

namespace orvane {

namespace {

// What isCanonical needs to know of a byte, in one lookup.
enum : std::uint8_t { kLowerLetter = 1, kUpperLetter = 2, kNotTchar = 4, kDash = 8 };

constexpr std::array<std::uint8_t, 256> kNameByte = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!isTchar(static_cast<unsigned char>(c))) t[c] = kNotTchar;
    if (c >= 'a' && c <= 'z') t[c] = kLowerLetter;
    if (c >= 'A' && c <= 'Z') t[c] = kUpperLetter;
    if (c == '-') t[c] = kDash;
  }
  return t;
}();

// Whether `name` is its own canonical form, so that it can be looked up as it stands,
// without building the canonical form first. Every lookup asks, mostly for names that
// are (the literals callers write), so the whole name is read without a branch per byte.
bool isCanonical(std::string_view name) {
  std::uint8_t wrongCase = 0;
  std::uint8_t notTchar = 0;
  std::uint8_t startsWord = 1;  // the first byte, and each after a '-', is upper case
  for (unsigned char c : name) {
    const std::uint8_t k = kNameByte[c];
    // A lower-case letter where a word starts, or an upper-case one inside a word.
    wrongCase |= k & (startsWord ? kLowerLetter : kUpperLetter);
    notTchar |= k & kNotTchar;
    startsWord = (k & kDash) != 0;
  }
  return notTchar != 0 || wrongCase == 0;  // a name with a byte outside tchar stays as it is
}

}  // namespace

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string canonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTchar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

HeaderMap::Values& HeaderMap::slot(std::string_view name) {
  // Room for the usual message at the first field, instead of growing one by one.
  if (fields_.capacity() == 0) fields_.reserve(8);
  if (isCanonical(name)) {
    auto it = fields_.find(name);
    if (it != fields_.end()) return it->second;
    return fields_.emplace(std::string(name), Values{}).first->second;
  }
  return fields_[canonicalHeaderName(name)];
}

void HeaderMap::add(std::string_view name, std::string value) {
  slot(name).push_back(std::move(value));
}

void HeaderMap::set(std::string_view name, std::string value) {
  Values& values = slot(name);
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::erase(std::string_view name) {
  if (fields_.empty()) return;
  auto it = isCanonical(name) ? fields_.find(name) : fields_.find(canonicalHeaderName(name));
  if (it != fields_.end()) fields_.erase(it);
}

void HeaderMap::append(HeaderMap&& other) {
  if (fields_.empty()) {
    fields_.swap(other.fields_);
    return;
  }
  fields_.merge(other.fields_);  // what stays in `other` has a name this map holds
  for (auto& [name, values] : other.fields_) {
    Values& mine = fields_.find(name)->second;
    for (std::string& v : values) mine.push_back(std::move(v));
  }
  other.fields_.clear();
}

const HeaderMap::Values* HeaderMap::find(std::string_view name) const {
  if (fields_.empty()) return nullptr;
  auto it = isCanonical(name) ? fields_.find(name) : fields_.find(canonicalHeaderName(name));
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const Values* values = find(name);
  return values == nullptr || values->empty() ? std::string_view{} : std::string_view{values->front()};
}

}  // namespace orvane
