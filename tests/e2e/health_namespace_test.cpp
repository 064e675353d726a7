// The real binary's "/health" against its fixed ping address. The test runs in network
// and mount namespaces of its own: a hosts file there sends the service's API host to
// 127.0.0.1, where a TLS server on port 443 plays the ping, and the test CA is laid over
// the system's CA bundle. The relay runs without SSL_CERT_FILE and SSL_CERT_DIR, so it
// trusts the ping server through the system's default store alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "support/http_client.h"
#include "support/mock_upstream.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace orvane::test {
namespace {

constexpr const char* kSystemHosts = "/etc/hosts";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

const std::string kReachableOk =
    R"({"message":"Proxy is running","rollbar":"reachable","rollbar_status":"OK","status":"ok"})"
    "\n";
const std::string kUnreachable =
    R"({"message":"Proxy is running","rollbar":"unreachable","rollbar_status":"error","status":"ok"})"
    "\n";

// A temporary directory, removed with its contents.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-health-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The relay with every setting that could steer the probe elsewhere removed: no CA
// variables (the system store decides) and no proxies.
const std::map<std::string, std::optional<std::string>> kRelayEnv = {
    {"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
    {"https_proxy", std::nullopt},   {"HTTP_PROXY", std::nullopt},   {"http_proxy", std::nullopt},
    {"NO_PROXY", std::nullopt},      {"no_proxy", std::nullopt},
};

void expectHealthAnswer(const std::optional<Response>& resp, const std::string& body, bool head = false) {
  ASSERT_TRUE(resp) << "no answer";
  EXPECT_EQ(resp->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp->field("Content-Type"), "application/json");
  EXPECT_EQ(resp->count("Content-Type"), 1);
  EXPECT_EQ(resp->field("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(resp->chunked);
  EXPECT_TRUE(resp->field("Date"));
  EXPECT_EQ(resp->body, head ? "" : body);
}

// Runs the scenario inside the sandbox; see the file comment.
void pingScenario() {
  // What the ping server answers next, and a gate that holds its answer back.
  std::atomic<int> pingStatus{200};
  std::atomic<bool> holdAnswer{false};
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<bool> answeredAfterHangUp{false};

  MockOptions options;
  options.tls = true;
  options.port = 443;
  MockUpstream ping(
      [&](MockExchange& x) {
        if (holdAnswer) {
          if (release.wait_for(10s) != std::future_status::ready) return;
          // The probe must still be waiting for its answer: the caller's hang-up ends nothing.
          answeredAfterHangUp = !x.waitForPeerClose(100ms) && x.write(answer(200));
          return;
        }
        x.write(answer(pingStatus, {{"Content-Type", "application/json"}}, R"({"result":"pong"})"));
      },
      options);

  // The item endpoint points elsewhere: the probe must not follow it.
  std::atomic<int> itemRequests{0};
  MockUpstream items([&](MockExchange& x) {
    ++itemRequests;
    x.write(answer(200));
  });

  int port = 0;
  Process relay = startRelay(port, {"-key", "test-key", "-endpoint", items.url("/api/1/item/")}, kRelayEnv);

  // The ping answers 200.
  expectHealthAnswer(exchange(port, "GET /health HTTP/1.1\r\nHost: relay.test\r\n\r\n"), kReachableOk);
  EXPECT_EQ(kReachableOk.size(), 89u);
  {
    auto reqs = ping.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/1/status/ping");
    EXPECT_EQ(reqs[0].field("Host"), "api.rollbar.com");
    EXPECT_FALSE(reqs[0].field("Authorization"));
    EXPECT_FALSE(reqs[0].field("X-Rollbar-Access-Token"));
  }

  // HEAD: the same fields, no body.
  expectHealthAnswer(exchange(port, "HEAD /health HTTP/1.1\r\nHost: relay.test\r\n\r\n", true), kReachableOk,
                     true);

  // Whatever the method, query, fields or body, the same report.
  for (const char* request : {
           "POST /health?verbose=1 HTTP/1.1\r\nHost: relay.test\r\nContent-Type: application/json\r\n"
           "Content-Length: 13\r\n\r\n{\"access\":1}\n",
           "PUT /health HTTP/1.1\r\nHost: relay.test\r\nTransfer-Encoding: "
           "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
           "DELETE /health? HTTP/1.1\r\nHost: relay.test\r\nAuthorization: Bearer x\r\n\r\n",
           "OPTIONS /health HTTP/1.0\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    expectHealthAnswer(exchange(port, request), kReachableOk);
  }

  // The ping fails: still 200, the failure body.
  pingStatus = 503;
  expectHealthAnswer(exchange(port, "GET /health HTTP/1.1\r\nHost: relay.test\r\n\r\n"), kUnreachable);
  EXPECT_EQ(kUnreachable.size(), 94u);

  // The caller hangs up while the probe waits: the probe still gets its answer, and the
  // relay goes on serving.
  holdAnswer = true;
  std::size_t before = ping.requests().size();
  {
    Connection gone(port);
    gone.send("GET /health HTTP/1.1\r\nHost: relay.test\r\n\r\n");
    ASSERT_TRUE(ping.waitForRequests(before + 1));
  }
  usleep(200 * 1000);  // let the relay see the hang-up before the ping answers
  released.set_value();
  for (int i = 0; i < 1000 && !answeredAfterHangUp; ++i) usleep(10 * 1000);
  EXPECT_TRUE(answeredAfterHangUp) << "the probe ended with the caller";
  holdAnswer = false;
  pingStatus = 200;
  expectHealthAnswer(exchange(port, "GET /health HTTP/1.1\r\nHost: relay.test\r\n\r\n"), kReachableOk);

  EXPECT_EQ(itemRequests, 0);
  // Nothing logged but the start line.
  relay.drain();
  EXPECT_EQ(relay.err().find('\n'), relay.err().size() - 1) << relay.err();
}

TEST(HealthEndToEndTest, ProbesTheServicePingAtItsFixedAddress) {
  TempDir dir;
  std::string hosts = (dir.path / "hosts").string();
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 api.rollbar.com\n";
  const TestCa& ca = TestCa::instance();  // made before the fork, removed at exit

  SandboxOutcome outcome =
      runInSandbox({{hosts, kSystemHosts}, {ca.caFile, kSystemCaBundle}}, [] { pingScenario(); });
  if (!outcome.permitted) {
    GTEST_SKIP() << "this machine does not permit network and mount namespaces (" << outcome.reason
                 << "); the fixed ping address cannot be redirected to a local server";
  }
  EXPECT_TRUE(outcome.passed) << outcome.reason;
}

}  // namespace
}  // namespace orvane::test
