#include "http/header_map.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace orvane {

namespace {

// What isCanonical needs to know of a byte, in one lookup: indexed by the byte, plus 256
// where a word starts (the first byte, and each after a '-').
enum : std::uint8_t { kWrongCase = 1, kNotTchar = 2, kStartsWord = 4 };

constexpr std::array<std::uint8_t, 512> kNameByte = [] {
  std::array<std::uint8_t, 512> t{};
  for (int startsWord = 0; startsWord < 2; ++startsWord) {
    for (int c = 0; c < 256; ++c) {
      std::uint8_t k = 0;
      if (!isTchar(static_cast<unsigned char>(c))) k |= kNotTchar;
      // Canonical is upper case where a word starts, lower case inside one.
      if (startsWord ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) k |= kWrongCase;
      if (c == '-') k |= kStartsWord;
      t[startsWord * 256 + c] = k;
    }
  }
  return t;
}();

// Whether `name` is its own canonical form, so that it can be looked up as it stands,
// without building the canonical form first. Every insertion and every lookup that misses
// asks, mostly for names that are (the literals callers write): one table lookup per byte.
bool isCanonical(std::string_view name) {
  unsigned seen = 0;
  unsigned startsWord = 256;
  for (unsigned char c : name) {
    const unsigned k = kNameByte[startsWord + c];
    seen |= k;
    startsWord = (k & kStartsWord) << 6;  // 256 after a '-'
  }
  // A name with a byte outside tchar stays as it is.
  return (seen & kNotTchar) != 0 || (seen & kWrongCase) == 0;
}

// Where `name`, in any spelling, is held, or the end. The name as written first: a stored
// name is canonical, so an exact match is the field, and most lookups name a field that is
// there in its canonical spelling. Only a miss asks whether another spelling could match.
//
// A message holds a handful of fields, mostly of different lengths: a walk that compares
// lengths first settles most of them without comparing a byte, where the binary search
// compares bytes at every step.
template <class Fields>
auto exact(Fields& fields, std::string_view name) {
  constexpr std::size_t kWalkedFields = 16;
  if (fields.size() > kWalkedFields) return fields.find(name);
  auto it = fields.begin();
  for (; it != fields.end(); ++it) {
    const std::string& held = it->first;
    if (held.size() == name.size() && std::memcmp(held.data(), name.data(), name.size()) == 0) break;
  }
  return it;
}

template <class Fields>
auto locate(Fields& fields, std::string_view name) {
  auto it = exact(fields, name);
  if (it == fields.end() && !isCanonical(name)) it = exact(fields, canonicalHeaderName(name));
  return it;
}

}  // namespace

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
  marks_ |= mark(name);
  if (isCanonical(name)) {
    auto it = fields_.lower_bound(name);  // one search, for the lookup and the insertion
    if (it != fields_.end() && it->first == name) return it->second;
    // Made in its place: an element built aside and moved in costs a move of its name and
    // of its value list, and their destruction.
    return fields_.try_emplace(it, std::string(name))->second;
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
  if (!mayHold(name)) return;
  auto it = locate(fields_, name);
  if (it != fields_.end()) fields_.erase(it);
}

void HeaderMap::append(HeaderMap&& other) {
  if (fields_.empty()) {
    fields_.swap(other.fields_);
    std::swap(marks_, other.marks_);
    other.clear();
    return;
  }
  marks_ |= other.marks_;
  fields_.merge(other.fields_);  // what stays in `other` has a name this map holds
  for (auto& [name, values] : other.fields_) {
    Values& mine = fields_.find(name)->second;
    for (std::string& v : values) mine.push_back(std::move(v));
  }
  other.clear();
}

const HeaderMap::Values* HeaderMap::find(std::string_view name) const {
  if (!mayHold(name)) return nullptr;
  auto it = locate(fields_, name);
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const Values* values = find(name);
  return values == nullptr || values->empty() ? std::string_view{} : std::string_view{values->front()};
}

}  // namespace orvane
