// The relay's bounds on what clients make it hold: a body above the item bound is refused
// as early as its framing allows, and the memory of all bodies being read at once is
// bounded while small items keep being relayed.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "relay_harness.h"

namespace orvane::test {
namespace {

constexpr const char* kTooLarge = "Errore: body della richiesta troppo grande\n";
constexpr const char* kOverloaded = "Errore: relay sovraccarico, riprovare più tardi\n";

bool readable(Connection& conn, std::chrono::milliseconds timeout) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

TEST(RelayLimits, DeclaredLengthAboveTheBoundIsAnsweredBeforeTheBodyAndTheClientReadsItWhole) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  for (const char* declared : {"16777217", "1099511627776"}) {
    SCOPED_TRACE(declared);
    Connection conn(relay.port);
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: relay.test\r\nContent-Length: " + std::string(declared) +
                          "\r\n\r\n"));
    // The answer is there before any body byte was sent.
    ASSERT_TRUE(readable(conn, 5s));
    // A client that sends its body before it reads: 64 KiB every 50 ms for about a second.
    // Every piece is taken; none meets a reset.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(conn.send(std::string(64 * 1024, 'x'))) << "piece " << i;
      std::this_thread::sleep_for(50ms);
    }
    auto a = conn.read(false, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->field("Connection"), "close");
    EXPECT_EQ(a->body, kTooLarge);
    // Then an orderly end, once the client has fallen silent.
    EXPECT_TRUE(conn.closedByPeer(5s));
  }
  EXPECT_TRUE(up.requests().empty());
  EXPECT_TRUE(relay.receivedLines().empty());
}

TEST(RelayLimits, ChunkedBodyIsRefusedOnceItPassesTheBound) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);
  ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: relay.test\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 16 MiB in chunks of 1 MiB: still within the bound, so no answer yet.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(conn.send(chunk));
  EXPECT_FALSE(readable(conn, 300ms));
  // One byte more, and no last chunk: the answer comes without the rest.
  ASSERT_TRUE(conn.send("1\r\nx\r\n"));
  auto a = conn.read(false, 10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, kTooLarge);
  EXPECT_TRUE(up.requests().empty());
}

// Twelve clients each send 15 MiB of a 16 MiB item and wait, which the relay cannot hold
// under a 64 MiB bound; meanwhile small items are sent one after another. Each large
// client then sends the rest of its item. Every client gets an answer: the items that
// found room are relayed, the others are refused with 503, and every small item is
// relayed.
TEST(RelayLimits, BodyMemoryBoundRefusesSomeLargeItemsAndKeepsRelayingSmallOnes) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"), {{"ORVANE_BODY_MEMORY_LIMIT", "64M"}});
  const std::size_t itemSize = 16u << 20;
  const std::string item = "{\"a\":\"" + std::string(itemSize - 8, 'x') + "\"}";
  const std::string head =
      "POST / HTTP/1.1\r\nHost: relay.test\r\nContent-Length: " + std::to_string(itemSize) + "\r\n\r\n";
  const std::size_t held = 15u << 20;

  constexpr int kSenders = 12;
  std::mutex mu;
  std::condition_variable changed;
  int holding = 0;
  bool go = false;
  std::vector<int> statuses(kSenders, 0);
  std::vector<std::string> bodies(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      Connection conn(relay.port);
      bool sent = conn.send(head) && conn.send(item.substr(0, held));
      {
        std::lock_guard lock(mu);
        ++holding;
      }
      changed.notify_all();
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return go; });
      }
      // A refused client has its answer already; the rest may or may not be taken.
      if (sent && !readable(conn, 0ms)) conn.send(item.substr(held));
      auto a = conn.read(false, 30s);
      statuses[i] = a ? a->status : -1;
      if (a) bodies[i] = a->body;
    });
  }
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return holding == kSenders; });
  }
  // What the large clients sent has reached the relay.
  std::this_thread::sleep_for(1s);
  int smallRelayed = 0;
  for (int i = 0; i < 20; ++i) {
    auto a = exchange(relay.port, request("POST", "/", kItem), false, 10s);
    ASSERT_TRUE(a) << "small item " << i;
    EXPECT_EQ(a->status, 200) << "small item " << i;
    smallRelayed += a->status == 200;
  }
  {
    std::lock_guard lock(mu);
    go = true;
  }
  changed.notify_all();
  for (auto& t : senders) t.join();

  int relayed = 0;
  int refused = 0;
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 503) << statuses[i];
    if (statuses[i] == 503) {
      EXPECT_EQ(bodies[i], kOverloaded);
    }
    relayed += statuses[i] == 200;
    refused += statuses[i] == 503;
  }
  EXPECT_GE(relayed, 1);
  EXPECT_GE(refused, 1);
  // Nothing lost silently: every 200 is an item the endpoint received.
  ASSERT_TRUE(up.waitForRequests(static_cast<std::size_t>(relayed + smallRelayed)));
  EXPECT_EQ(up.requests().size(), static_cast<std::size_t>(relayed + smallRelayed));
}

TEST(RelayLimits, BodyMemoryLimitThatIsNoSizeEndsStartUp) {
  RunResult r =
      run({ORVANE_BINARY, "-key", "k", "-listen", "127.0.0.1:0"}, {{"ORVANE_BODY_MEMORY_LIMIT", "64MB"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid ORVANE_BODY_MEMORY_LIMIT \"64MB\": expected a number of bytes, optionally "
                       "followed by K, M or G\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Proxy server in ascolto"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvane::test
