// Plain sockets on 127.0.0.1 for the test servers: listening, connecting, and relaying
// bytes between two connections.
#pragma once

#include <string_view>

namespace orvane::test {

// Listens on 127.0.0.1 at `port`, or at a port the kernel picks when it is 0 (written back
// to `port`). Throws when it cannot.
int listenLoopback(int& port);

// A connected socket to 127.0.0.1:<port>, or -1.
int connectLoopback(int port);

// Sends `bytes` and then the end of the stream (FIN) on the connected socket `fd`, in one
// TCP segment: the peer's kernel holds both before it reports either, as when a peer
// writes its last bytes and closes at once. False when the socket refused them.
bool sendWithFin(int fd, std::string_view bytes);

// Copies bytes both ways between two connected sockets until either side closes or fails.
void pump(int a, int b);

}  // namespace orvane::test
