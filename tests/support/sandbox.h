// Running part of a test in network and mount namespaces of its own, where a test can
// bind ports such as 443 and lay its own files over system files (/etc/hosts, the CA
// bundle) without touching the machine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

struct BindMount {
  std::string source;  // an existing file of the test
  std::string target;  // an existing file of the system, hidden by `source` inside the sandbox
};

struct SandboxOutcome {
  // false: this machine does not let the test make the namespaces; `reason` says what failed.
  bool permitted = false;
  // The body ran and raised no test failure (its failures are printed by the child as they happen).
  bool passed = false;
  std::string reason;  // why the sandbox could not be made or the body did not finish
};

// Forks a child that enters a new network namespace (only a loopback interface, brought up)
// and a new mount namespace (private, so nothing leaks out), inside a new user namespace
// when the test lacks the privilege without one; bind-mounts each source over its target;
// then runs `body` and exits. Child processes that `body` starts stay in its process group,
// which is killed if the child outlives `timeout`.
SandboxOutcome runInSandbox(const std::vector<BindMount>& mounts, const std::function<void()>& body,
                            std::chrono::milliseconds timeout = 120s);

}  // namespace orvane::test
