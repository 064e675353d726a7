// The service manager's LISTEN_PID and LISTEN_FDS values (the fuzz bytes split at the first
// NUL): a count is reported only for this process and is positive, and every value that
// gives none is either left alone or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/listen_fds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t nul = in.find('\0');
  std::string pid = in.substr(0, nul);
  std::string fds = nul == std::string::npos ? std::string() : in.substr(nul + 1);
  constexpr pid_t kSelf = 4242;
  auto r = orvane::listenFdCount(pid.c_str(), fds.c_str(), kSelf);
  if (!r) {
    if (r.error().empty()) __builtin_trap();
  } else if (*r < 0 || *r > INT32_MAX - orvane::kFirstListenFd) {
    __builtin_trap();
  } else if (*r > 0 && std::stoll(pid) != kSelf) {
    __builtin_trap();
  }
  return 0;
}
