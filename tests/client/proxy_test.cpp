// Proxies from the environment, and redirects between made-up host names, end to end. The transport reads the
// environment once per process, and a proxy is never used for loopback names, so each case runs in a child
// process of its own, inside a network namespace (namespace_child.h).
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/client_error.h"
#include "client_fixture.h"
#include "namespace_child.h"

namespace orvane::test {
namespace {

TEST(ProxyEndToEnd, RequestsGoThroughTheProxyUnlessExempt) {
  if (!inNamespaceChild()) return runInNamespace("ProxyEndToEnd.RequestsGoThroughTheProxyUnlessExempt");

  MockUpstream plain([](MockExchange& x) { x.write(answer(200, {}, "direct:" + x.request.target)); });
  MockOptions tls;
  tls.tls = true;
  MockUpstream secure([](MockExchange& x) { x.write(answer(200, {}, "tunnelled:" + x.request.target)); },
                      tls);
  MockOptions proxyOptions;
  proxyOptions.proxy = true;
  MockUpstream proxy([](MockExchange& x) { x.write(answer(200, {}, "proxied:" + x.request.target)); },
                     proxyOptions);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  setenv("https_proxy", proxyUrl.c_str(), 1);
  setenv("NO_PROXY", "direct.test", 1);

  // Plain http: the proxy gets the absolute URL.
  auto viaProxy =
      fetch(makeRequest("POST", plain.urlFor("endpoint.test", "/item?x=1"), {}, std::string("{}")));
  ASSERT_FALSE(viaProxy.error) << viaProxy.error.message();
  EXPECT_EQ(viaProxy.body, "proxied:" + plain.urlFor("endpoint.test", "/item?x=1"));

  // https: a CONNECT tunnel, then TLS with the endpoint's name; the tunnel's own answer
  // never shows.
  auto tunnelled = fetch(makeRequest("POST", secure.urlFor("endpoint.test", "/item"), {}, std::string("{}")));
  ASSERT_FALSE(tunnelled.error) << tunnelled.error.message();
  EXPECT_EQ(tunnelled.status, 200);
  EXPECT_EQ(tunnelled.body, "tunnelled:/item");
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"endpoint.test:" + std::to_string(secure.port())});

  // Exempt: NO_PROXY names, and loopback whatever NO_PROXY says.
  for (std::string host : {"direct.test", "localhost", "127.0.0.1"}) {
    auto direct = fetch(makeRequest("GET", plain.urlFor(host, "/d")));
    ASSERT_FALSE(direct.error) << host << ": " << direct.error.message();
    EXPECT_EQ(direct.body, "direct:/d") << host;
  }
  EXPECT_EQ(proxy.requests().size(), 2u);  // the absolute-form request and the CONNECT
}

TEST(ProxyEndToEnd, CgiEnvironmentRefusesHttpProxy) {
  if (!inNamespaceChild()) return runInNamespace("ProxyEndToEnd.CgiEnvironmentRefusesHttpProxy");

  MockUpstream plain([](MockExchange& x) { x.write(answer(200, {}, "direct")); });
  MockOptions proxyOptions;
  proxyOptions.proxy = true;
  MockUpstream proxy([](MockExchange& x) { x.write(answer(200, {}, "proxied")); }, proxyOptions);
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("REQUEST_METHOD", "POST", 1);
  auto out = fetch(makeRequest("POST", plain.urlFor("endpoint.test", "/item"), {}, std::string("{}")));
  EXPECT_EQ(out.error, make_error_code(ClientError::proxyRefused));
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
}

TEST(ProxyEndToEnd, RedirectsKeepCredentialsOnSubdomainsOnly) {
  if (!inNamespaceChild()) return runInNamespace("ProxyEndToEnd.RedirectsKeepCredentialsOnSubdomainsOnly");

  // endpoint.test -> sub.endpoint.test (keeps them) -> other.test (drops them) -> back to
  // endpoint.test (still dropped: the chain has left once).
  MockUpstream up([](MockExchange& x) {
    const std::string host = x.request.field("Host").value_or("");
    const std::string port = host.substr(host.find(':'));
    const std::string& t = x.request.target;
    if (t == "/1") {
      x.write(answer(302, {{"Location", "http://sub.endpoint.test" + port + "/2"}}, ""));
    } else if (t == "/2") {
      x.write(answer(307, {{"Location", "http://other.test" + port + "/3"}}, ""));
    } else if (t == "/3") {
      x.write(answer(308, {{"Location", "http://endpoint.test" + port + "/4"}}, ""));
    } else {
      x.write(answer(200, {}, "end"));
    }
  });
  auto out = fetch(makeRequest("POST", up.urlFor("endpoint.test", "/1"),
                               {{"Authorization", "Bearer key"}, {"X-Rollbar-Access-Token", "key"}},
                               std::string("{}")));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "end");
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const bool expected[] = {true, true, false, false};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].field("Authorization").has_value(), expected[i]) << reqs[i].target;
    EXPECT_EQ(reqs[i].field("X-Rollbar-Access-Token").has_value(), expected[i]) << reqs[i].target;
  }
}

}  // namespace
}  // namespace orvane::test
