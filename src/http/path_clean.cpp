#include "http/path_clean.h"

namespace orvane {

std::string cleanPath(std::string_view path) {
  // Built in place: `out` always holds "/" followed by the segments kept so far, each
  // ending in "/". A ".." cuts `out` back to the slash before the last segment.
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');

  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;

    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the slash ending the last segment
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }

  // Every kept segment left a slash behind it; keep the last one only when the request
  // ended in a slash itself ("/a/" stays "/a/", but "/a/." and "/a/b/.." lose it).
  bool trailingSlash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailingSlash) out.pop_back();
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    if (segment.empty() || segment == "." || segment == "..") return false;
    i = end + 1;
  }
  return true;
}

}  // namespace orvane
