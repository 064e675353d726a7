// HTTP/2 through the client's own transport on real TLS sockets, against H2TlsServer: the
// endpoint's stream limit, refused streams and GOAWAY (re-sent whole, never processed
// twice), an answer that ends before the request body, connection-specific fields, the
// default User-Agent per protocol, flow control against a slow reader, and a caller that
// leaves mid-body.
#include <gtest/gtest.h>

// GCC 12 reports strings moved through coroutine completions as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <map>
#include <thread>

#include "client/transport.h"
#include "client_fixture.h"
#include "support/h2_tls_server.h"

namespace orvane::test {
namespace {

namespace asio = boost::asio;

// Answers with the request's body.
H2Reply echo(const H2ServerRequest& r) {
  H2Reply reply;
  reply.fields = {{"content-type", "application/json"}};
  reply.body = r.body;
  return reply;
}

std::string item(int i) {
  return R"({"n":)" + std::to_string(i) + "}";
}

// Posts items 0..n-1 to `url` all at once, on an io_context of its own; the outcomes in
// item order.
std::vector<Outcome> postItems(const std::string& url, int n) {
  asio::io_context ioc;
  std::vector<Outcome> outcomes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(ioc, fetchAsync(makeRequest("POST", url, {}, item(i)), {}),
                   [&outcomes, i](std::exception_ptr e, Outcome o) {
                     if (e) std::rethrow_exception(e);
                     outcomes[static_cast<std::size_t>(i)] = std::move(o);
                   });
  }
  ioc.run();
  return outcomes;
}

// Every item answered 200 with its own body, and processed by the endpoint exactly once.
void expectEachItemOnce(const std::vector<Outcome>& outcomes, const H2TlsServer& server) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_FALSE(outcomes[i].error) << "item " << i << ": " << outcomes[i].error.message();
    EXPECT_EQ(outcomes[i].status, 200) << "item " << i;
    EXPECT_EQ(outcomes[i].body, item(static_cast<int>(i)));
  }
  std::map<std::string, int> seen;
  for (const H2ServerRequest& r : server.requests()) {
    EXPECT_TRUE(r.complete) << "connection " << r.connection << " stream " << r.stream;
    ++seen[r.body];
  }
  EXPECT_EQ(seen.size(), outcomes.size());
  for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool transportIdle() {
  return waitUntil([] { return Transport::forThisThread().runningExchanges() == 0; });
}

template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  ioc.run();
  return std::move(*out);
}

// A body whose every byte depends on its offset, so that a piece lost or repeated shows.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

// ---------------------------------------------------------------------------------------

// With answers held, five exchanges against a limit of two need three connections: each is
// filled to the limit before the next opens, and only one opens at a time. (Streams sent
// before the endpoint's SETTINGS arrived may be refused; they go again.)
TEST(H2Transport, StreamLimitFillsConnectionsOneDialAtATime) {
  H2TlsServer server(echo, {.maxConcurrentStreams = 2});
  server.holdAnswers();
  auto done = std::async(std::launch::async, [&] { return postItems(server.url("/item"), 5); });
  EXPECT_TRUE(server.waitForRequests(5, 5s)) << server.requests().size() << " requests arrived";
  EXPECT_EQ(server.connections(), 3);
  server.releaseAnswers();
  const std::vector<Outcome> outcomes = done.get();
  expectEachItemOnce(outcomes, server);
  EXPECT_LE(server.maxOpenStreams(), 2u);
  EXPECT_EQ(server.maxOpening(), 1);
  EXPECT_EQ(server.connections(), 3);
}

// REFUSED_STREAM means the endpoint did nothing with the request: it goes again whole, on
// another connection.
TEST(H2Transport, RefusedStreamIsSentAgainWhole) {
  H2TlsServer server(echo, {.refuseStream = 1});
  const std::string body = R"({"data":{"body":{"message":{"body":"refused once"}}}})";
  Outcome out = fetch(makeRequest("POST", server.url("/item"), {}, body));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, body);
  EXPECT_EQ(server.unprocessed(), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].complete);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].connection, 2) << "the request went again on the connection that refused it";
}

// GOAWAY naming stream 1 while streams 1 and 3 are open: 1 is answered on its connection,
// 3 was never processed and goes again on a new one.
TEST(H2Transport, StreamAboveGoawayGoesAgainOnANewConnection) {
  H2TlsServer server(echo, {.goAwayAfter = 2, .goAwayLastStreamId = 1});
  server.holdAnswers();
  auto done = std::async(std::launch::async, [&] { return postItems(server.url("/item"), 2); });
  EXPECT_TRUE(waitUntil([&] { return server.unprocessed() == 1; })) << "stream 3 never arrived";
  server.releaseAnswers();
  const std::vector<Outcome> outcomes = done.get();
  expectEachItemOnce(outcomes, server);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[0].stream, 1);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(server.connections(), 2);
}

// An endpoint that says GOAWAY after every 100 streams of a connection, with a limit of 128
// (nginx's keepalive_requests and http2_max_concurrent_streams): the streams beyond each
// connection's hundred are re-sent, and nothing fails or arrives twice.
TEST(H2Transport, GoawayEveryHundredStreamsLosesAndRepeatsNothing) {
  H2TlsServer server(echo, {.maxConcurrentStreams = 128, .goAwayAfter = 100});
  const std::vector<Outcome> outcomes = postItems(server.url("/item"), 300);
  expectEachItemOnce(outcomes, server);
  std::map<int, int> perConnection;
  for (const H2ServerRequest& r : server.requests()) ++perConnection[r.connection];
  for (const auto& [connection, n] : perConnection) EXPECT_LE(n, 100) << "connection " << connection;
  EXPECT_TRUE(transportIdle());
}

// An endpoint that processes three streams per connection and refuses the rest with its
// GOAWAY, while forty items arrive at once: some are refused many times over, each time by a
// connection that did its share, and still arrive, once each.
TEST(H2Transport, RefusalsByWorkingConnectionsDoNotUseUpTheAttempts) {
  H2TlsServer server(echo, {.goAwayAfter = 3});
  const std::vector<Outcome> outcomes = postItems(server.url("/item"), 40);
  expectEachItemOnce(outcomes, server);
  EXPECT_TRUE(transportIdle());
}

// RFC 9113 8.1: a server may answer in full before it has read the request, then reset the
// stream with NO_ERROR (or leave it half open); the client stops sending and keeps the
// answer. The server here never opens its window, so no more than 64 KiB of the body can
// have arrived.
TEST(H2Transport, AnswerCompleteBeforeTheBodyIsASuccess) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> resetAfter;
  };
  const Case cases[] = {
      {"then RST_STREAM(NO_ERROR)", 0u},
      {"stream left half open", std::nullopt},
  };
  const std::string body(1 << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TlsServer server(
        [&](const H2ServerRequest&) {
          H2Reply reply;
          reply.status = "202";
          reply.body = R"({"err":0,"early":true})";
          reply.resetAfter = c.resetAfter;
          return reply;
        },
        {.windowUpdates = false, .answerOnHead = true});
    Outcome out = fetch(makeRequest("POST", server.url("/item"), {}, body));
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.status, 202);
    EXPECT_EQ(out.body, R"({"err":0,"early":true})");
    EXPECT_FALSE(out.bodyError) << out.bodyError.message();
    ASSERT_TRUE(waitUntil([&] { return server.requests().at(0).closed; }));
    EXPECT_FALSE(server.requests()[0].complete);
    EXPECT_LT(server.requests()[0].body.size(), body.size());
    EXPECT_TRUE(transportIdle());
  }
}

// Fields that only mean something on one HTTP/1.1 connection: some make the exchange fail
// on HTTP/2, the others are left out; every name goes in lower case.
TEST(H2Transport, ConnectionSpecificFields) {
  struct Case {
    const char* name;
    Fields fields;
    bool fails;
    Fields expected;                  // received as such
    std::vector<std::string> absent;  // names the server must not see
  };
  const Case cases[] = {
      {"Upgrade with a value fails", {{"Upgrade", "x"}}, true, {}, {}},
      {"Connection naming another field fails", {{"Connection", "foo"}}, true, {}, {}},
      {"Connection: close is dropped", {{"Connection", "close"}}, false, {}, {"connection"}},
      {"Keep-Alive is dropped", {{"Keep-Alive", "timeout=5"}}, false, {}, {"keep-alive"}},
      {"Proxy-Connection is dropped", {{"Proxy-Connection", "keep-alive"}}, false, {}, {"proxy-connection"}},
      {"TE: trailers is kept", {{"TE", "trailers"}}, false, {{"te", "trailers"}}, {}},
      {"mixed-case names go in lower case",
       {{"X-MiXeD-CaSe", "v"}, {"CONTENT-TYPE", "application/json"}},
       false,
       {{"x-mixed-case", "v"}, {"content-type", "application/json"}},
       {}},
  };
  H2TlsServer server(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    Outcome out = fetch(makeRequest("POST", server.url("/item"), c.fields, std::string("{}")));
    if (c.fails) {
      EXPECT_TRUE(out.error);
      EXPECT_EQ(server.requests().size(), before) << "the request went out";
      continue;
    }
    ASSERT_FALSE(out.error) << out.error.message();
    ASSERT_EQ(server.requests().size(), before + 1);
    const H2ServerRequest r = server.requests().back();
    for (const auto& [name, value] : r.fields) {
      EXPECT_EQ(name, lowerCase(name));
      for (const std::string& absent : c.absent) EXPECT_NE(name, absent);
    }
    for (const auto& [name, value] : c.expected) {
      EXPECT_NE(std::find(r.fields.begin(), r.fields.end(), std::pair(name, value)), r.fields.end())
          << name << ": " << value;
    }
  }
  EXPECT_EQ(server.connections(), 1) << "a refused exchange cost the connection";
}

// The default User-Agent names the protocol the connection speaks, which ALPN chose.
TEST(H2Transport, DefaultUserAgentFollowsAlpn) {
  struct Case {
    const char* name;
    bool http1Only;
    const char* suffix;
  };
  const Case cases[] = {{"h2 offered", false, "/2.0"}, {"http/1.1 only", true, "/1.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TlsServer server(echo, {.http1Only = c.http1Only});
    Outcome out = fetch(makeRequest("GET", server.url("/")));
    ASSERT_FALSE(out.error) << out.error.message();
    ASSERT_EQ(server.requests().size(), 1u);
    const H2ServerRequest r = server.requests()[0];
    EXPECT_EQ(r.stream == 0, c.http1Only) << "stream " << r.stream;
    ASSERT_TRUE(r.field("user-agent"));
    EXPECT_TRUE(r.field("user-agent")->ends_with(c.suffix)) << *r.field("user-agent");
  }
}

// A reader that takes nothing for a while holds the endpoint at the stream's window: an
// 8 MiB answer stops well short of its end until the reader reads, then arrives whole.
TEST(H2Transport, SlowReaderHoldsTheSenderAtTheStreamWindow) {
  const std::string big = patterned(8 << 20);
  H2TlsServer server([&](const H2ServerRequest&) {
    H2Reply reply;
    reply.body = big;
    return reply;
  });
  std::size_t sentWhileWaiting = 0;
  std::string got;
  boost::system::error_code failure;
  run([&]() -> asio::awaitable<bool> {
    HttpClient client;
    OutboundRequest req = makeRequest("GET", server.url("/big"), {{"Accept-Encoding", "identity"}});
    auto resp = co_await client.send(std::move(req));
    if (!resp) {
      failure = resp.error();
      co_return false;
    }
    // Nothing read: the endpoint sends until the window is spent, then stalls.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::size_t last = SIZE_MAX;
    for (int i = 0; i < 100; ++i) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
      const std::size_t now = server.requests().at(0).answerSent;
      if (now == last && now > 0) break;
      last = now;
    }
    sentWhileWaiting = last;
    for (;;) {
      auto piece = co_await resp->body->read();
      if (!piece) {
        failure = piece.error();
        break;
      }
      if (piece->empty()) break;
      got += *piece;
    }
    co_return true;
  }());
  ASSERT_FALSE(failure) << failure.message();
  EXPECT_GT(sentWhileWaiting, 0u);
  EXPECT_LE(sentWhileWaiting, 1u << 20) << "the sender was not held by the stream window";
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the body arrived altered";
  RecordProperty("h2_answer_bytes_sent_to_a_reader_that_waits", static_cast<int>(sentWhileWaiting));
}

// A caller that leaves mid-body: a short rest is read away, a long one is reset; either way
// the exchange ends and the connection serves the next one.
TEST(H2Transport, CallerLeavingMidBodyEndsTheStreamAndKeepsTheConnection) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    std::size_t readBeforeLeaving;
    bool reset;  // the stream is reset (CANCEL) rather than read to its end
  };
  const Case cases[] = {
      {"a short rest is discarded", 300 << 10, 256 << 10, false},
      {"a long rest is reset", 8 << 20, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = patterned(c.bodySize);
    H2TlsServer server([&](const H2ServerRequest& r) {
      H2Reply reply;
      reply.body = r.field(":path") == "/next" ? std::string("next") : big;
      return reply;
    });
    const std::size_t read = run([&]() -> asio::awaitable<std::size_t> {
      HttpClient client;
      OutboundRequest req = makeRequest("GET", server.url("/big"), {{"Accept-Encoding", "identity"}});
      auto resp = co_await client.send(std::move(req));
      std::size_t got = 0;
      while (resp && got < c.readBeforeLeaving) {
        auto piece = co_await resp->body->read();
        if (!piece || piece->empty()) break;
        got += piece->size();
      }
      co_return got;  // the answer and its body go out of scope: the caller leaves
    }());
    EXPECT_GE(read, c.readBeforeLeaving);
    // On a busy machine the stream window's worth of body may have piled up in one piece,
    // so that the short rest was read after all; the long one never is.
    if (c.reset) {
      EXPECT_LT(read, c.bodySize);
    }
    EXPECT_TRUE(transportIdle()) << Transport::forThisThread().runningExchanges() << " still running";
    ASSERT_TRUE(waitUntil([&] { return server.requests().at(0).closed; })) << "the stream was left open";
    const H2ServerRequest left = server.requests()[0];
    EXPECT_EQ(left.resetByClient.has_value(), c.reset);
    if (!c.reset) {
      EXPECT_EQ(left.answerSent, c.bodySize);
    }

    Outcome next = fetch(makeRequest("GET", server.url("/next")));
    ASSERT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server.connections(), 1);
  }
}

}  // namespace
}  // namespace orvane::test
