/*
 * Turns the first descriptor received through socket activation into a listener with a printable
 * address. inheritListener() first marks the whole range close-on-exec, then has whatElse()
 * inspect the first descriptor, and finally asks the kernel for its local address. Any failing
 * step ends the work with a text naming the descriptor; no descriptor is closed here.
 */
#include "http/inherited_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/listen_fds.h"
#include "http/connection.h"

namespace orvane {
namespace {

// Multipath TCP (systemd's SocketProtocol=mptcp) serves like TCP; older C libraries lack
// the name.
constexpr int kMptcp = 262;

// A failed query gives -1, which matches none of the values accepted below, so the socket is
// refused.
int socketOption(int fd, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0) return -1;
  return value;
}

// What `fd` is when it is not a listening TCP stream socket, or nothing when it is one.
std::optional<std::string> whatElse(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISSOCK(st.st_mode)) {
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISCHR(st.st_mode)) return "a character device";
    return "not a socket";
  }
  // The family is checked first because a Unix socket can also be a listening stream socket.
  int domain = socketOption(fd, SO_DOMAIN);
  if (domain == AF_UNIX) return "a Unix domain socket";
  if (domain != AF_INET && domain != AF_INET6) return "a socket of address family " + std::to_string(domain);
  int type = socketOption(fd, SO_TYPE);
  int protocol = socketOption(fd, SO_PROTOCOL);
  if (type == SOCK_DGRAM) return protocol == IPPROTO_UDP ? "a UDP socket" : "a datagram socket";
  // The stream type alone does not prove TCP: on Linux an SCTP stream socket is reported as type 1
  // and protocol 132.
  if (type != SOCK_STREAM || (protocol != IPPROTO_TCP && protocol != kMptcp)) {
    return "a socket of type " + std::to_string(type) + " and protocol " + std::to_string(protocol);
  }
  if (socketOption(fd, SO_ACCEPTCONN) != 1) return "a TCP socket that does not listen";
  return std::nullopt;
}

}  // namespace

boost::system::result<InheritedListener, std::string> inheritListener(int count) {
  using Result = boost::system::result<InheritedListener, std::string>;
  auto failure = [](int fd, const std::string& why) {
    return Result(boost::system::in_place_error, "socket activation: descriptor " + std::to_string(fd) +
                                                     " is not a listening TCP socket: " + why);
  };
  for (int fd = kFirstListenFd; fd < kFirstListenFd + count; ++fd) {
    // The present flags are read first so that setting FD_CLOEXEC keeps the others. A gap in the
    // range fails the whole call.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      return failure(fd, errno == EBADF ? "not open" : std::strerror(errno));
    }
  }
  if (auto why = whatElse(kFirstListenFd)) return failure(kFirstListenFd, *why);

  boost::asio::ip::tcp::endpoint local;
  // The size goes in as the room available, enough for IPv6, and comes back as the length written;
  // resize() must apply it before the endpoint is formatted.
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(kFirstListenFd, local.data(), &size) != 0)
    return failure(kFirstListenFd, std::strerror(errno));
  local.resize(size);
  return InheritedListener{kFirstListenFd, formatEndpoint(local)};
}

}  // namespace orvane
