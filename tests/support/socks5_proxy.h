// A SOCKS5 proxy (RFC 1928, CONNECT only; RFC 1929 user name / password) on 127.0.0.1 for
// tests of the outbound client.
//
//   Socks5Proxy proxy({.user = "user", .password = "secret"});
//   ... dial through proxy.url() to "endpoint.test:<up.port()>" ...
//   proxy.targets();   // {ATYP 3, "endpoint.test", up.port()}
//
// It records what each client offered and asked for. A request it lets through is
// connected to 127.0.0.1 at the requested port, whatever the host (so tests can name hosts
// that exist nowhere), and bytes are relayed both ways until either side closes. Each
// connection is served by a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::test {

struct Socks5ProxyOptions {
  // When not empty: only the user name / password method is accepted, with these values.
  // Empty: only "no authentication required".
  std::string user;
  std::string password;
};

// A CONNECT request as the proxy read it.
struct Socks5Target {
  std::uint8_t atyp = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;       // the name, or the address as text ("10.1.2.3", "2001:db8::1")
  int port = 0;

  friend bool operator==(const Socks5Target&, const Socks5Target&) = default;
};

class Socks5Proxy {
 public:
  explicit Socks5Proxy(Socks5ProxyOptions options = {});
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  int port() const { return port_; }
  // "socks5h://127.0.0.1:<port>", with the configured user and password when there are.
  std::string url() const;

  // Answers the following CONNECT requests with this reply code (RFC 1928 section 6) and
  // closes; 0 lets them through again.
  void refuse(std::uint8_t rep) { refuse_ = rep; }

  int connections() const { return connections_.load(); }
  // Per connection that sent one, in order: the methods its greeting offered.
  std::vector<std::vector<std::uint8_t>> greetings() const;
  // The user names and passwords received, in order, accepted or not.
  std::vector<std::pair<std::string, std::string>> credentials() const;
  // The CONNECT requests received, in order, let through or not.
  std::vector<Socks5Target> targets() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Socks5ProxyOptions options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<std::uint8_t> refuse_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> greetings_;
  std::vector<std::pair<std::string, std::string>> credentials_;
  std::vector<Socks5Target> targets_;
  std::vector<int> fds_;  // accepted connections, closed by the destructor
  std::vector<std::thread> threads_;
};

}  // namespace orvane::test
