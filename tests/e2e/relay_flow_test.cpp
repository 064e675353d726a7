// How an item flows through the relay over time: interim 100, redirects, a client that
// goes away, answers streamed as they arrive or broken off, and many items at once.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "relay_harness.h"

namespace orvane::test {
namespace {

TEST(RelayFlow, ExpectContinueGetsTheInterimAnswerBeforeTheBodyIsSent) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);
  std::string head = request("POST", "/", std::nullopt,
                             {{"Expect", "100-continue"}, {"Content-Length", std::to_string(kItem.size())}});
  ASSERT_TRUE(conn.send(head));
  EXPECT_EQ(readUntil(conn, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send(kItem));
  auto a = conn.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(up.waitForRequests(1));
  auto q = up.requests().front();
  EXPECT_EQ(q.field("Expect"), "100-continue");  // passed on; the endpoint's 100 stays with the relay
  EXPECT_EQ(q.body, kRelayedItem);
}

TEST(RelayFlow, RedirectsAreFollowedWithTheirMethodAndCredentialRules) {
  // The final endpoint records what reaches it; the first one redirects there.
  MockUpstream target([](MockExchange& x) {
    x.write(answer(201, {{"Content-Type", "application/json"}}, R"({"at":"target"})"));
  });
  struct Case {
    const char* name;
    int code;
    bool otherHost;      // "localhost" instead of "127.0.0.1": another host name for the same server
    std::string sent;    // the client's method
    std::string method;  // the method of the redirected request
    bool bodyKept;
    bool credentialsKept;
  };
  const Case cases[] = {
      {"307 keeps method and body", 307, false, "POST", "POST", true, true},
      {"308 keeps method and body", 308, false, "PUT", "PUT", true, true},
      {"302 turns POST into GET without body", 302, false, "POST", "GET", false, true},
      {"303 turns PUT into GET without body", 303, false, "PUT", "GET", false, true},
      {"302 to another host without credentials", 302, true, "POST", "GET", false, false},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string location =
        c.otherHost ? "http://localhost:" + std::to_string(target.port()) + "/moved" : target.url("/moved");
    MockUpstream first([&](MockExchange& x) { x.write(answer(c.code, {{"Location", location}})); });
    Relay relay(first.url("/api/1/item/"));
    auto a =
        test::exchange(relay.port, request(c.sent, "/", kItem, {{"X-Rollbar-Access-Token", "placeholder"}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201);
    EXPECT_EQ(a->body, R"({"at":"target"})");
    ASSERT_TRUE(target.waitForRequests(++seen));
    auto q = target.requests().back();
    EXPECT_EQ(q.method, c.method);
    EXPECT_EQ(q.target, "/moved");
    EXPECT_EQ(q.body, c.bodyKept ? kRelayedItem : "");
    if (c.credentialsKept) {
      EXPECT_EQ(q.field("Authorization"), "Bearer test-key");
      EXPECT_EQ(q.field("X-Rollbar-Access-Token"), "test-key");
    } else {
      EXPECT_FALSE(q.field("Authorization"));
      EXPECT_FALSE(q.field("X-Rollbar-Access-Token"));
    }
  }
}

TEST(RelayFlow, ItemIsNotRedirectedToAnotherHost) {
  // The item's body carries the relay's key: a 307 or 308 that would send it to a host
  // outside the endpoint's fails the exchange, and the other host receives nothing.
  // "localhost" and "127.0.0.1" are two hosts on the same loopback server.
  MockUpstream other(okAnswer());
  for (int code : {307, 308}) {
    SCOPED_TRACE(code);
    const std::string location = "http://localhost:" + std::to_string(other.port()) + "/moved";
    MockUpstream first([&](MockExchange& x) { x.write(answer(code, {{"Location", location}})); });
    Relay relay(first.url("/api/1/item/"));
    auto a = test::exchange(relay.port, request("POST", "/", kItem));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502);
    EXPECT_EQ(a->body, "Errore nella comunicazione con Rollbar\n");
    EXPECT_EQ(first.requests().size(), 1u);
  }
  EXPECT_EQ(other.connections(), 0);
  EXPECT_TRUE(other.requests().empty());
}

TEST(RelayFlow, RedirectLoopEndsWith502AfterTheTenthRequest) {
  MockUpstream loop([](MockExchange& x) { x.write(answer(307, {{"Location", "/again"}})); });
  Relay relay(loop.url("/api/1/item/"));
  auto a = test::exchange(relay.port, request("POST", "/", kItem));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_EQ(a->body, "Errore nella comunicazione con Rollbar\n");
  EXPECT_EQ(loop.requests().size(), 10u);
}

TEST(RelayFlow, ClientThatHangsUpDoesNotStopTheExchange) {
  std::promise<void> answered;
  MockUpstream slow([&](MockExchange& x) {
    std::this_thread::sleep_for(500ms);
    x.write(answer(200, {{"Content-Type", "application/json"}}, std::string(2000, 'a')));
    answered.set_value();
  });
  Relay relay(slow.url("/api/1/item/"));
  {
    Connection conn(relay.port);
    ASSERT_TRUE(conn.send(request("POST", "/", kItem)));
    ASSERT_TRUE(slow.waitForRequests(1));
  }  // gone before the endpoint answers
  ASSERT_EQ(answered.get_future().wait_for(5s), std::future_status::ready);
  auto q = slow.requests().front();
  EXPECT_EQ(q.body, kRelayedItem);

  // The relay goes on serving, and the gone client cost nothing but its one log line.
  std::this_thread::sleep_for(200ms);
  auto lines = relay.receivedLines();
  EXPECT_EQ(lines.size(), 1u);
  relay.process.drain();
  EXPECT_TRUE(relay.process.err().ends_with(" received from relay.test\n")) << relay.process.err();
}

// The bytes of an answer's body in `raw` (its head and any chunk framing passed over),
// counted by one letter that neither a head nor a chunk size contains.
std::size_t bodyLetters(const std::string& raw, char letter) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  return static_cast<std::size_t>(std::count(raw.begin() + static_cast<std::ptrdiff_t>(headEnd), raw.end(), letter));
}

TEST(RelayFlow, AnswerBodyIsPassedOnAsItArrives) {
  // The endpoint sends a first part and holds the rest until the client has seen that
  // part: a relay that waited for the whole body would never deliver it. The relay may
  // pass the part on in chunks of its own, so its bytes are counted, not looked for whole.
  std::promise<void> firstPartSeen;
  auto seen = firstPartSeen.get_future().share();
  const std::string first(1000, 'q');
  const std::string rest(1000, 'z');
  MockUpstream up([&](MockExchange& x) {
    x.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
    x.write(chunked({first}).substr(0, chunked({first}).size() - 5));  // without the last chunk
    seen.wait_for(10s);
    x.write(chunked({rest}));
  });
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);
  ASSERT_TRUE(conn.send(request("POST", "/", kItem)));
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (bodyLetters(raw, 'q') < first.size() && std::chrono::steady_clock::now() < deadline) {
    raw += readUntil(conn, "q", 100ms);
  }
  EXPECT_EQ(bodyLetters(raw, 'q'), first.size()) << "the first part did not arrive on its own";
  EXPECT_EQ(bodyLetters(raw, 'z'), 0u);
  firstPartSeen.set_value();
  raw += conn.readToClose(3s);
  // The rest follows on the same answer.
  EXPECT_EQ(bodyLetters(raw, 'z'), rest.size());
}

TEST(RelayFlow, AnswerBodyThatBreaksOffLeavesTheClientAShortBody) {
  std::atomic<int> calls{0};
  MockUpstream up([&](MockExchange& x) {
    if (calls++ > 0) {
      x.write(answer(200, {{"Content-Type", "text/plain"}}, "whole"));
      return;
    }
    x.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n" +
            std::string(1000, 'p'));
    x.closeAfter();
  });
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);
  ASSERT_TRUE(conn.send(request("POST", "/", kItem)));
  std::string raw = conn.readToClose(5s);
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_LT(raw.size() - split - 4, 5000u);  // short, and the connection is closed: the client can tell

  // The relay itself carries on.
  auto a = test::exchange(relay.port, request("POST", "/", kItem));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "whole");
}

TEST(RelayFlow, ManyConcurrentItemsEachGetTheirOwnAnswerAndOneWholeLogLine) {
  // The endpoint answers with the item it received: a mix-up between exchanges shows.
  MockUpstream up([](MockExchange& x) {
    x.write(answer(200, {{"Content-Type", "application/json"}}, x.request.body));
  });
  Relay relay(up.url("/api/1/item/"));
  constexpr int kClients = 24;
  constexpr int kItemsEach = 6;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Connection conn(relay.port);  // keep-alive: items of one client one after another
      for (int i = 0; i < kItemsEach; ++i) {
        std::string n = std::to_string(c * kItemsEach + i);
        if (!conn.send(request("POST", "/", R"({"n":)" + n + "}", {}, "client-" + n + ".test"))) {
          failures[c] = "send failed";
          return;
        }
        auto a = conn.read();
        std::string want = R"({"access_token":"test-key","n":)" + n + "}";
        if (!a || a->status != 200 || a->body != want) {
          failures[c] = "item " + n + ": " + (a ? a->statusLine + " " + a->body : "no answer");
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto lines = relay.receivedLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients * kItemsEach));
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} received from client-(\d+)\.test)");
  std::set<int> numbers;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    numbers.insert(std::stoi(m[1]));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kClients * kItemsEach));
}

}  // namespace
}  // namespace orvane::test
