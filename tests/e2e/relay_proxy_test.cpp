// The relay behind outbound proxies: an item for a plain-HTTP endpoint reaches an HTTP
// proxy in absolute form, and a proxy that refuses ends the exchange with 502. Loopback
// names are never proxied, so the relay runs in network and mount namespaces of its own
// whose hosts file sends endpoint.test to 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "relay_harness.h"
#include "support/sandbox.h"
#include "support/socks5_proxy.h"

namespace orvane::test {
namespace {

void proxyScenario() {
  MockOptions proxyOptions;
  proxyOptions.proxy = true;
  MockUpstream proxy(okAnswer(), proxyOptions);
  Socks5Proxy refusing;
  refusing.refuse(5);
  const std::string endpoint = "http://endpoint.test:8080/api/1/item/";
  const auto env = [](std::string httpProxy) -> std::map<std::string, std::optional<std::string>> {
    return {{"HTTP_PROXY", std::move(httpProxy)}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
  };

  {
    Relay relay(endpoint, env("http://user:secret@127.0.0.1:" + std::to_string(proxy.port())));
    auto a = test::exchange(relay.port, request("POST", "/", kItem));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->body, R"({"err":0})");
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, endpoint);
    EXPECT_EQ(reqs[0].field("Host"), "endpoint.test:8080");
    EXPECT_EQ(reqs[0].field("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(reqs[0].body, kRelayedItem);
  }
  {
    Relay relay(endpoint, env(refusing.url()));
    auto a = test::exchange(relay.port, request("POST", "/", kItem));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(a->body, "Errore nella comunicazione con Rollbar\n");
    EXPECT_EQ(refusing.targets(), (std::vector<Socks5Target>{{3, "endpoint.test", 8080}}));
  }
}

TEST(RelayProxy, ItemsGoThroughTheProxyAndARefusalGives502) {
  const std::string hosts =
      (std::filesystem::temp_directory_path() / ("orvane-proxy-hosts-" + std::to_string(getpid()))).string();
  std::ofstream(hosts) << "127.0.0.1 localhost endpoint.test\n";
  SandboxOutcome outcome = runInSandbox({{hosts, "/etc/hosts"}}, [] { proxyScenario(); });
  std::filesystem::remove(hosts);
  if (!outcome.permitted) {
    GTEST_SKIP() << "this machine does not permit network and mount namespaces (" << outcome.reason << ")";
  }
  EXPECT_TRUE(outcome.passed) << outcome.reason;
}

}  // namespace
}  // namespace orvane::test
