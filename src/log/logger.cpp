#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane {
namespace {

std::mutex gLock;
int gFd = STDERR_FILENO;

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log channel
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void setLogDescriptor(int fd) {
  std::lock_guard lock(gLock);
  gFd = fd;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  std::lock_guard lock(gLock);
  writeAll(gFd, line.data(), line.size());
}

}  // namespace orvane
