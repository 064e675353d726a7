// The SOCKS5 test proxy against our handshake over a plain socket: a request through the
// tunnel reaches a MockUpstream, and a refusal comes back as the reply code's error.
#include "support/socks5_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "client/proxy_codec.h"
#include "support/loopback.h"
#include "support/mock_upstream.h"

namespace orvane::test {
namespace {

// A connection to the proxy that gives up reading after a while instead of hanging the test.
struct Connection {
  int fd;
  explicit Connection(int port) : fd(connectLoopback(port)) {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Appends what arrives; false at the end of the stream, on error or after the time limit.
  bool read(std::string& into) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
};

// What the connection code does with the handshake: write what it asks, read, feed, repeat.
Socks5Handshake::Step handshake(Connection& c, Socks5Handshake& socks, std::string& received) {
  std::string out;
  auto step = socks.start(out);
  for (;;) {
    if (step.status == Socks5Handshake::Status::send) {
      if (!c.write(out)) return {0, Socks5Handshake::Status::failed, {}};
      out.clear();
    } else if (step.status != Socks5Handshake::Status::needMore || !c.read(received)) {
      return step;
    }
    step = socks.feed(received, out);
    received.erase(0, step.consumed);
  }
}

TEST(Socks5Proxy, TunnelsToTheRequestedPortAndRefusesWhenTold) {
  MockUpstream up([](MockExchange& x) {
    x.write(answer(200, {}, "through " + x.request.target));
    x.closeAfter();
  });
  Socks5Proxy proxy({.user = "user", .password = "secret"});

  {
    Connection c(proxy.port());
    ASSERT_GE(c.fd, 0);
    Socks5Handshake socks("endpoint.test", static_cast<std::uint16_t>(up.port()), "user", "secret");
    std::string received;
    auto step = handshake(c, socks, received);
    ASSERT_EQ(step.status, Socks5Handshake::Status::done) << step.error.message();
    EXPECT_TRUE(received.empty());

    ASSERT_TRUE(c.write("GET /api/1/item/ HTTP/1.1\r\nHost: endpoint.test:" + std::to_string(up.port()) +
                        "\r\nConnection: close\r\n\r\n"));
    while (c.read(received)) {
    }
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received;
    EXPECT_TRUE(received.ends_with("through /api/1/item/")) << received;
  }
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].field("Host"), "endpoint.test:" + std::to_string(up.port()));
  EXPECT_EQ(proxy.greetings(), (std::vector<std::vector<std::uint8_t>>{{0x00, 0x02}}));
  EXPECT_EQ(proxy.credentials(), (std::vector<std::pair<std::string, std::string>>{{"user", "secret"}}));
  EXPECT_EQ(proxy.targets(), (std::vector<Socks5Target>{{3, "endpoint.test", up.port()}}));

  proxy.refuse(0x04);
  {
    Connection c(proxy.port());
    Socks5Handshake socks("2001:db8::1", 443, "user", "secret");
    std::string received;
    auto step = handshake(c, socks, received);
    EXPECT_EQ(step.status, Socks5Handshake::Status::failed);
    EXPECT_EQ(step.error, ProxyError::socksHostUnreachable) << step.error.message();
  }
  ASSERT_EQ(proxy.targets().size(), 2u);
  EXPECT_EQ(proxy.targets()[1], (Socks5Target{4, "2001:db8::1", 443}));
  EXPECT_EQ(up.requests().size(), 1u);
}

}  // namespace
}  // namespace orvane::test
