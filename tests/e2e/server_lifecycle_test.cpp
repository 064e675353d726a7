// The server's life: listening (dual stack, a taken port), a failing handler contained
// to its connection, accept failures waited out, and the drain on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace orvane::test {
namespace {

bool connectsOverIpv6Loopback(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerLifecycle, EmptyHostListensOnIpv4AndIpv6) {
  int port = freeLoopbackPort();
  Process relay =
      Process::start({ORVANE_TEST_HOOKS_BINARY, "-key", "k", "-listen", ":" + std::to_string(port)});
  ASSERT_TRUE(relay.waitForStderr("...\r\n"));
  std::optional<Response> r;
  for (int i = 0; i < 200 && !r; ++i) {
    try {
      r = test::exchange(port, "GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(connectsOverIpv6Loopback(port));
}

TEST(ServerLifecycle, TakenPortEndsServing) {
  int port = 0;
  Process first = startRelay(port, {"-key", "k"}, {}, ORVANE_TEST_HOOKS_BINARY);
  std::string address = "127.0.0.1:" + std::to_string(port);
  RunResult second = run({ORVANE_TEST_HOOKS_BINARY, "-key", "k", "-listen", address});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Proxy server in ascolto sulla porta " + address + "...\r\n"), std::string::npos);
  EXPECT_NE(second.err.find(" listen tcp " + address + ": bind: Address already in use\n"), std::string::npos)
      << second.err;
}

TEST(ServerLifecycle, FailingHandlerIsContainedToItsConnection) {
  int port = 0;
  Process relay = startRelay(port, {"-key", "k"}, {}, ORVANE_TEST_HOOKS_BINARY);
  Connection idle(port);  // another client, mid-keep-alive
  idle.send("GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(idle.read());

  Connection failing(port);
  failing.send("GET /__throw HTTP/1.1\r\nHost: a\r\n\r\n");
  // Closed at once, nothing of the answer sent.
  EXPECT_EQ(failing.readToClose(), "");
  ASSERT_TRUE(relay.waitForStderr("test hook failure"));
  ASSERT_TRUE(relay.waitForStderr("failOnPurpose"));
  const std::string& err = relay.err();
  std::size_t line = err.find("http: panic serving 127.0.0.1:");
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find(": test hook failure\n", line), std::string::npos) << err;
  EXPECT_LT(err.size() - line, 65536u + 200u);

  // Serving goes on, on the other connections and on new ones.
  idle.send("GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
  auto again = idle.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  auto fresh = test::exchange(port, "GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

TEST(ServerLifecycle, AcceptFailuresAreWaitedOut) {
  // With few descriptors allowed, accepting fails for want of them: logged with a delay
  // that doubles, and serving resumes once connections close.
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer, built together with it, opens pipes to check dynamic
  // types; without descriptors it reports false faults and ends the process.
  GTEST_SKIP() << "needs a process that can run out of descriptors";
#endif
  int port = freeLoopbackPort();
  Process relay =
      Process::start({"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" \"$@\"", ORVANE_TEST_HOOKS_BINARY, "-key",
                      "k", "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(relay.waitForStderr("...\r\n"));
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 200 && held.empty(); ++i) {
    try {
      held.push_back(std::make_unique<Connection>(port));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_FALSE(held.empty());
  for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<Connection>(port));
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                             ": Too many open files; retrying in ";
  EXPECT_TRUE(relay.waitForStderr(prefix + "5ms\n"));
  EXPECT_TRUE(relay.waitForStderr(prefix + "10ms\n"));
  held.clear();
  auto r = test::exchange(port, "GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n", false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerLifecycle, TerminationDrainsRequestsInProgress) {
  int port = 0;
  Process relay = startRelay(port, {"-key", "k"}, {}, ORVANE_TEST_HOOKS_BINARY);
  Connection idle(port);
  idle.send("GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(idle.read());

  Connection busy(port);
  busy.send("POST /__slow HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
  Connection fresh(port);              // accepted, its request not sent yet
  std::this_thread::sleep_for(300ms);  // the handler is waiting
  relay.signal(SIGTERM);
  // A client that connected before the stop still gets its request answered, and then
  // the connection closes.
  fresh.send("POST /__echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
  auto late = fresh.read(false, 5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_TRUE(fresh.closedByPeer(5s));

  // The idle connection is closed; the request in progress is answered in full, told
  // that the connection ends, and then the process exits with status 0.
  EXPECT_TRUE(idle.closedByPeer(5s));
  auto r = busy.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slow answer\n");
  EXPECT_EQ(r->field("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_EQ(relay.wait(10s), 0);
  EXPECT_THROW(Connection{port}, std::runtime_error);
}

}  // namespace
}  // namespace orvane::test
