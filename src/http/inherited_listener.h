// A listening socket handed over by the service manager instead of one the relay binds
// itself: under systemd's socket activation the socket outlives each process that serves
// it, so that connections made while one process stops and the next starts wait in its
// queue instead of being refused.
#pragma once

#include <boost/system/result.hpp>

#include <string>

namespace orvane {

struct InheritedListener {
  int fd = -1;
  std::string address;  // its local address as the start line shows it: "127.0.0.1:7005", "[::]:7005"
};

// Takes over the `count` descriptors from kFirstListenFd on (see cli/listen_fds.h): each is
// closed on exec from now on, and the first one, which the relay serves, must be a
// listening TCP stream socket. The others stay open and are not served. Fails, with a
// text naming the descriptor and what it is instead, when it is not.
boost::system::result<InheritedListener, std::string> inheritListener(int count);

}  // namespace orvane
