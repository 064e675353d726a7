// Runs one test again in a child process of its own, inside a fresh network and mount
// namespace whose hosts file maps made-up names (endpoint.test, sub.endpoint.test,
// other.test, direct.test) to its private loopback. For cases that need the environment
// read afresh (the transport reads it once per process) and names that are not loopback
// (loopback is never proxied): nothing leaves the namespace, even when a case goes wrong.
//
//   TEST(Suite, Case) {
//     if (!inNamespaceChild()) return runInNamespace("Suite.Case", {{"NO_PROXY", "direct.test"}});
//     ... the case, with setenv() before its first outbound request ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/process.h"

namespace orvane::test {

inline constexpr const char* kNamespaceChildVariable = "ORVANE_NAMESPACE_TEST_CHILD";

inline bool inNamespaceChild() {
  return std::getenv(kNamespaceChildVariable) != nullptr;
}

// Runs "Suite.Case" of this binary in the namespace with `env` added to the environment
// (the proxy variables start out unset); the calling test passes when it passed there.
inline void runInNamespace(const std::string& test,
                           std::map<std::string, std::optional<std::string>> env = {}) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string hosts =
      (std::filesystem::temp_directory_path() / ("orvane-hosts-" + std::to_string(getpid()))).string();
  std::ofstream(hosts) << "127.0.0.1 localhost endpoint.test sub.endpoint.test other.test direct.test\n";
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    env.emplace(name, std::nullopt);
  }
  env[kNamespaceChildVariable] = "1";
  const std::string script = "ip link set lo up && mount --bind \"$0\" /etc/hosts && exec \"$@\"";
  RunResult r = run(
      {"/usr/bin/unshare", "-rn", "--mount", "/bin/sh", "-c", script, hosts, self, "--gtest_filter=" + test},
      env, 60s);
  std::filesystem::remove(hosts);
  if (r.status != 0 && r.out.find("[  PASSED  ]") == std::string::npos &&
      (r.err.find("unshare") != std::string::npos || r.err.find("mount") != std::string::npos ||
       r.err.find("ip:") != std::string::npos || r.status == 127)) {
    GTEST_SKIP() << "cannot make a network namespace here (unshare -rn --mount): " << r.err;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace orvane::test
