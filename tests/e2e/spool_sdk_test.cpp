// The spooled answer as the service's own clients read it: the Node.js SDK (rollbar.js 2.x
// and 3.x) and a Go client (github.com/stvp/roll) take it for success, where the same item
// without a spool is a failure to them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "relay_harness.h"
#include "spool/spool_dir.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

const std::string kSdkDir = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/sdk";

// The endpoint's address while it is down: `held` keeps the port from every other test's
// server until the test releases it for its own.
std::string downEndpoint(const RefusingPort& held) {
  return "http://127.0.0.1:" + std::to_string(held.port()) + "/api/1/item/";
}

bool onPath(const std::string& program) {
  return run({"/bin/sh", "-c", "command -v " + program}).status == 0;
}

TEST(SpoolSdk, RollbarJsTakesTheSpooledAnswerForSuccess) {
  if (!onPath("node")) GTEST_SKIP() << "node is not installed";
  for (const char* version : {"2", "3"}) {
    SCOPED_TRACE(std::string("rollbar.js ") + version);
    const std::string module =
        std::string(ORVANE_SOURCE_DIR) + "/tests/browser/node_modules/rollbar-" + version;
    if (!fs::exists(module)) GTEST_SKIP() << "scripts/install-deps.sh installs " << module;
    RefusingPort held;
    const std::string endpoint = downEndpoint(held);
    auto sdk = [&](const Relay& relay) {
      return run({"/usr/bin/env", "node", kSdkDir + "/rollbar_node.js", module,
                  "http://127.0.0.1:" + std::to_string(relay.port) + "/api/1/item/"});
    };

    // Without a spool the SDK learns that the item was lost.
    Relay plain(endpoint, {{"ORVANE_SPOOL_DIR", std::nullopt}});
    RunResult lost = sdk(plain);
    ASSERT_EQ(lost.status, 0) << lost.out << lost.err;
    EXPECT_EQ(lost.out.find(R"("err":null)"), std::string::npos) << lost.out;

    SpoolDir dir;
    Relay relay(endpoint, {{"ORVANE_SPOOL_DIR", dir.path()}});
    RunResult r = sdk(relay);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(R"({"err":null,"data":{"id":null,"uuid":")"), std::string::npos) << r.out;
    // The uuid the SDK got back is the one it sent, and the item arrives with it.
    const auto at = r.out.find(R"("uuid":")");
    ASSERT_NE(at, std::string::npos);
    const std::string uuid = r.out.substr(at + 8, 36);
    held.release();
    MockOptions o;
    o.port = held.port();
    MockUpstream up(okAnswer(), o);
    ASSERT_TRUE(up.waitForRequests(1, 20s));
    EXPECT_NE(up.requests()[0].body.find(R"("uuid":")" + uuid + "\""), std::string::npos);
    EXPECT_NE(up.requests()[0].body.find(R"("access_token":"test-key")"), std::string::npos);
  }
}

TEST(SpoolSdk, AGoClientTakesTheSpooledAnswerForSuccess) {
  if (!onPath("go") || !fs::exists("/usr/share/gocode/src/github.com/stvp/roll")) {
    GTEST_SKIP() << "scripts/install-deps.sh installs golang-go and golang-github-stvp-roll-dev";
  }
  SpoolDir cache;
  // Debian's Go libraries are a GOPATH tree; the build cache goes to the test's own directory.
  const std::map<std::string, std::optional<std::string>> goEnv{{"GOPATH", "/usr/share/gocode"},
                                                                {"GO111MODULE", "off"},
                                                                {"GOCACHE", cache.root() + "/gocache"},
                                                                {"HOME", cache.root()},
                                                                {"GOFLAGS", std::nullopt}};
  RunResult built =
      run({"/usr/bin/env", "go", "build", "-o", cache.root() + "/roll_client", kSdkDir + "/roll_client.go"},
          goEnv, 120s);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  RefusingPort held;
  const std::string endpoint = downEndpoint(held);
  auto client = [&](const Relay& relay) {
    return run(
        {cache.root() + "/roll_client", "http://127.0.0.1:" + std::to_string(relay.port) + "/api/1/item/"});
  };

  Relay plain(endpoint, {{"ORVANE_SPOOL_DIR", std::nullopt}});
  EXPECT_EQ(client(plain).out, "error Rollbar returned 502 Bad Gateway\n");

  // This client sets no data.uuid: the item is spooled because it certainly was not taken.
  SpoolDir dir;
  Relay relay(endpoint, {{"ORVANE_SPOOL_DIR", dir.path()}});
  EXPECT_EQ(client(relay).out, "ok \n");
  held.release();
  MockOptions o;
  o.port = held.port();
  MockUpstream up(okAnswer(), o);
  ASSERT_TRUE(up.waitForRequests(1, 20s));
  EXPECT_NE(up.requests()[0].body.find("store and forward"), std::string::npos);
}

}  // namespace
}  // namespace orvane::test
