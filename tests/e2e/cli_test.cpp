// The command line and start-up of the real binary: what it prints where, and how it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace orvane::test {
namespace {

const std::string kDefaultEndpoint = "https://api.rollbar.com/api/1/item/";
// The logger's prefix: local date and time, then one blank.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -endpoint string\n"
         "    \tthe rollbar endpoint (default \"https://api.rollbar.com/api/1/item/\")\n"
         "  -key string\n"
         "    \tthe rollbar key\n"
         "  -listen string\n"
         "    \tthe listen endpoint (default \":7005\")\n";
}

std::string banner(const std::string& keyShown, const std::string& endpoint) {
  return "orvane version 0.0.0\nusing rollbar key: " + keyShown + "\nusing rollbar endpoint: " + endpoint +
         "\n";
}

std::string regexQuote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Whether `text` is exactly the log lines `messages`, each with its timestamp and LF.
::testing::AssertionResult isLogLines(const std::string& text, const std::vector<std::string>& messages) {
  std::string pattern;
  for (const auto& m : messages) pattern += kStamp + regexQuote(m) + "\n";
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stderr was: \"" << text << "\"";
}

std::vector<std::string> withBinary(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The reader's own outcomes: usage text and messages on standard error, nothing on
// standard output, exit 0 for help and 2 for a mistake.
TEST(CommandLine, HelpAndErrorsEndBeforeTheBanner) {
  const std::string text = usage(ORVANE_BINARY);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, text},
      {{"-help"}, 0, text},
      {{"--help"}, 0, text},
      {{"-help=x"}, 0, text},
      {{"-key", "abc", "-listen", ":1", "-h"}, 0, text},  // even after valid options
      {{"---key"}, 2, "bad flag syntax: ---key\n" + text},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + text},
      {{"-Key", "abc"}, 2, "flag provided but not defined: -Key\n" + text},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope\n" + text},
      {{"-key"}, 2, "flag needs an argument: -key\n" + text},
      {{"-key", "abc", "-listen"}, 2, "flag needs an argument: -listen\n" + text},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    RunResult r = run(withBinary(c.args));
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  Process p = Process::start({ORVANE_BINARY, "-help"}, {}, "relay as invoked");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), usage("relay as invoked"));
}

// Start-up checks: the banner on standard output (the key masked), then one log line on
// standard error and exit status 1 before anything listens.
TEST(CommandLine, StartUpChecksAfterTheBanner) {
  const std::string masked = "********";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string message;
  } cases[] = {
      {"no arguments", {}, banner("", kDefaultEndpoint), "invalid rollbar key"},
      {"empty key", {"-key="}, banner("", kDefaultEndpoint), "invalid rollbar key"},
      {"empty endpoint is reported before the empty key",
       {"-endpoint="},
       banner("", ""),
       "invalid rollbar endpoint"},
      {"empty separate value", {"-endpoint", "", "-key", ""}, banner("", ""), "invalid rollbar endpoint"},
      {"a key of any length shows as eight asterisks",
       {"-key", std::string(100, 'k'), "-endpoint="},
       banner(masked, ""),
       "invalid rollbar endpoint"},
      {"one-byte key", {"-key=k", "-endpoint="}, banner(masked, ""), "invalid rollbar endpoint"},
      {"the value runs to the end of the argument",
       {"-key=a=b", "-endpoint="},
       banner(masked, ""),
       "invalid rollbar endpoint"},
      {"a value may look like an option",
       {"-key", "-listen", "-endpoint", ""},
       banner(masked, ""),
       "invalid rollbar endpoint"},
      {"two dashes", {"--key", "abc", "--endpoint="}, banner(masked, ""), "invalid rollbar endpoint"},
      {"the last value wins",
       {"-key", "abc", "-key", "", "-endpoint", "x"},
       banner("", "x"),
       "invalid rollbar key"},
      {"the endpoint is shown unchanged",
       {"-endpoint", "not a url %s \"q\""},
       banner("", "not a url %s \"q\""),
       "invalid rollbar key"},
      {"a word stops reading", {"extra", "-key", "abc"}, banner("", kDefaultEndpoint), "invalid rollbar key"},
      {"-- stops reading", {"--", "-key", "abc"}, banner("", kDefaultEndpoint), "invalid rollbar key"},
      {"a lone dash stops reading",
       {"-", "-key", "abc"},
       banner("", kDefaultEndpoint),
       "invalid rollbar key"},
      {"nothing after the stop is judged",
       {"-endpoint=", "stop", "---bad", "-h"},
       banner("", ""),
       "invalid rollbar endpoint"},
  };
  for (const auto& c : cases) {
    RunResult r = run(withBinary(c.args));
    EXPECT_EQ(r.status, 1) << c.name;
    // Written with the process ending at once afterwards: only what was flushed line by
    // line shows up here.
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(isLogLines(r.err, {c.message})) << c.name;
  }
}

TEST(StartUp, BannerThenStartLineWithCrLf) {
  int port = 0;
  Process relay = startRelay(port, {"-key", "k", "-endpoint", "http://127.0.0.1:9/item/"});
  ASSERT_TRUE(relay.waitForStdout("endpoint: http://127.0.0.1:9/item/\n"));
  relay.drain();
  EXPECT_EQ(relay.out(), banner("********", "http://127.0.0.1:9/item/"));
  std::string want = "Proxy server in ascolto sulla porta 127.0.0.1:" + std::to_string(port) + "...\r\n";
  // The message ends in CR LF already, so no LF is added after it.
  EXPECT_TRUE(std::regex_match(relay.err(), std::regex(kStamp + regexQuote(want)))) << relay.err();
  // Serving, not ended.
  EXPECT_EQ(relay.wait(std::chrono::milliseconds(200)), std::nullopt);
}

// A listening socket of our own on a loopback port, to make the relay's listen fail.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot take a port");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StartUp, ListenFailureIsFatalAfterTheStartLine) {
  TakenPort taken;
  std::string address = "127.0.0.1:" + std::to_string(taken.port());
  RunResult r = run(withBinary({"-key", "k", "-listen", address}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner("********", kDefaultEndpoint));
  // The start line, then the failure naming the operation, the network and the address,
  // then the system's reason.
  std::regex want(kStamp + "Proxy server in ascolto sulla porta " + regexQuote(address) + R"(\.\.\.\r\n)" +
                  kStamp + "listen tcp " + regexQuote(address) + ": .*[Aa]ddress already in use\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
}

TEST(StartUp, MalformedListenAddressIsFatal) {
  RunResult r = run(withBinary({"-key", "k", "-listen", "not-an-address"}));
  EXPECT_EQ(r.status, 1);
  std::regex want(kStamp + R"(Proxy server in ascolto sulla porta not-an-address\.\.\.\r\n)" + kStamp +
                  "listen tcp.*not-an-address.*: .+\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
}

bool canUnshareNetwork() {
  return run({"/bin/sh", "-c", "exec unshare -n true"}, {}, 10s).status == 0;
}

// Whether the network namespace of `pid` has a TCP socket listening on `port`.
bool listensOn(pid_t pid, int port) {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X ", port);
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(std::string(hexPort).substr(0, 5))) return true;  // 0A: LISTEN
    }
  }
  return false;
}

// An empty listen address is port 80 on every local address, and the start line shows
// the address as given: nothing between "porta " and "...". Run in a network namespace
// of its own, so that port 80 of this machine is never touched.
TEST(StartUp, EmptyListenAddressMeansPort80) {
  if (!canUnshareNetwork()) GTEST_SKIP() << "cannot create a network namespace here";
  Process relay = Process::start(
      {"/bin/sh", "-c", "exec unshare -n \"$0\" \"$@\"", ORVANE_BINARY, "-key", "k", "-listen="});
  ASSERT_TRUE(relay.waitForStderr("...\r\n")) << relay.err();
  EXPECT_TRUE(
      std::regex_match(relay.err(), std::regex(kStamp + R"(Proxy server in ascolto sulla porta \.\.\.\r\n)")))
      << relay.err();
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    listening = listensOn(relay.pid(), 80);
    if (!listening) {
      if (relay.wait(std::chrono::milliseconds(0))) break;
      usleep(10000);
    }
  }
  EXPECT_TRUE(listening) << relay.err();
  relay.signal(SIGKILL);
  relay.wait();
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    args.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  return args;
}

// Once the command line is read, process listings no longer show the key: every value
// given to -key is overwritten in place; everything else stays as it was.
TEST(StartUp, KeyIsWipedFromTheProcessCommandLine) {
  int port = 0;
  Process relay =
      startRelay(port, {"-key", "first-secret", "-endpoint", "http://127.0.0.1:9/", "--key=secret-2"});
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> want{
      ORVANE_BINARY,         "-listen",       listen, "-key", "xxxxxxxxxxxx", "-endpoint",
      "http://127.0.0.1:9/", "--key=xxxxxxxx"};
  EXPECT_EQ(commandLineOf(relay.pid()), want);
}

// The soft limit on descriptors is raised to the hard one, so that many thousands of
// connections need no tuning; the hard limit stays the administrator's.
TEST(StartUp, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max < 512) GTEST_SKIP() << "the hard limit on descriptors is below 512";
  int port = freeLoopbackPort();
  Process relay = Process::start({"/bin/sh", "-c", "ulimit -S -n 256 && exec \"$0\" \"$@\"", ORVANE_BINARY,
                                  "-key", "k", "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(relay.waitForStderr("...\r\n"));
  rlimit theirs{};
  ASSERT_EQ(::prlimit(relay.pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, ours.rlim_max);
  EXPECT_EQ(theirs.rlim_max, ours.rlim_max);
}

}  // namespace
}  // namespace orvane::test
