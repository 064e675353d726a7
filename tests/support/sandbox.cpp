#include "support/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace orvane::test {
namespace {

// Exit statuses of the child.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kNotPermitted = 77;  // the automake convention for "skipped"

bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool isPermissionError(int err) {
  return err == EPERM || err == EACCES || err == EINVAL || err == ENOSPC || err == EUSERS || err == ENOSYS;
}

// Enters the namespaces. Returns the failure's text, or nullopt. `permitted` turns false
// when the failure means that this machine forbids the namespaces.
std::optional<std::string> enterNamespaces(bool& permitted) {
  permitted = true;
  // Privileged (root with CAP_SYS_ADMIN): the two namespaces alone.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    if (!isPermissionError(errno)) return errnoText("unshare(net, mount)");
    // Otherwise a user namespace in which the test is root, as `unshare -r` makes it.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
      permitted = !isPermissionError(errno);
      return errnoText("unshare(user, net, mount)");
    }
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      permitted = !isPermissionError(errno);
      return errnoText("writing the user namespace's id maps");
    }
  }
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    permitted = !isPermissionError(errno);
    return errnoText("making / private");
  }
  return std::nullopt;
}

std::optional<std::string> bringUpLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  std::optional<std::string> failure;
  if (!ok) failure = errnoText("bringing up lo");
  ::close(fd);
  return failure;
}

[[noreturn]] void childMain(int reportFd, const std::vector<BindMount>& mounts,
                            const std::function<void()>& body) {
  auto fail = [&](int status, const std::string& text) {
    (void)!::write(reportFd, text.data(), text.size());
    std::fflush(nullptr);
    ::_exit(status);
  };
  bool permitted = true;
  if (auto failure = enterNamespaces(permitted)) fail(permitted ? kFailed : kNotPermitted, *failure);
  if (auto failure = bringUpLoopback()) fail(kFailed, *failure);
  for (const auto& m : mounts) {
    if (::mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      int err = errno;
      std::string text = errnoText("bind-mounting " + m.source + " over " + m.target);
      fail(err == EPERM || err == EACCES ? kNotPermitted : kFailed, text);
    }
  }
  try {
    body();
  } catch (const std::exception& e) {
    fail(kFailed, std::string("the sandboxed body threw: ") + e.what());
  } catch (...) {
    fail(kFailed, "the sandboxed body threw");
  }
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? kFailed : kPassed);
}

}  // namespace

SandboxOutcome runInSandbox(const std::vector<BindMount>& mounts, const std::function<void()>& body,
                            std::chrono::milliseconds timeout) {
  SandboxOutcome outcome;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome.permitted = true;
    outcome.reason = errnoText("pipe");
    return outcome;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    outcome.permitted = true;
    outcome.reason = errnoText("fork");
    return outcome;
  }
  if (pid == 0) {
    ::close(report[0]);
    // A group of its own, so that whatever the body starts can be stopped with it.
    ::setpgid(0, 0);
    childMain(report[1], mounts, body);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);  // also from this side, so the group exists before any kill below

  // Waits without reaping, so that the child's id (and its group's) stays taken until the
  // group has been killed below.
  std::optional<int> status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      outcome.reason = "the sandboxed body did not finish in time";
      status = kFailed;
    } else {
      ::usleep(10000);
    }
  }
  // Whatever the body left running goes with it.
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);

  char buf[1024];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0)
    outcome.reason.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);

  outcome.permitted = *status != kNotPermitted;
  outcome.passed = *status == kPassed && outcome.reason.empty();
  if (!outcome.passed && outcome.reason.empty()) {
    outcome.reason = "the sandboxed body ended with status " + std::to_string(*status);
  }
  return outcome;
}

}  // namespace orvane::test
