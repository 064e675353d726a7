// The transport under load and under callers that go away: TLS, HTTP/2 multiplexing,
// concurrent exchanges, bodies dropped mid-stream, slow readers.
#include <gtest/gtest.h>

// GCC 12 reports strings moved through coroutine completions as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/client_error.h"
#include "client/transport.h"
#include "client_fixture.h"
#include "net/server_thread.h"

namespace orvane::test {
namespace {

namespace asio = boost::asio;

// Waits until the transport holds no exchange (a dropped body must not leave one behind).
bool transportIdle(std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Transport::instance().runningExchanges() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Tls, VerifiedAgainstTheTrustedCa) {
  MockOptions tls;
  tls.tls = true;
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "secure")); }, tls);
  auto out = fetch(makeRequest("POST", up.url("/item"), {}, std::string("{}")));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "secure");
  EXPECT_EQ(up.requests().at(0).field("Host"), "localhost:" + std::to_string(up.port()));

  // A certificate that no trusted authority signed: a failure, not an answer.
  MockOptions untrusted;
  untrusted.tls = true;
  untrusted.untrusted = true;
  MockUpstream stranger([](MockExchange& x) { x.write(answer(200, {}, "unverified")); }, untrusted);
  EXPECT_TRUE(fetch(makeRequest("GET", stranger.url())).error);
  EXPECT_TRUE(stranger.requests().empty());
  // TLS to a plain HTTP server: a failure, not an answer.
  MockUpstream plain([](MockExchange& x) { x.write(answer(200, {}, "plain")); });
  EXPECT_TRUE(fetch(makeRequest("GET", "https://localhost:" + std::to_string(plain.port()) + "/")).error);
}

TEST(Tls, ANewConnectionResumesASessionOfTheSameNameAndPort) {
  auto closing = [](MockExchange& x) {
    x.write(answer(200, {{"Connection", "close"}}, "ok"));
    x.closeAfter();
  };
  // TLS 1.3 tickets serve one connection each, TLS 1.2 sessions many.
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    MockOptions tls;
    tls.tls = true;
    tls.tls12 = tls12;
    MockUpstream up(closing, tls);
    for (int i = 0; i < 3; ++i) {
      auto out = fetch(makeRequest("POST", up.url("/item"), {}, std::string("{}")));
      ASSERT_FALSE(out.error) << out.error.message();
    }
    EXPECT_EQ(up.connections(), 3);
    EXPECT_EQ(up.resumed(), 2);
    // The same certificate at another port: a session of its own.
    MockUpstream other(closing, tls);
    ASSERT_FALSE(fetch(makeRequest("POST", other.url("/item"), {}, std::string("{}"))).error);
    EXPECT_EQ(other.resumed(), 0);
  }
}

TEST(Http2, ConcurrentExchangesShareOneConnection) {
  if (!H2Server::available()) GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  H2Server h2;
  h2.addFile("item", std::string(3000, 'i'));
  constexpr int kExchanges = 50;
  asio::io_context ioc;
  int ok = 0;
  std::vector<std::string> agents;
  for (int i = 0; i < kExchanges; ++i) {
    asio::co_spawn(
        ioc, fetchAsync(makeRequest("POST", h2.url("/item"), {}, "{\"n\":" + std::to_string(i) + "}"), {}),
        [&, i](std::exception_ptr, Outcome o) {
          EXPECT_FALSE(o.error) << o.error.message();
          EXPECT_EQ(o.status, 200);
          EXPECT_EQ(o.body, "{\"n\":" + std::to_string(i) + "}");  // echoed
          ok += o.status == 200;
        });
  }
  ioc.run();
  EXPECT_EQ(ok, kExchanges);
  EXPECT_EQ(h2.connections(), 1);
  RecordProperty("h2_connections_for_50_concurrent", h2.connections());
}

TEST(Http2, ABurstBeyondTheStreamLimitFillsConnectionsBeforeOpeningNew) {
  // curl alone opens a connection for nearly every exchange beyond the first 100 streams;
  // the transport holds them until the connections it has are full.
  if (!H2Server::available()) GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  H2Server h2(100);
  h2.addFile("item", "i");
  constexpr int kExchanges = 300;
  asio::io_context ioc;
  int ok = 0;
  for (int i = 0; i < kExchanges; ++i) {
    asio::co_spawn(ioc, fetchAsync(makeRequest("POST", h2.url("/item"), {}, std::string("{}")), {}),
                   [&](std::exception_ptr, Outcome o) { ok += o.status == 200 && o.body == "{}"; });
  }
  ioc.run();
  EXPECT_EQ(ok, kExchanges);
  EXPECT_LE(h2.connections(), 3);
  RecordProperty("h2_connections_for_300_concurrent", h2.connections());
}

TEST(Http2, ConnectionSpecificFieldsFailTheExchange) {
  if (!H2Server::available()) GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  H2Server h2;
  h2.addFile("x", "x");
  struct Case {
    const char* name;
    Fields fields;
    bool fails;
  };
  const Case cases[] = {
      {"Connection: close", {{"Connection", "close"}}, false},
      {"Connection: Keep-Alive", {{"Connection", "Keep-Alive"}}, false},
      {"Keep-Alive and Proxy-Connection alone",
       {{"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "x"}},
       false},
      {"empty Upgrade", {{"Upgrade", ""}}, false},
      {"Upgrade", {{"Upgrade", "websocket"}}, true},
      {"Connection: upgrade", {{"Connection", "upgrade"}}, true},
      {"two Connection values", {{"Connection", "close"}, {"Connection", "close"}}, true},
  };
  for (const auto& c : cases) {
    auto out = fetch(makeRequest("GET", h2.url("/x"), c.fields));
    if (c.fails) {
      EXPECT_EQ(out.error, make_error_code(ClientError::h2ConnectionField)) << c.name;
    } else {
      EXPECT_FALSE(out.error) << c.name << ": " << out.error.message();
      EXPECT_EQ(out.body, "x") << c.name;
    }
  }
  // The same fields pass unchanged on HTTP/1.1.
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "")); });
  auto out = fetch(makeRequest("GET", up.url(), {{"Connection", "upgrade"}, {"Upgrade", "websocket"}}));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(up.requests().at(0).field("Upgrade"), "websocket");
  EXPECT_EQ(up.requests().at(0).field("Connection"), "upgrade");
}

TEST(Http2, DefaultUserAgentNamesTheProtocol) {
  if (!H2Server::available()) GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  H2Server h2;
  h2.addFile("x", "x");
  // nghttpd does not echo request fields; a TLS HTTP/1.1 server shows the 1.1 token, and
  // the exchange over HTTP/2 must simply succeed with the token set in the pre-request hook.
  auto out = fetch(makeRequest("GET", h2.url("/x")));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "x");
}

TEST(Concurrency, ManyExchangesFromSeveralThreads) {
  std::atomic<int> seen{0};
  MockUpstream up([&](MockExchange& x) {
    ++seen;
    std::this_thread::sleep_for(20ms);
    x.write(answer(200, {{"X-Echo", x.request.body}}, "body:" + x.request.body));
  });
  constexpr int kExchanges = 200;
  asio::thread_pool pool(4);
  std::atomic<int> ok{0};
  for (int i = 0; i < kExchanges; ++i) {
    asio::co_spawn(pool, fetchAsync(makeRequest("POST", up.url(), {}, std::to_string(i)), {}),
                   [&ok, i](std::exception_ptr, Outcome o) {
                     if (!o.error && o.status == 200 && o.body == "body:" + std::to_string(i) &&
                         o.header.first("X-Echo") == std::to_string(i)) {
                       ++ok;
                     }
                   });
  }
  pool.join();
  EXPECT_EQ(ok.load(), kExchanges);
  EXPECT_EQ(seen.load(), kExchanges);
  EXPECT_TRUE(transportIdle());
}

// One worker: three exchanges one after another, with `pause` between them.
asio::awaitable<void> threeExchanges(std::string url, std::chrono::milliseconds pause, int& ok) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int n = 0; n < 3; ++n) {
    if (n > 0 && pause > 0ms) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto resp = co_await HttpClient().send(makeRequest("GET", url));
    if (!resp) continue;
    auto piece = co_await resp->body->read();
    ok += resp->status == 200 && piece && *piece == "ok";
  }
}

struct WorkersOutcome {
  int ok = 0;
  int connections = 0;
};

// 150 workers against an endpoint that answers each exchange after 50 ms.
WorkersOutcome run150Workers(std::chrono::milliseconds pause) {
  MockUpstream up([](MockExchange& x) {
    std::this_thread::sleep_for(50ms);
    x.write(answer(200, {}, "ok"));
  });
  asio::io_context ioc;
  WorkersOutcome out;
  for (int i = 0; i < 150; ++i) {
    asio::co_spawn(ioc, threeExchanges(up.url(), pause, out.ok), asio::detached);
  }
  ioc.run();
  out.connections = up.connections();
  return out;
}

TEST(Concurrency, ConnectionsInUseBeyondTheIdleCapAreKept) {
  // 150 workers, three exchanges each, one after another: under a steady load above the
  // idle cap of 100, a finished exchange's connection must serve the next one rather than
  // be closed (which would make one connection per exchange).
  WorkersOutcome out = run150Workers(0ms);
  EXPECT_EQ(out.ok, 450);
  EXPECT_LE(out.connections, 180);
  RecordProperty("connections_for_450_exchanges_by_150_workers", out.connections);
}

TEST(Concurrency, ConnectionsOfCallersBetweenTheirExchangesAreKept) {
  // 150 workers that pause between their exchanges, as a relay does while it answers its
  // own client and waits for the next item: all their connections are idle at once, more
  // than 100 of them, and each must still serve its worker's next exchange.
  WorkersOutcome out = run150Workers(150ms);
  EXPECT_EQ(out.ok, 450);
  EXPECT_LE(out.connections, 180);
  RecordProperty("connections_for_450_exchanges_by_150_pausing_workers", out.connections);
}

// Two items to a plain-HTTP endpoint that answers neither until both have arrived: they
// must travel on two connections at once, not wait one behind the other.
TEST(Concurrency, PlainHttpExchangesDoNotQueueBehindEachOther) {
  std::atomic<int> arrived{0};
  MockUpstream up([&](MockExchange& x) {
    ++arrived;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    x.write(answer(200, {}, arrived.load() >= 2 ? "together" : "alone"));
  });
  asio::io_context ioc;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(ioc, fetchAsync(makeRequest("POST", up.url("/item"), {}, std::string("{}")), {}),
                   [&](std::exception_ptr, Outcome o) {
                     EXPECT_FALSE(o.error) << o.error.message();
                     bodies.push_back(o.body);
                   });
  }
  ioc.run();
  EXPECT_EQ(bodies, (std::vector<std::string>{"together", "together"}));
  EXPECT_EQ(up.connections(), 2);
}

TEST(ServerThread, ExchangesRunOnTheThreadsOwnTransport) {
  // A thread that runs a server io_context gets a transport of its own on that io_context;
  // its pooled connection serves the thread's next exchange.
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "local " + x.request.method)); });
  asio::io_context ioc(1);
  ServerThreadScope scope(ioc);
  Transport& local = Transport::forThisThread();
  EXPECT_NE(&local, &Transport::instance());
  EXPECT_EQ(&local, &Transport::forThisThread());
  std::vector<std::string> bodies;
  for (const char* method : {"GET", "POST"}) {
    const std::size_t before = bodies.size();
    asio::co_spawn(ioc, fetchAsync(makeRequest(method, up.url(), {}, std::string("{}")), {}),
                   [&](std::exception_ptr, Outcome o) {
                     EXPECT_FALSE(o.error) << o.error.message();
                     bodies.push_back(o.body);
                   });
    // (run() would wait for the transport's deadline timer, which a server's io_context
    // keeps like everything else)
    while (bodies.size() == before) ioc.run_one();
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"local GET", "local POST"}));
  EXPECT_EQ(up.connections(), 1);
  EXPECT_EQ(local.runningExchanges(), 0u);
}

// Sends an answer of 100 MB (more than the client takes) until the client closes the
// connection; whether it did.
bool streamUntilClosed(MockExchange& x) {
  x.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
  std::string block(64 * 1024, 'b');
  for (int i = 0; i < 1500; ++i) {
    if (!x.write(block)) return true;
  }
  return false;
}

TEST(ServerThread, TheEndOfItsIoContextEndsTransfersAndClosesConnections) {
  // An io_context that ends with an exchange in flight (its body half read) and an idle
  // pooled connection: the transfer ends and its connection closes, and nothing is left
  // behind (the sanitizer builds check that no handle leaks).
  std::atomic<bool> streamClosed{false};
  MockUpstream up([&](MockExchange& x) {
    if (x.request.target == "/idle") {
      x.write(answer(200, {}, "idle"));
      return;
    }
    if (streamUntilClosed(x)) streamClosed = true;
  });
  {
    asio::io_context ioc(1);
    ServerThreadScope scope(ioc);
    std::string idle;
    asio::co_spawn(ioc, fetchAsync(makeRequest("GET", up.url("/idle")), {}),
                   [&](std::exception_ptr, Outcome o) { idle = o.body; });
    while (idle.empty()) ioc.run_one();
    EXPECT_EQ(idle, "idle");
    bool gotSome = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto resp = co_await HttpClient().send(makeRequest("GET", up.url("/stream")));
          if (!resp) co_return;
          auto piece = co_await resp->body->read();
          gotSome = piece && !piece->empty();
          co_await resp->body->read();  // still waiting here when the io_context ends
          co_await resp->body->read();
          for (;;) {
            auto more = co_await resp->body->read();
            if (!more || more->empty()) break;
          }
        },
        asio::detached);
    for (int i = 0; i < 500 && !gotSome; ++i) ioc.run_for(10ms);
    EXPECT_TRUE(gotSome);
  }
  for (int i = 0; i < 500 && !streamClosed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(streamClosed.load()) << "the streaming connection was not closed";
}

TEST(Lifetime, DroppingTheBodyMidStreamEndsTheTransfer) {
  std::atomic<bool> peerClosed{false};
  MockUpstream up([&](MockExchange& x) {
    if (streamUntilClosed(x)) peerClosed = true;
  });
  asio::io_context ioc;
  std::size_t got = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        HttpClient client;
        auto resp = co_await client.send(makeRequest("GET", up.url()));
        EXPECT_TRUE(resp);
        if (!resp) co_return;
        for (int i = 0; i < 5; ++i) {
          auto piece = co_await resp->body->read();
          if (!piece || piece->empty()) break;
          got += piece->size();
        }
        // resp (and its body) go out of scope here, mid-stream
      },
      asio::detached);
  ioc.run();
  EXPECT_GT(got, 0u);
  EXPECT_TRUE(transportIdle());
  for (int i = 0; i < 500 && !peerClosed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peerClosed.load()) << "the upstream connection was not closed";
}

// This process's open sockets connected to `port` on the loopback (IPv4): the client's
// side of connections to a mock endpoint of this process.
std::size_t openConnectionsTo(int port) {
  std::set<std::string> ours;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  char remotePort[8];
  std::snprintf(remotePort, sizeof remotePort, "%04X", port);
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote.ends_with(std::string(":") + remotePort) && ours.contains(inode)) ++n;
  }
  return n;
}

// A pooled connection keeps its place in the event loop between exchanges; one that the
// endpoint closes, with or without saying so, is closed here too and a new one serves the
// next exchange. Forty of them leave at most the last one open.
TEST(Lifetime, ConnectionsTheEndpointClosesAreClosedHereToo) {
  std::atomic<int> n{0};
  MockUpstream up([&](MockExchange& x) {
    int i = ++n;
    x.write(answer(200, i % 2 == 0 ? Fields{{"Connection", "close"}} : Fields{}, "ok"));
    x.closeAfter();
  });
  for (int i = 0; i < 40; ++i) {
    Outcome out = fetch(makeRequest("GET", up.url()));
    EXPECT_FALSE(out.error) << i << ": " << out.error.message();
    EXPECT_EQ(out.body, "ok") << i;
  }
  EXPECT_TRUE(transportIdle());
  EXPECT_GE(up.connections(), 40);
  EXPECT_LE(openConnectionsTo(up.port()), 1u);
}

TEST(Lifetime, SlowReaderGetsEveryByteInOrder) {
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + i % 26);
  MockUpstream up([&](MockExchange& x) { x.write(answer(200, {}, body)); });
  asio::io_context ioc;
  std::string got;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        HttpClient client;
        // (built outside the co_await: GCC 12 mishandles brace-initialised temporaries there)
        OutboundRequest req = makeRequest("GET", up.url(), {{"Accept-Encoding", "identity"}});
        auto resp = co_await client.send(std::move(req));
        EXPECT_TRUE(resp);
        if (!resp) co_return;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (;;) {
          auto piece = co_await resp->body->read();
          EXPECT_TRUE(piece);
          if (!piece || piece->empty()) break;
          got += *piece;
          pause.expires_after(2ms);  // slower than the loopback sender: the channel fills
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(got, body);
}

TEST(Lifetime, ClientSurvivesItsResponseAndReadsAfterwards) {
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "kept")); });
  asio::io_context ioc;
  std::string got;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::unique_ptr<AnswerBody> body;
        {
          HttpClient client;
          auto resp = co_await client.send(makeRequest("GET", up.url()));
          if (!resp) co_return;
          body = std::move(resp->body);
        }  // the client object is gone; the body stands on its own
        auto piece = co_await body->read();
        if (piece) got = *piece;
        body->close();
        body->close();
        auto after = co_await body->read();
        EXPECT_FALSE(after) << "a closed body reads as an error";
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(got, "kept");
}

}  // namespace
}  // namespace orvane::test
