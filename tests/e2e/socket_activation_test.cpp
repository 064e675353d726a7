// The relay started the way systemd starts it with a socket unit: the listening socket
// handed over as descriptor 3 (LISTEN_FDS, LISTEN_PID). It serves that socket instead of
// binding -listen, refuses a descriptor it cannot serve, and a restart under load on a
// socket that outlives the process refuses and loses nothing, where one on the relay's
// own listener refuses connections.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.h"
#include "support/loopback.h"

namespace orvane::test {
namespace {

// A descriptor closed at the end of the scope.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// The relay with `handed` as its descriptors 3, 4, ..., LISTEN_FDS as given, and LISTEN_PID
// set by the small shell that then becomes the relay: `pid` is the shell's text for it
// ("$$", the relay's own pid once the shell has exec'd it).
Process startHanded(const std::vector<int>& handed, const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {},
                    const std::string& binary = ORVANE_BINARY, const std::string& pid = "$$",
                    const std::string& before = "") {
  std::vector<std::string> argv{
      "/bin/sh", "-c", before + "LISTEN_PID=" + pid + "; export LISTEN_PID; exec \"$0\" \"$@\"", binary};
  argv.insert(argv.end(), args.begin(), args.end());
  env.try_emplace("LISTEN_FDS", std::to_string(handed.size()));
  env.try_emplace("LISTEN_FDNAMES", "orvane.socket");
  return Process::start(argv, env, std::nullopt, handed);
}

std::string startLine(const std::string& address) {
  return "Proxy server in ascolto sulla porta " + address + "...\r\n";
}

TEST(SocketActivation, TheHandedSocketIsServedInsteadOfListen) {
  MockUpstream up(okAnswer());
  int port = 0;
  Fd held(listenLoopback(port));
  RefusingPort notUsed;  // -listen names it; nothing may listen there
  Process relay = startHanded({held.fd},
                              {"-key", kKey, "-endpoint", up.url("/api/1/item/"), "-listen",
                               "127.0.0.1:" + std::to_string(notUsed.port())},
                              {}, ORVANE_TEST_HOOKS_BINARY);
  // The start line keeps its text and shows the address served.
  ASSERT_TRUE(relay.waitForStderr("...\r\n"));
  EXPECT_NE(relay.err().find(startLine("127.0.0.1:" + std::to_string(port))), std::string::npos)
      << relay.err();

  auto a = test::exchange(port, request("POST", "/api/1/item/", kItem));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].body, kRelayedItem);
  EXPECT_EQ(listeningPorts(relay.pid()), std::vector<int>{port});

  // Nothing the relay starts would take the socket for its own.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    SCOPED_TRACE(name);
    auto e = test::exchange(port, request("GET", std::string("/__environment?name=") + name, std::nullopt));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 404) << e->body;
  }

  // A stop closes the relay's descriptor only: the socket goes on listening for the next
  // process, and a client that connects meanwhile waits in its queue.
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(10s), 0);
  Connection waiting(port);
  waiting.send(request("POST", "/api/1/item/", kItem));
  Process next = startHanded({held.fd}, {"-key", kKey, "-endpoint", up.url("/api/1/item/")});
  auto late = waiting.read(false, 10s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(up.requests().size(), 2u);
}

TEST(SocketActivation, VariablesMeantForAnotherProcessAreLeftAlone) {
  // A program started by an activated one may inherit its variables: they name the other
  // process, and the relay binds -listen as without them.
  int heldPort = 0;
  Fd held(listenLoopback(heldPort));
  struct Case {
    const char* name;
    std::string pid;  // the shell's text for LISTEN_PID
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"another pid", "1", {}},
      {"no LISTEN_FDS", "$$", {{"LISTEN_FDS", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = freeLoopbackPort();
    Process relay = startHanded({held.fd}, {"-key", kKey, "-listen", "127.0.0.1:" + std::to_string(port)},
                                c.env, ORVANE_BINARY, c.pid);
    ASSERT_TRUE(relay.waitForStderr("...\r\n"));
    EXPECT_NE(relay.err().find(startLine("127.0.0.1:" + std::to_string(port))), std::string::npos)
        << relay.err();
    bool listens = false;
    for (int i = 0; i < 400 && !listens; ++i) {
      listens = ownsListener(relay.pid(), port);
      if (!listens) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(listens) << relay.err();
  }
}

TEST(SocketActivation, ADescriptorThatIsNoListeningTcpSocketStopsStartUp) {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
  Fd udpSocket(udp);
  Fd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  Fd unbound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd unixListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un unixAddress{};
  unixAddress.sun_family = AF_UNIX;  // an abstract address of its own
  std::snprintf(unixAddress.sun_path + 1, sizeof unixAddress.sun_path - 1, "orvane-test-%d", ::getpid());
  ::bind(unixListener.fd, reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress);
  ::listen(unixListener.fd, 4);
  int port = 0;
  Fd tcp(listenLoopback(port));

  const std::string prefix = "socket activation: descriptor 3 is not a listening TCP socket: ";
  struct Case {
    const char* name;
    std::vector<int> handed;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
    std::string before = "";  // shell commands before the relay starts
  } cases[] = {
      {"a UDP socket", {udp}, {}, prefix + "a UDP socket"},
      {"a regular file", {file.fd}, {}, prefix + "a regular file"},
      {"a TCP socket that does not listen", {unbound.fd}, {}, prefix + "a TCP socket that does not listen"},
      {"a Unix domain socket", {unixListener.fd}, {}, prefix + "a Unix domain socket"},
      {"nothing", {}, {{"LISTEN_FDS", "1"}}, prefix + "not open", "exec 3>&-; "},
      {"the first of two is no TCP socket", {file.fd, tcp.fd}, {}, prefix + "a regular file"},
      {"a count that is no number",
       {tcp.fd},
       {{"LISTEN_FDS", "one"}},
       "socket activation: LISTEN_FDS \"one\" is not a number of descriptors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process relay =
        startHanded(c.handed, {"-key", kKey, "-listen", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
                    c.env, ORVANE_BINARY, "$$", c.before);
    EXPECT_EQ(relay.wait(10s), 1);
    EXPECT_NE(relay.out().find("using rollbar key: ********\n"), std::string::npos) << relay.out();
    // The one log line, and no start line.
    EXPECT_TRUE(relay.err().ends_with(" " + c.message + "\n")) << relay.err();
    EXPECT_EQ(std::count(relay.err().begin(), relay.err().end(), '\n'), 1) << relay.err();
  }
}

// Clients that post items, each on a connection of its own, until told to stop: each item
// carries a number of its own, and its outcome is kept.
class ItemLoad {
 public:
  ItemLoad(int port, int clients) : port_(port) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this] { run(); });
  }
  ~ItemLoad() { stop(); }

  void stop() {
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // Waits until `n` more items were answered 200 (at most 20 s); whether they were.
  bool waitForMore(int n) {
    int target = answered_.load() + n;
    for (int i = 0; i < 2000 && answered_.load() < target; ++i) std::this_thread::sleep_for(10ms);
    return answered_.load() >= target;
  }

  std::atomic<int> answered_{0};  // 200
  std::atomic<int> refused_{0};   // the connection was refused
  std::atomic<int> failed_{0};    // connected, but no answer or another status
  std::mutex mutex_;
  std::set<int> answeredItems_;

 private:
  void run() {
    while (!stopping_) {
      int item = next_++;
      if (item >= kMaxItems) return;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        (errno == ECONNREFUSED ? refused_ : failed_)++;
        ::close(fd);
        std::this_thread::sleep_for(2ms);  // as an SDK would drop the item, and post the next one later
        continue;
      }
      std::string body = R"({"data":{"body":{"message":{"body":"item )" + std::to_string(item) + R"("}}}})";
      std::string bytes = request("POST", "/api/1/item/", body, {{"Connection", "close"}});
      std::string got;
      bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (!sent || ::poll(&p, 1, 20000) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (got.starts_with("HTTP/1.1 200 ") && got.ends_with(R"({"err":0})")) {
        answered_++;
        std::lock_guard lock(mutex_);
        answeredItems_.insert(item);
      } else {
        failed_++;
      }
    }
  }

  static constexpr int kMaxItems = 100000;
  int port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_{0};
  std::vector<std::thread> threads_;
};

struct RestartCounts {
  int answered = 0;
  int refused = 0;
  int lost = 0;        // accepted, and then no 200 answer for it
  int twice = 0;       // reached the endpoint more than once
  int unanswered = 0;  // reached the endpoint, but its client got no 200
};

// A relay under load is stopped with SIGTERM and, after the gap a service manager leaves
// between stop and start, a second one starts: on the same handed socket, or on the same
// port with a listener of its own.
RestartCounts restartUnderLoad(bool handed) {
  // Each answer takes a while, so that items are in flight when the stop comes.
  MockUpstream up([](MockExchange& x) {
    std::this_thread::sleep_for(20ms);
    x.write(answer(200, {{"Content-Type", "application/json"}}, R"({"err":0})"));
  });
  const std::vector<std::string> args{"-key", kKey, "-endpoint", up.url("/api/1/item/")};
  int port = 0;
  std::optional<Fd> held;
  if (handed) held.emplace(listenLoopback(port));
  std::optional<Process> relay;
  if (handed) {
    relay.emplace(startHanded({held->fd}, args));
  } else {
    relay.emplace(startRelay(port, args));
  }
  EXPECT_TRUE(relay->waitForStderr("...\r\n"));

  RestartCounts counts;
  ItemLoad load(port, 16);
  EXPECT_TRUE(load.waitForMore(200));
  relay->signal(SIGTERM);
  EXPECT_EQ(relay->wait(30s), 0);
  relay.reset();
  std::this_thread::sleep_for(200ms);
  if (handed) {
    relay.emplace(startHanded({held->fd}, args));
  } else {
    // The port is free again; another test may take it first, rarely: then try again.
    for (int attempt = 0; attempt < 20 && !relay; ++attempt) {
      std::vector<std::string> argv{ORVANE_BINARY, "-listen", "127.0.0.1:" + std::to_string(port)};
      argv.insert(argv.end(), args.begin(), args.end());
      Process p = Process::start(argv);
      for (int i = 0; i < 400; ++i) {
        if (ownsListener(p.pid(), port)) {
          relay.emplace(std::move(p));
          break;
        }
        if (p.wait(std::chrono::milliseconds(0))) break;
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  EXPECT_TRUE(relay);
  EXPECT_TRUE(load.waitForMore(200));
  load.stop();
  if (relay) {
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->wait(30s), 0);
  }

  counts.answered = load.answered_;
  counts.refused = load.refused_;
  counts.lost = load.failed_;
  std::map<int, int> received;
  for (const RawRequest& r : up.requests()) {
    std::size_t at = r.body.find("item ");
    if (at != std::string::npos) received[std::atoi(r.body.c_str() + at + 5)]++;
  }
  for (const auto& [item, times] : received) {
    if (times > 1) counts.twice++;
    if (!load.answeredItems_.count(item)) counts.unanswered++;
  }
  for (int item : load.answeredItems_) {
    if (!received.count(item)) counts.lost++;
  }
  std::printf(
      "restart under load (%s): %d items answered 200, %d refused, %d lost, %d twice, %d unanswered\n",
      handed ? "handed socket" : "own listener", counts.answered, counts.refused, counts.lost, counts.twice,
      counts.unanswered);
  return counts;
}

TEST(SocketActivation, ARestartUnderLoadOnTheHandedSocketRefusesAndLosesNothing) {
  RestartCounts c = restartUnderLoad(true);
  EXPECT_GE(c.answered, 400);
  EXPECT_EQ(c.refused, 0);
  EXPECT_EQ(c.lost, 0);
  EXPECT_EQ(c.twice, 0);
  EXPECT_EQ(c.unanswered, 0);
}

TEST(SocketActivation, ARestartUnderLoadOnItsOwnListenerRefusesConnections) {
  // The same restart without a handed socket: while no process listens, the kernel refuses
  // every connection. What was accepted is still answered.
  RestartCounts c = restartUnderLoad(false);
  EXPECT_GT(c.refused, 0);
  EXPECT_EQ(c.twice, 0);
  EXPECT_EQ(c.unanswered, 0);
}

}  // namespace
}  // namespace orvane::test
