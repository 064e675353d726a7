/*
 * Runs child programs for tests, gathers their output through pipes, and finds out which loopback
 * ports they listen on. start() forks and executes, and the Process then owns the pid and the read
 * ends of both pipes. No background thread reads those pipes: output moves into out_ and err_ only
 * when pump() runs, which happens inside drain(), wait() and the waitFor helpers. Once wait() has
 * reaped the child, status_ is set, and from then on nothing signals or waits for that pid again.
 * startRelay() joins both halves, starting a process and checking through /proc that the listener
 * is its own.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace orvane::test {
namespace {

// Overlays `env` on this process's environment: a value sets or replaces a name, nullopt removes
// it. Going through a map leaves each name once, in sorted order. Only the first '=' splits an
// entry, so "A=b=c" is the name A with the value "b=c".
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      all[name] = *value;
    } else {
      all.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

// argv[0] is the path executed, with no PATH search; `argv0` changes only the name the program
// sees for itself. The descriptors in `handed` become 3, 4 and so on in the child, in their order.
// A failed execve is not reported here but shows up later as exit status 127.
Process Process::start(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env,
                       std::optional<std::string> argv0, const std::vector<int>& handed) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these ends out of executed programs; the dup2 copies made in the child
  // lack the flag and so survive as its stdout and stderr.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must stay unchanged until execve has used them; the
  // same holds for argp and args.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  if (argv0) args[0] = *argv0;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // Made before fork(): the child of a threaded process must not allocate.
  std::vector<int> above(handed.size(), -1);
  const int firstHanded = 3;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // Out of the way of the numbers they take first, so that none overwrites another.
    for (std::size_t i = 0; i < handed.size(); ++i) {
      // With handed = {4, 3}, a direct dup2(4, 3) would destroy the old 3 before it was copied to
      // 4. Here both are first copied to numbers from 5 up, then placed on 3 and 4.
      above[i] = fcntl(handed[i], F_DUPFD_CLOEXEC, firstHanded + static_cast<int>(handed.size()));
    }
    for (std::size_t i = 0; i < handed.size(); ++i) dup2(above[i], firstHanded + static_cast<int>(i));
    execve(argv[0].c_str(), argp.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent held a write end, reading the pipe would never reach its end, even after the
  // child had gone.
  close(outPipe[1]);
  close(errPipe[1]);
  Process p;
  p.pid_ = pid;
  p.outFd_ = outPipe[0];
  p.errFd_ = errPipe[0];
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      outFd_(other.outFd_),
      errFd_(other.errFd_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {
  // With these at -1 the destructor of the moved-from object neither kills the child nor closes
  // the pipes.
  other.pid_ = -1;
  other.outFd_ = -1;
  other.errFd_ = -1;
}

Process::~Process() {
  // A failed test shows what the program wrote on standard error: a sanitizer's report or
  // an early exit is otherwise invisible behind the test's own "got no answer".
  if (pid_ > 0 && ::testing::Test::HasFailure()) {
    drain();
    // A sanitizer's report is shown from its start; otherwise the last lines are enough.
    constexpr std::size_t kShown = 32 * 1024;
    std::string_view shown(err_);
    std::size_t report = std::string_view::npos;
    for (std::string_view mark :
         {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      // npos is the largest size_t, so the minimum is the earliest mark found, or npos when there
      // is none.
      report = std::min(report, shown.find(mark));
    }
    if (report != std::string_view::npos) {
      shown = shown.substr(
          shown.rfind('\n', report) == std::string_view::npos ? 0 : shown.rfind('\n', report) + 1);
    }
    if (shown.size() > kShown) {
      shown =
          report != std::string_view::npos ? shown.substr(0, kShown) : shown.substr(shown.size() - kShown);
    }
    std::fprintf(stderr, "--- standard error of process %d%s ---\n%.*s\n--- end ---\n",
                 static_cast<int>(pid_), status_ ? " (ended)" : "", static_cast<int>(shown.size()),
                 shown.data());
  }
  // A reaped pid may already belong to another process, so the kill is only for a child whose
  // status was not collected; waitpid then keeps it from staying a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Does one poll and at most one read per stream. Returns false on a timeout, a poll error or when
// both streams are closed, and true when a stream was ready, even if it only reached its end.
bool Process::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  for (int i = 0; i < n; ++i) {
    // A hang-up without data also sets revents, and the read below must then run to see the end of
    // the stream.
    if (fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    // Worked out before the close below resets the descriptor; the index does not tell the stream,
    // since stderr moves to slot 0 once stdout is closed.
    bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

void Process::drain() {
  while (pump(std::chrono::milliseconds(0))) {
  }
}

// `text` selects out() or err(). Text that arrived before the call counts too, and the search
// comes before the deadline check, so a zero timeout still gets one look. The child's exit does
// not cut the wait short.
static bool waitFor(Process& p, const std::string& (Process::*text)() const, const std::string& needle,
                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    p.drain();
    if ((p.*text)().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(5000);
  }
}

bool Process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor(*this, &Process::err, needle, timeout);
}

bool Process::waitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor(*this, &Process::out, needle, timeout);
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Gives the exit code, or the negated signal number for a killed child (SIGKILL gives -9), and
// nullopt if it still runs at the deadline. Later calls return the stored status.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // The pipes may still hold output; read them to their end.
      while (outFd_ >= 0 || errFd_ >= 0) {
        // A descendant that inherited the pipes can hold them open after the child's exit, so a
        // second without output ends the reading.
        if (!pump(std::chrono::milliseconds(1000))) break;
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Serves as the pause between checks and also empties the pipes, as a child blocked on a full
    // pipe would never exit.
    pump(std::chrono::milliseconds(10));
  }
}

RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env,
              std::chrono::milliseconds timeout) {
  Process p = Process::start(argv, env);
  RunResult result;
  auto status = p.wait(timeout);
  if (!status) {
    // The killed child is still reaped through wait(), which also collects the output it had
    // written before.
    p.signal(SIGKILL);
    status = p.wait(5s);
  }
  result.status = status.value_or(-1);
  result.out = p.out();
  result.err = p.err();
  return result;
}

int freeLoopbackPort() {
  return RefusingPort().port();  // bound for a moment, then free again
}

std::vector<int> listeningPorts(pid_t pid) {
  // The listening sockets of the whole system, by inode, from the kernel's socket tables.
  std::map<std::string, int> portOf;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      // State 0A is a listening TCP socket.
      if (colon == std::string::npos || state != "0A") continue;
      // The port is hexadecimal after the last colon: "0100007F:1F90" gives 8080.
      portOf[inode] = std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  // Those among the process's descriptors.
  std::vector<int> ports;
  std::error_code ec;
  // With `ec` passed, a process directory that cannot be opened yields an empty range and so no
  // ports, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    // Cuts the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, leaving 5, "12345".
    auto it = portOf.find(target.substr(8, target.size() - 9));
    if (it != portOf.end()) ports.push_back(it->second);
  }
  return ports;
}

bool ownsListener(pid_t pid, int port) {
  std::vector<int> ports = listeningPorts(pid);
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back. Without a
// listen() call the port stays taken while connections to it are refused.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("RefusingPort: bind");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  release();
}

// May be called repeatedly. port_ keeps its number afterwards, though another socket may then take
// that port.
void RefusingPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RefusingPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Process startRelay(int& port, std::vector<std::string> args,
                   const std::map<std::string, std::optional<std::string>>& env, const std::string& binary) {
  // A port can be taken between the probe and the bind, by a listener that would then
  // answer in the relay's place: accept only the relay's own listener, and try a few ports.
  for (int attempt = 0;; ++attempt) {
    port = freeLoopbackPort();
    std::vector<std::string> argv{binary, "-listen", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p = Process::start(argv, env);
    if (!p.waitForStderr("...\r\n", 20s)) throw std::runtime_error("relay did not log its start line");
    // The start line comes before listening; a bind failure follows it at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
      // Success shows only that something listens on the port; ownsListener() below decides
      // whether it is this relay. The retries pause for about 10 seconds in total.
      up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (!up) {
        if (p.wait(std::chrono::milliseconds(0))) break;
        usleep(5000);
      }
    }
    close(fd);
    if (up) {
      // The relay binds right after its start line; a bind failure ends it at once.
      for (int i = 0; i < 400; ++i) {
        if (ownsListener(p.pid(), port)) return p;
        if (p.wait(std::chrono::milliseconds(0))) break;
        usleep(5000);
      }
    }
    // Attempts 0 to 3 make four tries. `p` is destroyed at the end of each failed one, which kills
    // a relay that still runs before the next starts.
    if (attempt >= 3) throw std::runtime_error("relay did not start listening: " + p.err());
  }
}

}  // namespace orvane::test
