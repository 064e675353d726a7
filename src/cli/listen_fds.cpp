/*
 * Works out how many descriptors a service manager passed to this process. One function reads the
 * environment and clears it, another judges the values from its arguments alone, and both numbers
 * go through one strict digit parser.
 */
#include "cli/listen_fds.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "cli/options.h"

namespace orvane {
namespace {

// Decimal digits only, from 1 to `max`: no sign, no blanks.
std::optional<long long> positiveNumber(std::string_view text, long long max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is at most max (here no more than INT_MAX) before the next
    // multiplication, which therefore cannot overflow.
    if (value > max) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

boost::system::result<int, std::string> listenFdCount(const char* pid, const char* fds, pid_t self) {
  using Result = boost::system::result<int, std::string>;
  if (pid == nullptr) return 0;
  std::optional<long long> owner = positiveNumber(pid, INT_MAX);
  if (!owner)
    return Result(boost::system::in_place_error, "LISTEN_PID " + quoteText(pid) + " is not a process id");
  // LISTEN_FDS meant for another process is not parsed, so garbage there is no error.
  if (*owner != self || fds == nullptr) return 0;
  // Capped so that 3 + count still fits an int.
  std::optional<long long> count = positiveNumber(fds, INT_MAX - kFirstListenFd);
  if (!count) {
    return Result(boost::system::in_place_error,
                  "LISTEN_FDS " + quoteText(fds) + " is not a number of descriptors");
  }
  return static_cast<int>(*count);
}

boost::system::result<int, std::string> takeListenFds() {
  auto count = listenFdCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return count;
}

}  // namespace orvane
