// A map from header field name to the ordered list of its values, with names held in
// canonical form, as both the server side and the outbound client use it.
#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The canonical form of a field name: for a name made only of RFC 9110 tchar bytes,
// the first character and each one directly after a hyphen upper case, every other
// letter lower case ("content-type" -> "Content-Type", "x-1a" -> "X-1a"). A name that
// holds any other byte is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// RFC 9110 5.6.2: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//                         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
namespace detail {
constexpr std::array<bool, 256> makeTcharTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}
inline constexpr std::array<bool, 256> kTchar = makeTcharTable();
}  // namespace detail

constexpr bool isTchar(unsigned char c) {
  return detail::kTchar[c];
}

// A field name: one or more tchar.
constexpr bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTchar(c)) return false;
  }
  return true;
}

// Whether a field value can be written as it is: no CR, LF or NUL, which would end the
// field early or be refused (RFC 9110 5.5). One comparison per byte for the usual byte.
constexpr bool isSafeFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c <= '\r' && (c == '\r' || c == '\n' || c == '\0')) return false;
  }
  return true;
}

class HeaderMap {
 public:
  // Most fields have one value, held in place.
  using Values = boost::container::small_vector<std::string, 1>;
  // Ordered by name (bytes compared as unsigned), so iteration gives the order in
  // which fields are written. Held in one array: a message has a handful of fields, and
  // a node apiece made every field an allocation. Adding or erasing a field moves the
  // others, so what find() returned is good only until the map changes.
  using Map = boost::container::flat_map<std::string, Values, std::less<>>;

  // Appends a value under the canonical form of `name`.
  void add(std::string_view name, std::string value);
  // Replaces every value of `name` by `value`.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  // Moves every field of `other` here, its values after this map's own values of the same
  // name; `other` ends empty.
  void append(HeaderMap&& other);
  // Drops every field whose canonical name satisfies `pred`.
  template <typename Pred>
  void eraseIf(Pred pred) {  // the names' marks stay: a mark may stand for a name that is gone
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(),
                       [&](const Map::value_type& field) { return pred(std::string_view(field.first)); }),
        fields_.end());
  }

  // The values of `name` (any spelling), or nullptr when absent.
  const Values* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The first value of `name`, or the empty text when absent.
  std::string_view first(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  void clear() {
    fields_.clear();
    marks_ = 0;
  }

 private:
  Values& slot(std::string_view name);
  // One bit per name held, the same for every spelling of it. Most lookups ask for a field
  // the message lacks (the hop-by-hop fields, Expect, Transfer-Encoding), and a clear bit
  // answers them without searching.
  static std::uint64_t mark(std::string_view name) {
    if (name.empty()) return 1;
    // Case-folded bytes only, so that any spelling of a name gets its bit.
    const unsigned first = static_cast<unsigned char>(name.front()) | 0x20u;
    const unsigned last = static_cast<unsigned char>(name.back()) | 0x20u;
    const unsigned h = static_cast<unsigned>(name.size()) * 37u + first * 11u + last;
    return std::uint64_t{1} << (h % 61);
  }
  bool mayHold(std::string_view name) const { return (marks_ & mark(name)) != 0; }

  Map fields_;
  std::uint64_t marks_ = 0;
};

}  // namespace orvane
