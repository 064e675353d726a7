// The clean form of a request path, as the router redirects to it.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Returns `path` in clean form: a leading "/" is added when missing, runs of slashes
// become one, "." segments are dropped, each ".." segment is removed together with the
// segment before it (never above the root), and a trailing slash stays. Percent escapes
// are left as they are, so "%2e%2e" is an ordinary segment. An empty path becomes "/".
std::string cleanPath(std::string_view path);

// Whether `path` is its own clean form (cleanPath(path) == path), told without building it:
// rooted, and no empty, "." or ".." segment but for the empty one after a trailing slash.
bool isCleanPath(std::string_view path);

}  // namespace orvane
