#include "http/header_map.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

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

// Writes the canonical form of the tchar name `name` to `out` (name.size() bytes), in one
// pass; false, with `out` unspecified, when a byte is no tchar.
bool canonicalize(std::string_view name, char* out) {
  unsigned startsWord = 256;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const unsigned k = kNameByte[startsWord + c];
    if ((k & kNotTchar) != 0) return false;
    // A letter in the wrong case for its place differs from the right one by 0x20 alone.
    out[i] = static_cast<char>((k & kWrongCase) != 0 ? c ^ 0x20u : c);
    startsWord = (k & kStartsWord) << 6;
  }
  return true;
}

// The canonical form of a name in another spelling, made where it is looked up or filed:
// on the stack for names up to 64 bytes, on the heap for the rare longer one. A name with a
// byte outside tchar stays as it is.
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) : view_(name) {
    if (name.size() <= sizeof stack_) {
      if (canonicalize(name, stack_)) view_ = std::string_view(stack_, name.size());
    } else {
      heap_.resize(name.size());
      if (canonicalize(name, heap_.data())) view_ = heap_;
    }
  }
  CanonicalName(const CanonicalName&) = delete;
  CanonicalName& operator=(const CanonicalName&) = delete;
  std::string_view view() const { return view_; }

 private:
  char stack_[64];
  std::string heap_;
  std::string_view view_;
};

template <class Fields>
auto locate(Fields& fields, std::string_view name) {
  auto it = exact(fields, name);
  if (it == fields.end() && !isCanonical(name)) it = exact(fields, CanonicalName(name).view());
  return it;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name.size(), '\0');
  if (!canonicalize(name, out.data())) out.assign(name);
  return out;
}

HeaderMap::Values& HeaderMap::slot(std::string_view name) {
  // Room for the usual message at the first field, instead of growing one by one.
  if (fields_.capacity() == 0) fields_.reserve(8);
  marks_ |= mark(name);
  // A name in another spelling ("content-type", as HTTP/2 writes every name) is filed
  // under its canonical form.
  std::optional<CanonicalName> canonical;
  if (!isCanonical(name)) name = canonical.emplace(name).view();
  auto it = fields_.lower_bound(name);  // one search, for the lookup and the insertion
  if (it != fields_.end() && it->first == name) return it->second;
  // Made in its place: an element built aside and moved in costs a move of its name and
  // of its value list, and their destruction.
  return fields_.try_emplace(it, std::string(name))->second;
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
