// What reaches the item endpoint when a client sends an item through the relay: method,
// target, Host, credentials, length, the client's fields and the User-Agent rules, over
// plain HTTP/1.1, HTTPS and HTTP/2.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "http/server.h"
#include "relay_harness.h"

namespace orvane::test {
namespace {

// Sends items through a running relay to an endpoint that the test controls, then checks what
// arrived there, what came back and what was logged. In the table test, a case pairs raw client
// bytes with a check on the recorded request. The loop sends the bytes, waits until the endpoint
// has one request more, and hands the newest one to the check. This pairing relies on the cases
// running one at a time, since they share one relay and one endpoint. The remaining tests each
// start their own relay, for the log line, for HTTPS and for many parallel items over HTTP/2.
struct ForwardCase {
  const char* name;
  std::string request;  // raw bytes sent to the relay
  // Called on the test's own thread once the request is recorded. The lambdas capture the test's
  // locals by reference, so a case must not outlive them.
  std::function<void(const RawRequest&)> check;
};

TEST(RelayForwarding, ItemReachesTheEndpointAsTheFieldRulesSay) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/?src=relay#frag"));
  const std::string target = "/api/1/item/?src=relay";
  const std::string host = "127.0.0.1:" + std::to_string(up.port());

  const ForwardCase cases[] = {
      {"plain POST to the root", request("POST", "/", kItem, {{"Content-Type", "application/json"}}),
       [&](const RawRequest& q) {
         EXPECT_EQ(q.method, "POST");
         EXPECT_EQ(q.target, target);  // endpoint path and query; the fragment never goes out
         EXPECT_EQ(q.field("Host"), host);
         EXPECT_EQ(q.body, kRelayedItem);
         // Comparing the whole list of values, not just one, also fails on a duplicate field. The
         // item shrinks from 76 to 72 bytes because "test-key" is four characters shorter than
         // "client-token".
         EXPECT_EQ(q.values("Content-Length"), std::vector<std::string>{std::to_string(kRelayedItem.size())});
         EXPECT_EQ(q.values("Authorization"), std::vector<std::string>{"Bearer test-key"});
         EXPECT_EQ(q.field("Content-Type"), "application/json");
       }},
      {"incoming path and query play no part", request("POST", "/a/b/c?x=1&y", kItem),
       [&](const RawRequest& q) {
         EXPECT_EQ(q.target, target);
         EXPECT_EQ(q.body, kRelayedItem);
       }},
      {"PUT keeps its method", request("PUT", "/item", kItem),
       [&](const RawRequest& q) { EXPECT_EQ(q.method, "PUT"); }},
      {"PATCH keeps its method", request("PATCH", "/item", kItem),
       [&](const RawRequest& q) { EXPECT_EQ(q.method, "PATCH"); }},
      {"a custom method goes byte for byte", request("NOTIFY", "/item", kItem),
       [&](const RawRequest& q) { EXPECT_EQ(q.method, "NOTIFY"); }},
      {"every client Authorization is replaced by the single bearer value",
       request("POST", "/", kItem,
               {{"Authorization", "Basic Zm9vOmJhcg=="}, {"Authorization", "Bearer other"}}),
       [&](const RawRequest& q) {
         EXPECT_EQ(q.values("Authorization"), std::vector<std::string>{"Bearer test-key"});
       }},
      {"the SDK's placeholder token field carries our key",
       request("POST", "/", kItem, {{"X-Rollbar-Access-Token", "placeholder"}}),
       [&](const RawRequest& q) {
         EXPECT_EQ(q.values("X-Rollbar-Access-Token"), std::vector<std::string>{"test-key"});
       }},
      {"no token field is invented", request("POST", "/", kItem),
       [&](const RawRequest& q) { EXPECT_FALSE(q.field("X-Rollbar-Access-Token")); }},
      {"a client Content-Length is never what goes out",
       request("POST", "/", kItem),  // the relayed body is shorter than the client's
       [&](const RawRequest& q) {
         // The client declared 76 bytes and 72 go out. With the client's number passed on, the
         // endpoint would wait for four bytes that never come.
         EXPECT_EQ(q.values("Content-Length"), std::vector<std::string>{std::to_string(kRelayedItem.size())});
       }},
      {"a chunked item goes out with its length",
       request("POST", "/", std::nullopt, {{"Transfer-Encoding", "chunked"}}) +
           chunked({kItem.substr(0, 10), kItem.substr(10)}),
       [&](const RawRequest& q) {
         // The first chunk ends after ten bytes, inside the member name "body", so neither chunk
         // is valid JSON alone. The relay has to join them before it can rewrite the key and state
         // a length.
         EXPECT_FALSE(q.chunked);
         EXPECT_FALSE(q.field("Transfer-Encoding"));
         EXPECT_EQ(q.values("Content-Length"), std::vector<std::string>{std::to_string(kRelayedItem.size())});
         EXPECT_EQ(q.body, kRelayedItem);
       }},
      {"other fields pass with every value in order",
       request("POST", "/", kItem,
               {{"X-Trace", "one"},
                {"Cookie", "a=1"},
                {"x-trace", "two"},
                {"Referer", "https://app.test/"},
                {"X-Empty", ""}}),
       [&](const RawRequest& q) {
         // The two spellings of the name count as one field, and "two" must stay behind "one"
         // although a Cookie came between them. The extra parentheses keep the macro from
         // splitting the braced list at its comma.
         EXPECT_EQ(q.values("X-Trace"), (std::vector<std::string>{"one", "two"}));
         EXPECT_EQ(q.field("Cookie"), "a=1");
         EXPECT_EQ(q.field("Referer"), "https://app.test/");
         // A dropped field would yield no value at all, which does not equal an empty string, so
         // this tells "present but empty" from "missing".
         EXPECT_EQ(q.field("X-Empty"), "");
       }},
      {"no User-Agent: the client's own product token", request("POST", "/", kItem),
       [&](const RawRequest& q) {
         // Guards the dereference on the next line. Inside the lambda a failed ASSERT leaves only
         // this check, and the loop goes on to the next case.
         ASSERT_TRUE(q.field("User-Agent"));
         EXPECT_FALSE(q.field("User-Agent")->empty());
       }},
      {"User-Agent: only its first value",
       request("POST", "/", kItem, {{"User-Agent", "sdk/1.0"}, {"User-Agent", "second/2.0"}}),
       [&](const RawRequest& q) { EXPECT_EQ(q.values("User-Agent"), std::vector<std::string>{"sdk/1.0"}); }},
      {"an empty User-Agent sends none", request("POST", "/", kItem, {{"User-Agent", ""}}),
       [&](const RawRequest& q) { EXPECT_FALSE(q.field("User-Agent")); }},
  };

  // Running total over all cases, because the shared endpoint keeps the requests of earlier ones.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = test::exchange(relay.port, c.request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, R"({"err":0})");
    ASSERT_TRUE(up.waitForRequests(++seen));
    c.check(up.requests().back());
  }
}

TEST(RelayForwarding, LogLineNamesTheAuthorityTheClientAddressed) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  // Host with a port; an absolute-form target (which overrides Host); HTTP/1.0 without Host.
  ASSERT_TRUE(test::exchange(relay.port, request("POST", "/", kItem, {}, "items.example:8443")));
  ASSERT_TRUE(test::exchange(relay.port,
                             request("POST", "http://absolute.example/item", kItem, {}, "ignored.example")));
  ASSERT_TRUE(test::exchange(relay.port, request("POST", "/", kItem, {}, std::nullopt, "HTTP/1.0")));
  ASSERT_TRUE(up.waitForRequests(3));

  auto lines = relay.receivedLines();
  // Must stop the test on a mismatch, since the lines are indexed below. The exchanges ran one
  // after another, so the lines stand in sending order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" received from items.example:8443")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" received from absolute.example")) << lines[1];
  // With no authority the line ends in the space after "from"; receivedLines() searches for that
  // space too, so the line is still found.
  EXPECT_TRUE(lines[2].ends_with(" received from ")) << lines[2];
  // "YYYY/MM/DD HH:MM:SS received from ..."
  EXPECT_EQ(lines[0].find(" received from "), 19u) << lines[0];
}

TEST(RelayForwarding, HttpsEndpointTrustedThroughSslCertFile) {
  MockOptions tls;
  tls.tls = true;
  MockUpstream up(okAnswer(), tls);
  // The relay has to accept a certificate issued by the test's own CA, so it gets that CA file
  // through its environment.
  Relay relay(up.url("/api/1/item/"),
              {{"SSL_CERT_FILE", TestCa::instance().caFile}, {"SSL_CERT_DIR", std::nullopt}});

  auto resp = test::exchange(relay.port, request("POST", "/", kItem));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"err":0})");
  ASSERT_TRUE(up.waitForRequests(1));
  auto q = up.requests().front();
  EXPECT_EQ(q.body, kRelayedItem);
  EXPECT_EQ(q.field("Authorization"), "Bearer test-key");
  // The TLS endpoint is addressed as "localhost", where the plain one above uses 127.0.0.1.
  EXPECT_EQ(q.field("Host"), "localhost:" + std::to_string(up.port()));
}

TEST(RelayForwarding, ConcurrentItemsShareAnHttp2ConnectionPerThread) {
  if (!H2Server::available()) GTEST_SKIP() << "nghttpd is not installed";
  H2Server up(100);
  Relay relay(up.url("/api/1/item/"),
              {{"SSL_CERT_FILE", TestCa::instance().caFile}, {"SSL_CERT_DIR", std::nullopt}});

  // The endpoint echoes each body: every client gets its own item back, rewritten.
  constexpr int kClients = 40;
  std::vector<std::optional<Response>> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::string item = R"({"n":)" + std::to_string(i) + "}";
      answers[static_cast<std::size_t>(i)] = test::exchange(relay.port, request("POST", "/", item));
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const auto& a = answers[static_cast<std::size_t>(i)];
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, R"({"access_token":"test-key","n":)" + std::to_string(i) + "}");
  }
  // Each of the relay's event loops has a transport of its own, and its items share that
  // transport's one connection.
  const int threads = eventLoopCount();
  EXPECT_GE(up.connections(), 1);
  EXPECT_LE(up.connections(), threads);
}

}  // namespace
}  // namespace orvane::test
