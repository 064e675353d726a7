// The relay in front of an HTTP/2 endpoint over TLS that ends every connection with GOAWAY
// after 50 streams, as servers with a per-connection request cap do: items posted at once
// are each answered 200 and each delivered exactly once.
#include <gtest/gtest.h>

#include <map>

#include "relay_harness.h"
#include "support/h2_tls_server.h"

namespace orvane::test {
namespace {

std::string numberedItem(int i) {
  return R"({"data":{"body":{"message":{"body":"item )" + std::to_string(i) +
         R"("}}},"access_token":"client-token"})";
}

std::string relayedItem(int i) {
  return R"({"access_token":"test-key","data":{"body":{"message":{"body":"item )" + std::to_string(i) +
         R"("}}}})";
}

TEST(RelayHttp2Endpoint, GoawayEveryFiftyStreamsDeliversEachItemOnce) {
  H2TlsServer endpoint(
      [](const H2ServerRequest&) {
        H2Reply reply;
        reply.fields = {{"content-type", "application/json"}};
        reply.body = R"({"err":0})";
        return reply;
      },
      {.goAwayAfter = 50});
  Relay relay(endpoint.url("/api/1/item/"),
              {{"SSL_CERT_FILE", TestCa::instance().caFile}, {"SSL_CERT_DIR", std::nullopt}});

  constexpr int kItems = 200;
  std::vector<Connection> clients;
  clients.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    clients.emplace_back(relay.port);
    EXPECT_TRUE(clients.back().send(
        request("POST", "/api/1/item/", numberedItem(i), {{"Content-Type", "application/json"}})));
  }
  for (int i = 0; i < kItems; ++i) {
    auto answer = clients[static_cast<std::size_t>(i)].read();
    ASSERT_TRUE(answer) << "item " << i << " got no answer";
    EXPECT_EQ(answer->status, 200) << "item " << i << ": " << answer->body;
  }

  std::map<std::string, int> received;
  for (const H2ServerRequest& r : endpoint.requests()) {
    EXPECT_TRUE(r.complete);
    ++received[r.body];
  }
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(received[relayedItem(i)], 1) << "item " << i;
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kItems));
  EXPECT_GE(endpoint.connections(), kItems / 50);
  RecordProperty("endpoint_connections", endpoint.connections());
  RecordProperty("streams_refused_by_goaway_and_sent_again", endpoint.unprocessed());
}

}  // namespace
}  // namespace orvane::test
