// The relay's side of the exchange with the endpoint when either end lets go: a client
// that leaves while the endpoint is slow, and an endpoint that drops a kept connection
// under an item.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.h"

namespace orvane::test {
namespace {

// The log lines after the first "received from" line that are not "received from" lines.
std::vector<std::string> otherLinesAfterTheFirstItem(Relay& relay) {
  relay.process.drain();
  const std::string& err = relay.process.err();
  std::vector<std::string> other;
  bool seenItem = false;
  std::size_t start = 0;
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = err.substr(start, end - start);
    const bool item = line.find(" received from ") != std::string::npos;
    if (seenItem && !item) other.push_back(line);
    seenItem = seenItem || item;
  }
  return other;
}

TEST(RelayUpstream, ClientGoneWhileTheEndpointIsSlow) {
  const std::string message(100 * 1024, 'm');
  const std::string item = R"({"data":{"body":{"message":{"body":")" + message + R"("}}}})";
  const std::string relayed =
      R"({"access_token":"test-key","data":{"body":{"message":{"body":")" + message + R"("}}}})";
  std::promise<void> answered;
  std::atomic<int> seen{0};
  MockUpstream slow([&](MockExchange& x) {
    if (++seen > 1) return okAnswer()(x);
    std::this_thread::sleep_for(500ms);
    x.write(answer(200, {{"Content-Type", "application/json"}}, std::string(2000, 'a')));
    answered.set_value();
  });
  Relay relay(slow.url("/api/1/item/"));
  {
    Connection conn(relay.port);
    ASSERT_TRUE(conn.send(request("POST", "/", item, {}, "gone.test")));
    ASSERT_TRUE(slow.waitForRequests(1));
  }  // gone before the endpoint answers
  ASSERT_EQ(answered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slow.requests().at(0).body, relayed);  // the whole item

  // The relay goes on serving.
  auto next = test::exchange(relay.port, request("POST", "/", kItem, {}, "next.test"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"err":0})");
  auto lines = relay.receivedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" received from gone.test"));
  EXPECT_TRUE(lines[1].ends_with(" received from next.test"));
  EXPECT_EQ(otherLinesAfterTheFirstItem(relay), std::vector<std::string>{});
}

TEST(RelayUpstream, AnItemCutOffOnAKeptConnectionIsNotSentAgain) {
  struct Case {
    const char* name;
    Fields fields;
    bool resent;
  };
  const Case cases[] = {
      {"no key: 502, delivered once", {}, false},
      {"Idempotency-Key: sent again, answered", {{"Idempotency-Key", "item-2"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second request that arrives is read whole and left without an answer: the
    // endpoint closes the connection that it came on.
    std::atomic<int> seen{0};
    MockUpstream up([&](MockExchange& x) {
      if (++seen == 2) return x.closeAfter();
      okAnswer()(x);
    });
    Relay relay(up.url("/api/1/item/"));
    Connection conn(relay.port);  // one client connection: one relay thread, one pool
    ASSERT_TRUE(conn.send(request("POST", "/", kItem)));
    auto a = conn.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);

    const std::string second = R"({"n":2})";
    ASSERT_TRUE(conn.send(request("POST", "/", second, c.fields)));
    auto b = conn.read();
    ASSERT_TRUE(b);
    int deliveries = 0;
    for (const auto& r : up.requests()) deliveries += r.body == R"({"access_token":"test-key","n":2})";
    if (c.resent) {
      EXPECT_EQ(b->status, 200);
      EXPECT_EQ(deliveries, 2);
      EXPECT_EQ(up.connections(), 2);
    } else {
      EXPECT_EQ(b->status, 502);
      EXPECT_EQ(b->body, "Errore nella comunicazione con Rollbar\n");
      EXPECT_EQ(deliveries, 1);
      EXPECT_EQ(up.connections(), 1);
    }
  }
}

TEST(RelayUpstream, AnEndpointThatClosesWithItsAnswerGetsTheNextItemOnANewConnection) {
  // The endpoint ends its first connection with the last bytes of its first answer, in one
  // segment and without a word ("Connection: close") about it.
  std::atomic<int> seen{0};
  MockUpstream up([&](MockExchange& x) {
    const std::string ok = answer(200, {{"Content-Type", "application/json"}}, R"({"err":0})");
    if (++seen == 1) {
      x.writeAndClose(ok);
    } else {
      x.write(ok);
    }
  });
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);  // one client connection: one relay thread, one pool
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("item " + std::to_string(n));
    ASSERT_TRUE(conn.send(request("POST", "/", R"({"n":)" + std::to_string(n) + "}")));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::vector<std::string> bodies;
  for (const auto& r : up.requests()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"access_token":"test-key","n":1})",
                                              R"({"access_token":"test-key","n":2})",
                                              R"({"access_token":"test-key","n":3})"}));
  EXPECT_EQ(up.connections(), 2);
}

}  // namespace
}  // namespace orvane::test
