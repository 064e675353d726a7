// The listening sockets a service manager hands to the process it starts (socket
// activation, as systemd does it): LISTEN_PID names the process they are meant for,
// LISTEN_FDS how many descriptors follow from 3 on, and LISTEN_FDNAMES, optional, names
// them. Descriptors meant for another process are not ours to take.
#pragma once

#include <sys/types.h>

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace orvane {

// The first descriptor a service manager hands over.
inline constexpr int kFirstListenFd = 3;

// How many descriptors the variables hand to the process `self`, from their values
// (nullptr when unset): 0 when LISTEN_PID or LISTEN_FDS is unset or LISTEN_PID names
// another process. A value that is not a positive decimal number fails, with the
// reason as text naming the variable.
boost::system::result<int, std::string> listenFdCount(const char* pid, const char* fds, pid_t self);

// Reads the variables of this process, then unsets all three, whatever they said, so
// that no program this one starts takes them for its own.
boost::system::result<int, std::string> takeListenFds();

}  // namespace orvane
