// The process-wide logger: timestamped lines on standard error, one write per line.
#pragma once

#include <string_view>

namespace orvane {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) and `message` to standard error, adding a
// newline unless `message` already ends with one. The line is built whole and written
// with a single write under a lock, so lines of concurrent callers never interleave.
void logLine(std::string_view message);

// Redirects the logger (for tests): lines go to `fd` instead of standard error.
void setLogDescriptor(int fd);

}  // namespace orvane
