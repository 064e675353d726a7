/*
 * Serves SOCKS5 clients on loopback for tests and records what they send. The constructor opens
 * the listener and starts the accept thread, which gives each connection its own thread running
 * serve(). That walks the protocol in order (greeting, optional password exchange, request, reply)
 * and then hands both sockets to pump(). The recorded lists are shared between these threads and
 * the test, so mutex_ guards them, while the refusal code, stop flag and connection count are
 * atomics.
 */
#include "support/socks5_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "support/loopback.h"

namespace orvane::test {
namespace {

// Reads whole messages from a socket, keeping what arrives beyond them.
struct Reader {
  int fd;
  std::string buf;

  // The next `n` bytes; nullopt when the peer closes first.
  std::optional<std::string> exactly(std::size_t n) {
    // One recv may bring less than a message or run into the next, so the surplus stays in `buf`
    // for the next call. With n = 0, as for an empty user name, this returns an empty string
    // without touching the socket.
    while (buf.size() < n) {
      char tmp[4096];
      ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) return std::nullopt;
      buf.append(tmp, static_cast<std::size_t>(got));
    }
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
  std::optional<std::uint8_t> byte() {
    auto b = exactly(1);
    if (!b) return std::nullopt;
    // Through uint8_t a length such as 200 stays 200 where plain char is signed.
    return static_cast<std::uint8_t>((*b)[0]);
  }
};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// VER REP RSV ATYP BND.ADDR BND.PORT, with an IPv4 address.
std::string reply(std::uint8_t rep, std::uint32_t address = 0, std::uint16_t port = 0) {
  std::string out{'\x05', static_cast<char>(rep), '\x00', '\x01'};
  // High byte first, from a host-order value: 0x7f000001 becomes 7f 00 00 01, that is 127.0.0.1.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(address >> shift & 0xff);
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

}  // namespace

Socks5Proxy::Socks5Proxy(Socks5ProxyOptions options) : options_(std::move(options)) {
  // A client that hangs up mid-relay must fail a write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd_ = listenLoopback(port_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Socks5Proxy::~Socks5Proxy() {
  // Set before the shutdown below, so that acceptLoop() takes its failing accept as the signal to
  // end.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once this thread is gone, nothing adds to `fds_` or `threads_` any more.
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    // Wakes serving threads blocked on their client.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, because a serving thread may still need it to record something.
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

std::string Socks5Proxy::url() const {
  std::string credentials = options_.user.empty() ? "" : options_.user + ":" + options_.password + "@";
  return "socks5h://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::vector<std::uint8_t>> Socks5Proxy::greetings() const {
  std::lock_guard lock(mutex_);
  return greetings_;
}

std::vector<std::pair<std::string, std::string>> Socks5Proxy::credentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

std::vector<Socks5Target> Socks5Proxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void Socks5Proxy::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Listed before its thread starts, so the destructor can reach every connection being served.
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void Socks5Proxy::serve(int fd) {
  // Whatever way serving ends, the client sees the connection close; the descriptor itself
  // is closed by the destructor, so that it cannot be reused while it may still be shut down.
  struct Closer {
    int fd;
    ~Closer() { ::shutdown(fd, SHUT_RDWR); }
  } closer{fd};
  Reader in{fd, {}};

  // Greeting: VER NMETHODS METHODS
  auto version = in.byte();
  auto count = in.byte();
  if (!version || *version != 5 || !count) return;
  auto methods = in.exactly(*count);
  if (!methods) return;
  {
    // Recorded before the method is judged, so a client turned away below still shows up in
    // greetings().
    std::lock_guard lock(mutex_);
    greetings_.emplace_back(methods->begin(), methods->end());
  }
  const bool withPassword = !options_.user.empty();
  const char wanted = withPassword ? '\x02' : '\x00';
  if (methods->find(wanted) == std::string::npos) {
    sendAll(fd, "\x05\xff");
    return;
  }
  if (!sendAll(fd, std::string{'\x05', wanted})) return;

  if (withPassword) {
    // RFC 1929: VER ULEN UNAME PLEN PASSWD, answered VER STATUS.
    auto subVersion = in.byte();
    // Each read runs only if the one before succeeded, so a client that hangs up anywhere leaves
    // `password` empty.
    auto userSize = subVersion ? in.byte() : std::nullopt;
    auto user = userSize ? in.exactly(*userSize) : std::nullopt;
    auto passwordSize = user ? in.byte() : std::nullopt;
    auto password = passwordSize ? in.exactly(*passwordSize) : std::nullopt;
    if (!password) return;
    {
      std::lock_guard lock(mutex_);
      credentials_.emplace_back(*user, *password);
    }
    bool accepted = *subVersion == 1 && *user == options_.user && *password == options_.password;
    // The explicit lengths keep the zero status byte, at which a plain literal would be cut.
    sendAll(fd, accepted ? std::string_view("\x01\x00", 2) : std::string_view("\x01\x01", 2));
    if (!accepted) return;
  }

  // Request: VER CMD RSV ATYP DST.ADDR DST.PORT
  auto head = in.exactly(4);
  if (!head || (*head)[0] != '\x05') return;
  Socks5Target target;
  target.atyp = static_cast<std::uint8_t>((*head)[3]);
  std::optional<std::string> address;
  char text[INET6_ADDRSTRLEN] = {};
  switch (target.atyp) {
    case 1:
      address = in.exactly(4);
      if (address) target.host = inet_ntop(AF_INET, address->data(), text, sizeof text);
      break;
    case 4:
      address = in.exactly(16);
      if (address) target.host = inet_ntop(AF_INET6, address->data(), text, sizeof text);
      break;
    case 3:
      // A close before the length or within the name leaves `address` empty, which ends serving at
      // the port check.
      if (auto size = in.byte()) address = in.exactly(*size);
      if (address) target.host = *address;
      break;
    default: sendAll(fd, reply(8)); return;  // address type not supported
  }
  auto port = address ? in.exactly(2) : std::nullopt;
  if (!port) return;
  // Network byte order: 01 bb gives 1 * 256 + 187 = 443.
  target.port = static_cast<unsigned char>((*port)[0]) << 8 | static_cast<unsigned char>((*port)[1]);
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  if ((*head)[1] != '\x01') {
    sendAll(fd, reply(7));  // command not supported
    return;
  }
  // Loaded once, so the test and the reply use the same code even if refuse() is called meanwhile.
  if (std::uint8_t rep = refuse_.load(); rep != 0) {
    sendAll(fd, reply(rep));
    return;
  }
  int upstream = connectLoopback(target.port);
  if (upstream < 0) {
    sendAll(fd, reply(5));  // connection refused
    return;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(upstream, reinterpret_cast<sockaddr*>(&bound), &len);
  // Bytes the client sent right behind its request are already in the Reader, no longer in the
  // socket, so they go upstream before relaying starts.
  if (sendAll(fd, reply(0, ntohl(bound.sin_addr.s_addr), ntohs(bound.sin_port))) &&
      (in.buf.empty() || sendAll(upstream, in.buf))) {
    pump(fd, upstream);
  }
  ::close(upstream);
}

}  // namespace orvane::test
