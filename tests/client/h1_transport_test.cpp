// The HTTP/1.1 transport when the endpoint or the caller misbehaves: connections the
// endpoint cuts off while a request is going out, closes while idle or leaves with stray
// bytes; answers to "Expect"; a request the socket takes only in part; which framings leave
// a connection for reuse; callers that leave before the head or in the middle of the body;
// the 10 MiB head limit.
#include <gtest/gtest.h>

// GCC 12 reports strings moved through coroutine completions as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client_error.h"
#include "client/h1_codec.h"
#include "client/transport.h"
#include "client_fixture.h"
#include "support/loopback.h"

namespace orvane::test {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Waits until `done()` holds or `timeout` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Waits until the transport that this thread's exchanges use holds none.
bool transportIdle() {
  return eventually([] { return Transport::forThisThread().runningExchanges() == 0; });
}

// A loopback endpoint that runs a script on each connection, for what MockUpstream cannot
// do: read part of a request and reset, stay silent, keep a connection open after an
// answer, or watch what the client sends after it.
class ScriptedEndpoint {
 public:
  class Conn {
   public:
    Conn(ScriptedEndpoint& owner, int fd) : owner_(owner), fd_(fd) {}
    ~Conn() { close(); }

    // One request head through its blank line, or nullopt when the peer closed first. The
    // request line is put on record.
    std::optional<std::string> head() {
      std::size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(512)) return std::nullopt;
      }
      std::string out = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      owner_.record(out.substr(0, out.find("\r\n")));
      return out;
    }
    // Body bytes up to `n` in all, read no further than that (fewer if the peer closes).
    std::string body(std::size_t n) {
      while (buf_.size() < n && fill(n - buf_.size())) {
      }
      std::string out = buf_.substr(0, n);
      buf_.erase(0, out.size());
      return out;
    }
    // A request with its Content-Length body; its head, or nullopt when the peer closed.
    std::optional<std::string> request() {
      auto h = head();
      if (h) body(contentLength(*h));
      return h;
    }
    // Answers every request until the peer closes, each with its own request line.
    void serve() {
      while (auto h = request()) write(answer(200, {}, h->substr(0, h->find("\r\n"))));
    }
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // Whether nothing arrives within `quiet` (what does arrive is kept for later reads).
    bool silentFor(std::chrono::milliseconds quiet) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return true;
      fill(65536);
      return false;
    }
    // Waits for the peer to close: the bytes that came first (buffered ones included), or
    // nullopt when it did not close within `timeout`.
    std::optional<std::string> untilPeerCloses(std::chrono::milliseconds timeout = 5s) {
      const auto deadline = Clock::now() + timeout;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (!fill(65536)) return std::exchange(buf_, {});
      }
    }
    // The last bytes, in one segment with the FIN; then closes.
    void writeAndClose(std::string_view bytes) {
      sendWithFin(fd_, bytes);
      close();
    }
    // Closes with SO_LINGER 0: the peer sees a reset rather than an end of stream.
    void reset() {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close();
    }
    void close() { owner_.closeFd(fd_); }

    static std::size_t contentLength(const std::string& head) {
      auto at = head.find("\r\nContent-Length: ");
      return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 18, nullptr, 10);
    }

   private:
    bool fill(std::size_t most) {
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, std::min(most, sizeof tmp), 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    ScriptedEndpoint& owner_;
    int fd_;
    std::string buf_;
  };

  // `number` counts the connections from 1.
  using Script = std::function<void(Conn&, int number)>;

  explicit ScriptedEndpoint(Script script) : script_(std::move(script)) {
    listenFd_ = listenLoopback(port_);
    acceptThread_ = std::thread([this] {
      for (int number = 1;; ++number) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        connections_ = number;
        threads_.emplace_back([this, fd, number] {
          Conn c(*this, fd);
          script_(c, number);
        });
      }
    });
  }
  ~ScriptedEndpoint() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_.load(); }
  // How many request heads with this request line arrived ("POST /b").
  int seen(std::string_view requestLine) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), requestLine));
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void closeFd(int& fd) {
    std::lock_guard lock(mutex_);
    if (fd < 0) return;
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
    fd = -1;
  }

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;
};

using Conn = ScriptedEndpoint::Conn;

// ---------------------------------------------------------------------------------------
// A kept connection that fails under a request: the request goes again on a new
// connection only where sending it twice is harmless.

enum class Cut {
  resetAfter1000,      // reads 1,000 bytes of the request, then resets the connection
  closeAfter1000,      // reads 1,000 bytes of the request, then closes
  closeWithoutAnswer,  // reads the whole request, then closes without a word
};

// The first connection answers "/a", then cuts the next request off; later connections
// answer every request.
ScriptedEndpoint::Script cutAfterTheFirstAnswer(Cut cut) {
  return [cut](Conn& c, int number) {
    if (number > 1) return c.serve();
    if (!c.request()) return;
    c.write(answer(200, {}, "a"));
    auto h = c.head();
    if (!h) return;
    switch (cut) {
      case Cut::resetAfter1000: c.body(1000); return c.reset();
      case Cut::closeAfter1000: c.body(1000); return c.close();
      case Cut::closeWithoutAnswer: c.body(Conn::contentLength(*h)); return c.close();
    }
  };
}

TEST(Resending, AnItemIsNeverDeliveredTwice) {
  struct Case {
    const char* name;
    Cut cut;
    const char* method;
    std::size_t size;  // of the body; 0: none
    Fields fields;
    bool resent;  // sent again on a new connection, and answered there
  };
  const Case cases[] = {
      {"POST of 256 KiB reset after 1,000 bytes", Cut::resetAfter1000, "POST", 256 * 1024, {}, false},
      {"POST of 16 KiB closed after 1,000 bytes", Cut::closeAfter1000, "POST", 16 * 1024, {}, false},
      {"POST of 1 KiB read whole, no answer", Cut::closeWithoutAnswer, "POST", 1024, {}, false},
      {"with Idempotency-Key, reset",
       Cut::resetAfter1000,
       "POST",
       256 * 1024,
       {{"Idempotency-Key", "k1"}},
       true},
      {"with Idempotency-Key, closed",
       Cut::closeAfter1000,
       "POST",
       16 * 1024,
       {{"Idempotency-Key", "k2"}},
       true},
      {"with Idempotency-Key, no answer",
       Cut::closeWithoutAnswer,
       "POST",
       1024,
       {{"Idempotency-Key", "k3"}},
       true},
      {"with X-Idempotency-Key, no answer",
       Cut::closeWithoutAnswer,
       "POST",
       1024,
       {{"X-Idempotency-Key", "k4"}},
       true},
      {"GET, no answer", Cut::closeWithoutAnswer, "GET", 0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mock's own lines would make the heads long enough to blur the 1,000 bytes.
    ScriptedEndpoint ep(cutAfterTheFirstAnswer(c.cut));
    auto a = fetch(makeRequest("POST", ep.url("/a"), {}, std::string("{}")));
    ASSERT_FALSE(a.error) << a.error.message();
    ASSERT_EQ(a.body, "a");
    std::optional<std::string> body;
    if (c.size > 0) body = std::string(c.size, 'b');
    auto b = fetch(makeRequest(c.method, ep.url("/b"), c.fields, body));
    const std::string line = std::string(c.method) + " /b HTTP/1.1";
    if (c.resent) {
      ASSERT_FALSE(b.error) << b.error.message();
      EXPECT_EQ(b.body, line);
      EXPECT_EQ(ep.seen(line), 2);
      EXPECT_EQ(ep.connections(), 2);
    } else {
      EXPECT_TRUE(b.error);
      EXPECT_EQ(ep.seen(line), 1);
      EXPECT_EQ(ep.connections(), 1);
    }
    EXPECT_TRUE(transportIdle());
  }
}

TEST(Resending, AConnectionClosedWhileIdleIsNotUsed) {
  for (bool withTheAnswer : {false, true}) {
    // The endpoint closes connections idle for 50 ms, as servers with a short keep-alive
    // do, or closes one with the last bytes of its answer, in the same segment.
    SCOPED_TRACE(withTheAnswer ? "closed with the answer" : "closed after 50 ms");
    ScriptedEndpoint ep([&](Conn& c, int number) {
      if (number > 1) return c.serve();
      if (!c.request()) return;
      if (withTheAnswer) return c.writeAndClose(answer(200, {}, "a"));
      c.write(answer(200, {}, "a"));
      if (c.silentFor(50ms)) return c.close();
      c.serve();
    });
    auto a = fetch(makeRequest("POST", ep.url("/a"), {}, std::string("{}")));
    ASSERT_FALSE(a.error) << a.error.message();
    std::this_thread::sleep_for(300ms);
    auto b = fetch(makeRequest("POST", ep.url("/b"), {}, std::string("{}")));
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_EQ(b.body, "POST /b HTTP/1.1");
    EXPECT_EQ(ep.seen("POST /b HTTP/1.1"), 1);
    EXPECT_EQ(ep.connections(), 2);
  }
}

TEST(Reuse, StrayBytesAfterAnAnswerCloseTheConnection) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "stray bytes 50 ms after the answer" : "stray bytes with the answer");
    std::atomic<bool> closedByClient{false};
    std::string strayBytesLeft;
    ScriptedEndpoint ep([&](Conn& c, int number) {
      if (number > 1) return c.serve();
      if (!c.request()) return;
      const std::string stray(35, 's');
      if (pause) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
        std::this_thread::sleep_for(50ms);
        c.write(stray);
      } else {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789" + stray);
      }
      // The connection stays open from here: only the client can close it.
      auto rest = c.untilPeerCloses();
      if (rest) strayBytesLeft = *rest;
      closedByClient = rest.has_value();  // after the text: the test reads it once this is set
    });
    auto a = fetch(makeRequest("GET", ep.url("/a")));
    ASSERT_FALSE(a.error) << a.error.message();
    EXPECT_EQ(a.body, "0123456789");
    EXPECT_TRUE(eventually([&] { return closedByClient.load(); })) << "the connection was kept";
    EXPECT_EQ(strayBytesLeft, "");  // nothing more was sent on it
    auto b = fetch(makeRequest("GET", ep.url("/b")));
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_EQ(b.body, "GET /b HTTP/1.1");
    EXPECT_EQ(ep.connections(), 2);
  }
}

// ---------------------------------------------------------------------------------------
// "Expect: 100-continue" (the wait of 1 s without an answer is in policies_test.cpp)

TEST(Expect, TheBodyWaitsForTheHundred) {
  std::atomic<bool> quietBefore100{false};
  ScriptedEndpoint ep([&](Conn& c, int) {
    if (!c.head()) return;
    quietBefore100 = c.silentFor(300ms);
    c.write("HTTP/1.1 100 Continue\r\n\r\n");
    c.write(answer(200, {}, "got " + c.body(2000)));
    c.serve();
  });
  const std::string item(2000, 'i');
  auto out = fetch(makeRequest("POST", ep.url("/"), {{"Expect", "100-continue"}}, item));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "got " + item);
  EXPECT_TRUE(quietBefore100.load()) << "the body went out before the 100";
}

TEST(Expect, AFinalAnswerFirstMeansTheBodyIsNeverSentAndTheConnectionNotKept) {
  std::atomic<bool> closedByClient{false};
  std::string sentAfterTheAnswer = "?";
  ScriptedEndpoint ep([&](Conn& c, int number) {
    if (number > 1) return c.serve();
    if (!c.head()) return;
    c.write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope");
    // Open until the client closes (after the 1 s that a body would wait, at most).
    auto rest = c.untilPeerCloses();
    if (rest) sentAfterTheAnswer = *rest;
    closedByClient = rest.has_value();  // after the text: the test reads it once this is set
  });
  auto out = fetch(makeRequest("POST", ep.url("/a"), {{"Expect", "100-continue"}}, std::string(2000, 'i')));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 417);
  EXPECT_EQ(out.body, "nope");
  EXPECT_TRUE(eventually([&] { return closedByClient.load(); })) << "the connection was kept";
  EXPECT_EQ(sentAfterTheAnswer, "");
  auto next = fetch(makeRequest("POST", ep.url("/b"), {}, std::string("{}")));
  ASSERT_FALSE(next.error) << next.error.message();
  EXPECT_EQ(next.body, "POST /b HTTP/1.1");
  EXPECT_EQ(ep.connections(), 2);
}

// ---------------------------------------------------------------------------------------
// A request the socket does not take at once (the endpoint reads only after a pause): the
// rest goes out as the endpoint reads, the body arrives whole, and the connection, its
// request sent in full, is kept for the next one.

TEST(Writing, ABodyTheSocketCannotTakeAtOnceArrivesWhole) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"copied behind the head", 1000},
      {"beside the head", 200 * 1024},
      {"far beyond the socket's buffers", 16 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint ep([](Conn& conn, int) {
      while (auto h = conn.head()) {
        std::this_thread::sleep_for(100ms);
        const std::string body = conn.body(Conn::contentLength(*h));
        conn.write(answer(
            200, {}, std::to_string(body.size()) + " " + std::to_string(std::hash<std::string>{}(body))));
      }
    });
    std::string item(c.size, '\0');
    for (std::size_t i = 0; i < item.size(); ++i) item[i] = static_cast<char>('a' + (i * 7919) % 26);
    const std::string expected =
        std::to_string(item.size()) + " " + std::to_string(std::hash<std::string>{}(item));
    for (int i = 0; i < 2; ++i) {
      auto out = fetch(makeRequest("POST", ep.url("/"), {}, item));
      ASSERT_FALSE(out.error) << out.error.message();
      EXPECT_EQ(out.body, expected);
    }
    EXPECT_EQ(ep.connections(), 1);
  }
}

// ---------------------------------------------------------------------------------------
// Framing and reuse

TEST(Reuse, ByFraming) {
  enum class End {
    keep,      // the endpoint keeps the connection
    close,     // it closes after writing the answer
    withLast,  // it closes with the answer's last bytes, in the same segment
  };
  struct Case {
    const char* name;
    const char* method;
    std::string raw;
    End end;
    std::string body;
    int connections;  // for two exchanges
  };
  const Case cases[] = {
      {"Content-Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", End::keep, "body", 1},
      {"chunked with trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n" +
           chunked({"bo", "dy"}, {{"X-T", "v"}}),
       End::keep, "body", 1},
      {"until the close", "GET", "HTTP/1.1 200 OK\r\n\r\nbody", End::close, "body", 2},
      {"until the close, which comes with the last bytes", "GET", "HTTP/1.1 200 OK\r\n\r\nbody",
       End::withLast, "body", 2},
      {"Content-Length, the close with the last bytes", "POST",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", End::withLast, "body", 2},
      {"HEAD with Content-Length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", End::keep, "", 1},
      {"204 with Content-Length", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n", End::keep,
       "", 1},
      {"304 with Content-Length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n", End::keep,
       "", 1},
      {"chunked beside Content-Length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"body"}),
       End::keep, "body", 2},
      {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody",
       End::keep, "body", 2},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", End::keep, "body", 2},
      {"HTTP/1.0 with keep-alive", "GET",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nbody", End::keep, "body", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream up([&](MockExchange& x) {
      if (c.end == End::withLast) return void(x.writeAndClose(c.raw));
      x.write(c.raw);
      if (c.end == End::close) x.closeAfter();
    });
    for (int i = 0; i < 2; ++i) {
      auto out = fetch(makeRequest(c.method, up.url()));
      ASSERT_FALSE(out.error) << out.error.message();
      EXPECT_FALSE(out.bodyError) << out.bodyError.message();
      EXPECT_EQ(out.body, c.body);
    }
    EXPECT_EQ(up.connections(), c.connections);
  }
}

// ---------------------------------------------------------------------------------------
// The caller leaves

TEST(CallerLeaves, InTheMiddleOfTheBody) {
  struct Case {
    const char* name;
    std::size_t size;
    int connections;  // after one more exchange
  };
  const Case cases[] = {
      {"the rest is small: read away, the connection kept", 40 * 1024, 1},
      {"the rest is large: the connection closed", 4 * 1024 * 1024, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream up([&](MockExchange& x) {
      x.write(answer(200, {}, x.request.target == "/big" ? std::string(c.size, 'b') : "next"));
    });
    asio::io_context ioc;
    std::size_t got = 0;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto resp = co_await HttpClient().send(makeRequest("GET", up.url("/big")));
          if (!resp) co_return;
          auto piece = co_await resp->body->read();
          if (piece) got = piece->size();
        },  // the answer, with most of its body, is dropped here
        asio::detached);
    ioc.run();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, c.size);
    EXPECT_TRUE(transportIdle());
    auto next = fetch(makeRequest("GET", up.url("/next")));
    ASSERT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(up.connections(), c.connections);
  }
}

TEST(CallerLeaves, BeforeTheHead) {
  // The endpoint answers only once the caller has gone; the exchange must still read the
  // answer and leave the connection for the next one.
  std::atomic<bool> callerGone{false};
  enum Verdict { waiting, callerLeftFirst, callerStayed };
  std::atomic<Verdict> verdict{waiting};
  MockUpstream up([&](MockExchange& x) {
    if (x.request.target == "/slow") {
      verdict = eventually([&] { return callerGone.load(); }, 3s) ? callerLeftFirst : callerStayed;
      x.write(answer(200, {}, "too late"));
    } else {
      x.write(answer(200, {}, "next"));
    }
  });
  const std::string item(200 * 1024, 'i');
  asio::io_context ioc;
  std::size_t winner = 9;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer patience(co_await asio::this_coro::executor, 200ms);
        OutboundRequest req = makeRequest("POST", up.url("/slow"), {}, item);
        auto first = co_await (HttpClient().send(std::move(req)) || patience.async_wait(asio::use_awaitable));
        winner = first.index();
      },
      [&](std::exception_ptr) { callerGone = true; });
  ioc.run();
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(up.waitForRequests(1));
  EXPECT_EQ(up.requests().at(0).body, item);  // the whole request went out
  EXPECT_TRUE(eventually([&] { return verdict.load() != waiting; }));
  EXPECT_EQ(verdict.load(), callerLeftFirst) << "the caller could not leave before the answer";
  EXPECT_TRUE(transportIdle());
  auto next = fetch(makeRequest("GET", up.url("/next")));
  ASSERT_FALSE(next.error) << next.error.message();
  EXPECT_EQ(next.body, "next");
  EXPECT_EQ(up.connections(), 1);  // the answer was read and the connection kept
}

// ---------------------------------------------------------------------------------------

TEST(HeadLimit, TenMebibytesAndNotOneByteMore) {
  // One field fills the head to the limit, or one byte past it.
  const std::string start = "HTTP/1.1 200 OK\r\nX-Big: ";
  const std::string end = "\r\nContent-Length: 2\r\n\r\n";
  for (std::size_t size : {kMaxAnswerHead, kMaxAnswerHead + 1}) {
    const std::size_t filler = size - start.size() - end.size();
    const std::string raw = start + std::string(filler, 'f') + end + "ok";
    MockUpstream up([&](MockExchange& x) { x.write(raw); });
    auto out = fetch(makeRequest("GET", up.url()));
    if (size <= kMaxAnswerHead) {
      ASSERT_FALSE(out.error) << out.error.message();
      EXPECT_EQ(out.body, "ok");
      EXPECT_EQ(out.header.first("X-Big").size(), filler);
    } else {
      EXPECT_EQ(out.error, make_error_code(ClientError::headTooLarge));
    }
  }
}

}  // namespace
}  // namespace orvane::test
