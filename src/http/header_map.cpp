#include "http/header_map.h"

namespace orvane {

bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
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

void HeaderMap::add(std::string_view name, std::string value) {
  fields_[canonicalHeaderName(name)].push_back(std::move(value));
}

void HeaderMap::set(std::string_view name, std::string value) {
  Values& values = fields_[canonicalHeaderName(name)];
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::erase(std::string_view name) {
  auto it = fields_.find(canonicalHeaderName(name));
  if (it != fields_.end()) fields_.erase(it);
}

const HeaderMap::Values* HeaderMap::find(std::string_view name) const {
  auto it = fields_.find(canonicalHeaderName(name));
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const Values* values = find(name);
  return values == nullptr || values->empty() ? std::string_view{} : std::string_view{values->front()};
}

}  // namespace orvane
