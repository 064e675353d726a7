// Starting the relay binary (or any program) from a test and reading what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

// A child process with its standard output and standard error captured through pipes.
// The destructor kills it (SIGKILL) if it still runs.
class Process {
 public:
  // `argv[0]` is the program path and also the name it is invoked as, unless `argv0` is given.
  // `env` entries are added to (or override) the test's own environment; a value of
  // std::nullopt removes the variable. The descriptors in `handed` are the child's 3, 4 and
  // so on, in that order, as a service manager hands over listening sockets.
  static Process start(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       std::optional<std::string> argv0 = std::nullopt, const std::vector<int>& handed = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Reads standard error until it contains `needle` or `timeout` passes; returns whether it did.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  bool waitForStdout(const std::string& needle, std::chrono::milliseconds timeout = 10s);

  // Everything read so far (call drain() first to pick up what is waiting in the pipes).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void drain();

  void signal(int sig);
  // Waits for the process to end; returns its exit status, or -signal when a signal
  // ended it, or std::nullopt on timeout. Reads the pipes to their end meanwhile.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);

 private:
  Process() = default;
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after `timeout`) and collects both outputs.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env = {},
              std::chrono::milliseconds timeout = 20s);

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may take it before
// the caller binds it: a program started on it must be checked with ownsListener().
int freeLoopbackPort();

// The ports of the TCP sockets that process `pid` listens on, one entry per socket.
std::vector<int> listeningPorts(pid_t pid);

// Whether process `pid` holds a listening TCP socket on `port` (any address). A successful
// connect alone proves nothing: a concurrent test may have taken the port first.
bool ownsListener(pid_t pid, int port);

// A port on 127.0.0.1 where a connection is refused for as long as this object lives: it
// is bound, so nothing else can take it, but never listens.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Frees the port, for a listener of the test's own to take it at once.
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Starts the relay on 127.0.0.1:<free port> with `args` added and waits until it listens
// there itself. The port is returned through `port`.
Process startRelay(int& port, std::vector<std::string> args = {"-key", "test-key"},
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   const std::string& binary = ORVANE_BINARY);

}  // namespace orvane::test
