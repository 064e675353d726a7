// Our own transport through proxies: requests in absolute form to an http or https proxy,
// CONNECT tunnels through both (TLS inside TLS through the latter, HTTP/2 inside where the
// endpoint offers it), SOCKS5 with the target's name resolved here (socks5) or by the proxy
// (socks5h), proxies that refuse, and one pool per (proxy, target). Most cases hand the transport a hop with
// its proxy as the redirect loop does, so they need neither the environment nor made-up names; the end-to-end
// cases at the bottom go through HttpClient and the proxy variables in a namespace child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/transport.h"
#include "client/proxy_codec.h"
#include "client_fixture.h"
#include "namespace_child.h"
#include "support/socks5_proxy.h"

namespace orvane::test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct HopOutcome {
  error_code error;
  int status = 0;
  std::string body;
};

// A POST of "{}" to scheme://host:port/item?x=1, as the redirect loop hands it over.
HopRequest hopTo(std::string_view scheme, std::string_view host, int port, std::string proxy) {
  HopRequest hop;
  hop.https = scheme == "https";
  hop.host = std::string(host);
  hop.port = static_cast<unsigned>(port);
  hop.hostField = hop.host + ":" + std::to_string(port);
  hop.target = "/item?x=1";
  hop.method = "POST";
  hop.body = std::make_shared<const std::string>("{}");
  hop.proxy = std::move(proxy);
  // A hung case fails instead of holding the test up.
  hop.deadline = std::chrono::steady_clock::now() + 20s;
  hop.deadlineError = ClientError::timeout;
  return hop;
}

asio::awaitable<HopOutcome> exchangeAsync(HopRequest hop) {
  HopOutcome out;
  auto x = Transport::instance().start(std::move(hop));
  auto head = co_await x->head();
  if (!head) {
    out.error = head.error();
  } else {
    out.status = head->status;
    for (;;) {
      auto piece = co_await x->piece();
      if (!piece) out.error = piece.error();
      if (!piece || piece->empty()) break;
      out.body += *piece;
    }
  }
  x->close();
  co_return out;
}

// Runs one hop on the process-wide transport and reads its answer to the end.
HopOutcome exchange(HopRequest hop) {
  asio::io_context ioc;
  HopOutcome out;
  asio::co_spawn(ioc, exchangeAsync(std::move(hop)), [&](std::exception_ptr e, HopOutcome o) {
    if (e) std::rethrow_exception(e);
    out = std::move(o);
  });
  ioc.run();
  return out;
}

MockOptions proxyOptions(bool tls) {
  MockOptions o;
  o.proxy = true;
  o.tls = tls;
  return o;
}

MockOptions tlsOptions() {
  MockOptions o;
  o.tls = true;
  return o;
}

// The URL of a MockUpstream proxy, with `userinfo` ("user:password@") when given.
std::string proxyUrl(const MockUpstream& proxy, bool tls, std::string_view userinfo = {}) {
  return std::string(tls ? "https://" : "http://") + std::string(userinfo) +
         "127.0.0.1:" + std::to_string(proxy.port());
}

// "user:p%40ss" is read as the password "p@ss".
constexpr std::string_view kUserinfo = "user:p%40ss@";
constexpr std::string_view kBasic = "Basic dXNlcjpwQHNz";

struct ProxyCase {
  const char* name;
  bool tlsProxy;
  bool credentials;
};

constexpr ProxyCase kProxyCases[] = {
    {"http proxy", false, false},
    {"http proxy with credentials", false, true},
    {"https proxy", true, false},
    {"https proxy with credentials", true, true},
};

TEST(TransportProxy, HttpTargetGoesToTheProxyInAbsoluteForm) {
  for (const auto& c : kProxyCases) {
    SCOPED_TRACE(c.name);
    MockUpstream proxy([](MockExchange& x) { x.write(answer(200, {}, "proxied " + x.request.target)); },
                       proxyOptions(c.tlsProxy));
    const std::string url = proxyUrl(proxy, c.tlsProxy, c.credentials ? kUserinfo : "");
    const std::string absolute = "http://endpoint.test:8080/item?x=1";

    // Twice: the second request reuses the connection and carries the credentials again.
    for (int i = 0; i < 2; ++i) {
      auto out = exchange(hopTo("http", "endpoint.test", 8080, url));
      ASSERT_FALSE(out.error) << out.error.message();
      EXPECT_EQ(out.body, "proxied " + absolute);
    }
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, absolute);
      EXPECT_EQ(r.field("Host"), "endpoint.test:8080");
      EXPECT_EQ(r.field("Proxy-Authorization"),
                c.credentials ? std::optional<std::string>(kBasic) : std::nullopt);
      EXPECT_EQ(r.body, "{}");
    }
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_TRUE(proxy.tunnels().empty());
  }
}

TEST(TransportProxy, HttpsTargetThroughAConnectTunnel) {
  for (const auto& c : kProxyCases) {
    SCOPED_TRACE(c.name);
    MockUpstream target(
        [](MockExchange& x) {
          x.write(
              answer(200, {}, "tunnelled " + x.request.target + " " + x.request.field("Host").value_or("")));
        },
        tlsOptions());
    MockUpstream proxy([](MockExchange& x) { x.write(answer(500, {}, "not for the proxy")); },
                       proxyOptions(c.tlsProxy));
    const std::string url = proxyUrl(proxy, c.tlsProxy, c.credentials ? kUserinfo : "");
    const std::string authority = "endpoint.test:" + std::to_string(target.port());

    // The target's certificate is checked for endpoint.test, the name the proxy never resolves.
    for (int i = 0; i < 2; ++i) {
      auto out = exchange(hopTo("https", "endpoint.test", target.port(), url));
      ASSERT_FALSE(out.error) << out.error.message();
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body, "tunnelled /item?x=1 " + authority);
    }
    EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{authority});
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "CONNECT");
    EXPECT_EQ(reqs[0].target, authority);
    EXPECT_EQ(reqs[0].field("Host"), authority);
    EXPECT_EQ(reqs[0].field("Proxy-Authorization"),
              c.credentials ? std::optional<std::string>(kBasic) : std::nullopt);
    EXPECT_EQ(target.requests().size(), 2u);
    EXPECT_EQ(target.connections(), 1);
  }
}

TEST(TransportProxy, Http2InsideATunnel) {
  if (!H2Server::available()) GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  for (bool tlsProxy : {false, true}) {
    SCOPED_TRACE(tlsProxy ? "https proxy" : "http proxy");
    H2Server h2;
    h2.addFile("item", "i");
    const std::string base = h2.url("");
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    MockUpstream proxy([](MockExchange& x) { x.write(answer(500, {}, "not for the proxy")); },
                       proxyOptions(tlsProxy));

    // Concurrent exchanges share one tunnel: the endpoint's streams, not more tunnels.
    constexpr int kExchanges = 10;
    asio::io_context ioc;
    int ok = 0;
    for (int i = 0; i < kExchanges; ++i) {
      asio::co_spawn(ioc, exchangeAsync(hopTo("https", "localhost", port, proxyUrl(proxy, tlsProxy))),
                     [&](std::exception_ptr, HopOutcome o) {
                       EXPECT_FALSE(o.error) << o.error.message();
                       ok += o.status == 200 && o.body == "{}";  // echoed
                     });
    }
    ioc.run();
    EXPECT_EQ(ok, kExchanges);
    EXPECT_EQ(proxy.tunnels().size(), 1u);
    EXPECT_EQ(h2.connections(), 1);
  }
}

TEST(TransportProxy, Socks5ResolvesHereAndSocks5hLeavesTheNameToTheProxy) {
  MockUpstream plain([](MockExchange& x) { x.write(answer(200, {}, "plain " + x.request.target)); });
  MockUpstream secure([](MockExchange& x) { x.write(answer(200, {}, "secure " + x.request.target)); },
                      tlsOptions());
  struct Case {
    const char* name;
    const char* scheme;  // of the proxy URL
    bool https;          // of the target
    const char* host;
    bool credentials;
    bool sendsName;  // rather than an address
  };
  const Case cases[] = {
      {"socks5h sends the name", "socks5h", false, "endpoint.test", false, true},
      {"socks5h with credentials, TLS inside", "socks5h", true, "endpoint.test", true, true},
      {"socks5 sends the address it looked up", "socks5", false, "localhost", false, false},
      {"socks5 with credentials, TLS inside", "socks5", true, "localhost", true, false},
      {"socks5h sends an IPv4 literal as an address", "socks5h", false, "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5ProxyOptions options;
    if (c.credentials) options = {.user = "user", .password = "p@ss"};
    Socks5Proxy socks(options);
    const MockUpstream& up = c.https ? secure : plain;
    const std::string url = std::string(c.scheme) + "://" + std::string(c.credentials ? kUserinfo : "") +
                            "127.0.0.1:" + std::to_string(socks.port());

    auto out = exchange(hopTo(c.https ? "https" : "http", c.host, up.port(), url));
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.body, std::string(c.https ? "secure" : "plain") + " /item?x=1");

    ASSERT_EQ(socks.targets().size(), 1u);
    const Socks5Target t = socks.targets()[0];
    EXPECT_EQ(t.port, up.port());
    if (c.sendsName) {
      EXPECT_EQ(t, (Socks5Target{3, c.host, up.port()}));
    } else {  // localhost may come first as ::1
      EXPECT_TRUE(t == (Socks5Target{1, "127.0.0.1", up.port()}) || t == (Socks5Target{4, "::1", up.port()}))
          << int(t.atyp) << " " << t.host;
    }
    using Methods = std::vector<std::uint8_t>;
    const Methods offered = c.credentials ? Methods{0x00, 0x02} : Methods{0x00};
    EXPECT_EQ(socks.greetings(), std::vector<Methods>(1, offered));
    using Credentials = std::vector<std::pair<std::string, std::string>>;
    const Credentials sent = c.credentials ? Credentials{{"user", "p@ss"}} : Credentials{};
    EXPECT_EQ(socks.credentials(), sent);
  }
}

TEST(TransportProxy, AProxyThatRefusesFailsTheExchange) {
  MockUpstream target([](MockExchange& x) { x.write(answer(200, {}, "reached")); }, tlsOptions());
  // Plain servers standing in for proxies: their handler answers the CONNECT itself.
  MockUpstream needsAuth([](MockExchange& x) {
    x.write(answer(407, {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}, "who are you"));
  });
  MockUpstream talksTooSoon(
      [](MockExchange& x) { x.write("HTTP/1.1 200 Connection established\r\n\r\nhello"); });
  MockUpstream hangsUp([](MockExchange& x) { x.closeAfter(); });
  MockOptions untrusted = proxyOptions(true);
  untrusted.untrusted = true;
  MockUpstream untrustedProxy([](MockExchange&) {}, untrusted);
  Socks5Proxy refusing;
  refusing.refuse(5);
  Socks5Proxy wantsCredentials({.user = "user", .password = "secret"});
  const std::string wrongCredentials =
      "socks5h://user:wrong@127.0.0.1:" + std::to_string(wantsCredentials.port());

  struct Case {
    const char* name;
    std::string proxy;
    error_code expected;  // none: any failure
  };
  const Case cases[] = {
      {"CONNECT answered 407", proxyUrl(needsAuth, false), ProxyError::connectRefused},
      {"bytes after the 2xx", proxyUrl(talksTooSoon, false), ProxyError::extraBytes},
      {"closed before answering", proxyUrl(hangsUp, false), ProxyError::closedEarly},
      {"https proxy with an untrusted certificate", proxyUrl(untrustedProxy, true), {}},
      {"SOCKS5 reply 5, connection refused", refusing.url(), ProxyError::socksConnectionRefused},
      {"SOCKS5 credentials rejected", wrongCredentials, ProxyError::socksAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange(hopTo("https", "endpoint.test", target.port(), c.proxy));
    if (c.expected) {
      EXPECT_EQ(out.error, c.expected) << out.error.message();
    } else {
      EXPECT_TRUE(out.error);
    }
    EXPECT_EQ(out.status, 0);
  }
  EXPECT_TRUE(target.requests().empty());
  EXPECT_EQ(refusing.targets().size(), 1u);

  // Without a tunnel, a proxy's refusal is an answer like any other.
  auto forwarded = exchange(hopTo("http", "endpoint.test", 8080, proxyUrl(needsAuth, false)));
  ASSERT_FALSE(forwarded.error) << forwarded.error.message();
  EXPECT_EQ(forwarded.status, 407);
  EXPECT_EQ(forwarded.body, "who are you");
}

TEST(TransportProxy, OnePoolPerProxyAndTarget) {
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "direct")); });
  const auto handler = [](MockExchange& x) { x.write(answer(200, {}, "proxied")); };
  MockUpstream first(handler, proxyOptions(false));
  MockUpstream second(handler, proxyOptions(false));
  const std::string viaFirst = proxyUrl(first, false);
  const std::string viaFirstAsUser = proxyUrl(first, false, kUserinfo);
  const std::string viaSecond = proxyUrl(second, false);

  struct Step {
    const char* host;
    std::string proxy;
    const char* body;
  };
  const Step steps[] = {
      {"127.0.0.1", viaFirst, "proxied"},        // a new connection to the first proxy
      {"127.0.0.1", viaFirst, "proxied"},        // the same one again
      {"127.0.0.1", viaSecond, "proxied"},       // another proxy: a pool of its own
      {"127.0.0.1", viaFirstAsUser, "proxied"},  // the first proxy as another user
      {"other.test", viaFirst, "proxied"},       // the first proxy for another target
      {"127.0.0.1", "", "direct"},               // the target itself, direct
      {"127.0.0.1", "", "direct"},               // and again
      {"127.0.0.1", viaFirst, "proxied"},        // the first pool is still there
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.host) + " via '" + s.proxy + "'");
    auto out = exchange(hopTo("http", s.host, up.port(), s.proxy));
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.body, s.body);
  }
  EXPECT_EQ(first.connections(), 3);
  EXPECT_EQ(first.requests().size(), 5u);
  EXPECT_EQ(second.connections(), 1);
  EXPECT_EQ(up.connections(), 1);
  EXPECT_EQ(up.requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// End to end: the proxy variables and NO_PROXY.

TEST(TransportProxyEndToEnd, PlainHttpThroughAProxy) {
  if (!inNamespaceChild()) {
    return runInNamespace("TransportProxyEndToEnd.PlainHttpThroughAProxy");
  }
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "direct " + x.request.target)); });
  MockUpstream proxy([](MockExchange& x) { x.write(answer(200, {}, "proxied " + x.request.target)); },
                     proxyOptions(false));
  setenv("http_proxy", proxyUrl(proxy, false, kUserinfo).c_str(), 1);
  setenv("NO_PROXY", "direct.test", 1);

  // Neither the URL's user info nor its fragment goes into the absolute form.
  const std::string port = std::to_string(up.port());
  auto out =
      fetch(makeRequest("POST", "http://u:p@endpoint.test:" + port + "/item?x=1#f", {}, std::string("{}")));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "proxied http://endpoint.test:" + port + "/item?x=1");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].field("Proxy-Authorization"), kBasic);
  // The connection waits in the transport's pool.
  EXPECT_EQ(Transport::instance().idleConnections(), 1u);

  auto direct = fetch(makeRequest("GET", up.urlFor("direct.test", "/d")));
  ASSERT_FALSE(direct.error) << direct.error.message();
  EXPECT_EQ(direct.body, "direct /d");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(TransportProxyEndToEnd, TunnelsAndSocks) {
  if (!inNamespaceChild()) {
    return runInNamespace("TransportProxyEndToEnd.TunnelsAndSocks");
  }
  MockUpstream plain([](MockExchange& x) { x.write(answer(200, {}, "plain " + x.request.target)); });
  MockUpstream secure([](MockExchange& x) { x.write(answer(200, {}, "secure " + x.request.target)); },
                      tlsOptions());
  MockUpstream proxy([](MockExchange& x) { x.write(answer(500, {}, "not for the proxy")); },
                     proxyOptions(true));
  Socks5Proxy socks;
  setenv("HTTPS_PROXY", proxyUrl(proxy, true).c_str(), 1);
  // socks5 from the environment is read as socks5h: the proxy resolves the name.
  setenv("HTTP_PROXY", ("socks5://127.0.0.1:" + std::to_string(socks.port())).c_str(), 1);
  setenv("no_proxy", "other.test", 1);  // a name the TLS server's certificate holds

  auto tunnelled = fetch(makeRequest("POST", secure.urlFor("endpoint.test", "/item"), {}, std::string("{}")));
  ASSERT_FALSE(tunnelled.error) << tunnelled.error.message();
  EXPECT_EQ(tunnelled.body, "secure /item");
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"endpoint.test:" + std::to_string(secure.port())});

  auto viaSocks = fetch(makeRequest("POST", plain.urlFor("endpoint.test", "/item"), {}, std::string("{}")));
  ASSERT_FALSE(viaSocks.error) << viaSocks.error.message();
  EXPECT_EQ(viaSocks.body, "plain /item");
  EXPECT_EQ(socks.targets(), (std::vector<Socks5Target>{{3, "endpoint.test", plain.port()}}));

  for (const MockUpstream* up : {&plain, &secure}) {
    auto direct = fetch(makeRequest("GET", up->urlFor("other.test", "/d")));
    ASSERT_FALSE(direct.error) << direct.error.message();
    EXPECT_THAT(direct.body, ::testing::EndsWith(" /d"));
  }
  EXPECT_EQ(proxy.tunnels().size(), 1u);
  EXPECT_EQ(socks.targets().size(), 1u);
  EXPECT_EQ(Transport::instance().idleConnections(), 4u);
}

}  // namespace
}  // namespace orvane::test
