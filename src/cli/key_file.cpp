/*
 * Reads a whole file into memory as a one-line key, or returns a message naming the path; trailing
 * line ends are dropped before the content is judged.
 */
#include "cli/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace orvane {

boost::system::result<std::string, std::string> readKeyFile(const std::string& path) {
  using Result = boost::system::result<std::string, std::string>;
  const std::string named = "key file " + path;
  auto failure = [&named](std::string_view why) {
    return Result(boost::system::in_place_error, named + ": " + std::string(why));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return failure(std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so even an endless source ends the loop, at most one buffer past
    // the limit.
    if (content.size() > kMaxKeyFile) {
      ::close(fd);
      return failure("larger than " + std::to_string(kMaxKeyFile) + " bytes");
    }
  }
  ::close(fd);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  if (content.empty()) return failure("empty");
  // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test.
  for (unsigned char c : content) {
    if (c < 0x20 || c == 0x7f) return failure("holds a control character (the key must be one line)");
  }
  return Result(boost::system::in_place_value, std::move(content));
}

}  // namespace orvane
