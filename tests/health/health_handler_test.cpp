// The health report against scripted ping servers: the handler is driven directly, with a
// recording answer writer, on an io_context of the test's own.
#include "health/health_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "support/mock_upstream.h"
#include "support/process.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::MockExchange;
using test::MockOptions;
using test::MockUpstream;

constexpr std::string_view kReachableOk =
    R"({"message":"Proxy is running","rollbar":"reachable","rollbar_status":"OK","status":"ok"})"
    "\n";
constexpr std::string_view kUnreachable =
    R"({"message":"Proxy is running","rollbar":"unreachable","rollbar_status":"error","status":"ok"})"
    "\n";

std::string reachable(std::string_view phrase) {
  return R"({"message":"Proxy is running","rollbar":"reachable","rollbar_status":")" + std::string(phrase) +
         R"(","status":"ok"})"
         "\n";
}

// The transport reads SSL_CERT_FILE once, at the first outbound request of the process,
// so the test CA is trusted before any test runs.
class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override { test::trustTestCa(); }
};
[[maybe_unused]] auto* const kTrustTestCa = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

// Records what the handler does with its answer, as the server would see it.
class RecordingWriter : public ResponseWriter {
 public:
  bool callerGone = false;  // writes fail, as after the caller hung up

  std::optional<int> explicitStatus;    // set by a writeHeader() call
  std::optional<HeaderMap> sentHeader;  // the fields as they stood when the status was fixed
  int status = 0;
  std::vector<std::string> writes;

  HeaderMap& header() override { return header_; }
  void writeHeader(int code) override {
    if (!explicitStatus) explicitStatus = code;
    fix(code);
  }
  boost::asio::awaitable<boost::system::error_code> write(std::string_view data) override {
    fix(200);
    writes.emplace_back(data);
    co_return callerGone ? make_error_code(boost::system::errc::broken_pipe) : boost::system::error_code{};
  }

 private:
  void fix(int code) {
    if (sentHeader) return;
    status = code;
    sentHeader = header_;
  }
  HeaderMap header_;
};

// A request body that counts how often it is read.
class CountingBody : public BodySource {
 public:
  int reads = 0;
  boost::asio::awaitable<boost::system::result<std::size_t>> readSome(std::span<char>) override {
    ++reads;
    co_return std::size_t{0};
  }
};

struct Check {
  RecordingWriter w;
  CountingBody body;
  Request r;
  std::chrono::steady_clock::duration elapsed{};

  Check() {
    r.method = "POST";
    r.target = r.path = "/health";
    r.header.add("Content-Type", "text/plain");
    r.body = &body;
  }
  std::string written() const {
    std::string all;
    for (const auto& piece : w.writes) all += piece;
    return all;
  }
};

// Runs one health check per entry of `checks`, all at the same time, to their end.
void runChecks(std::vector<Check*> checks, const std::string& probeUrl) {
  boost::asio::io_context ioc;
  std::vector<std::future<void>> done;
  auto start = std::chrono::steady_clock::now();
  for (Check* c : checks) {
    done.push_back(boost::asio::co_spawn(
        ioc,
        [](Check* c, std::string url,
           std::chrono::steady_clock::time_point start) -> boost::asio::awaitable<void> {
          co_await healthCheck(c->w, c->r, std::move(url));
          c->elapsed = std::chrono::steady_clock::now() - start;
        }(c, probeUrl, start),
        boost::asio::use_future));
  }
  ioc.run();
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(0s), std::future_status::ready) << "the check never finished";
    d.get();
  }
}

Check runCheck(const std::string& probeUrl) {
  Check c;
  runChecks({&c}, probeUrl);
  return c;
}

// What every health answer has in common, whatever the probe found.
void expectAnswerShape(const Check& c) {
  EXPECT_FALSE(c.w.explicitStatus) << "the status is left to the first write";
  EXPECT_EQ(c.w.status, 200);
  ASSERT_TRUE(c.w.sentHeader);
  const auto* type = c.w.sentHeader->find("Content-Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, HeaderMap::Values{"application/json"});
  EXPECT_EQ(c.w.writes.size(), 1u) << "the report goes out in one write";
  EXPECT_EQ(c.body.reads, 0) << "nothing of the request is read";
}

// --- the ping's final status ---------------------------------------------------------

struct StatusCase {
  const char* name;
  std::string answer;  // raw answer bytes of the ping server
  std::string want;    // the whole report
};

void PrintTo(const StatusCase& tc, std::ostream* os) { *os << tc.name; }

class HealthStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HealthStatusTest, ReportsTheFinalStatus) {
  const StatusCase& tc = GetParam();
  MockUpstream ping([&](MockExchange& x) { x.write(tc.answer); });

  Check c = runCheck(ping.url("/api/1/status/ping"));

  expectAnswerShape(c);
  EXPECT_EQ(c.written(), tc.want);
  ASSERT_EQ(ping.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthStatusTest,
    ::testing::Values(
        StatusCase{"Ok", answer(200, {{"Content-Type", "application/json"}}, R"({"result":"pong"})"),
                   std::string(kReachableOk)},
        StatusCase{"NoContent", answer(204), reachable("No Content")},
        // Codes below 400 without a phrase of their own are reachable with the empty text.
        StatusCase{"UnknownSuccessCode", "HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n", reachable("")},
        StatusCase{"Unused306", "HTTP/1.1 306 Switch Proxy\r\nContent-Length: 0\r\n\r\n", reachable("")},
        StatusCase{"MultipleChoices", answer(300), reachable("Multiple Choices")},
        StatusCase{"NotModified", answer(304), reachable("Not Modified")},
        // A redirect without a Location is the final answer.
        StatusCase{"FoundWithoutLocation", answer(302), reachable("Found")},
        // Interim answers are passed over; the final one counts.
        StatusCase{"EarlyHintsThenOk", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + answer(200),
                   std::string(kReachableOk)},
        // From 400 on the ping failed, whatever the phrase of the code.
        StatusCase{"BadRequest", answer(400), std::string(kUnreachable)},
        StatusCase{"NotFound", answer(404, {}, "no such page"), std::string(kUnreachable)},
        StatusCase{"TooManyRequests", answer(429, {{"Retry-After", "1"}}), std::string(kUnreachable)},
        StatusCase{"InternalServerError", answer(500), std::string(kUnreachable)},
        StatusCase{"ServiceUnavailable", answer(503), std::string(kUnreachable)},
        StatusCase{"UnknownServerError", "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n",
                   std::string(kUnreachable)},
        // Not HTTP at all.
        StatusCase{"Garbage", "SSH-2.0-OpenSSH_9.2\r\n", std::string(kUnreachable)}),
    [](const auto& info) { return info.param.name; });

// --- the probe request ---------------------------------------------------------------

TEST(HealthProbeTest, SendsAPlainGetWithoutCredentials) {
  MockUpstream ping([](MockExchange& x) { x.write(answer(200)); });
  Check c;
  c.r.header.add("Authorization", "Bearer client-token");
  c.r.header.add("X-Rollbar-Access-Token", "client-token");
  runChecks({&c}, ping.url("/api/1/status/ping"));

  auto reqs = ping.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/1/status/ping");
  EXPECT_FALSE(reqs[0].field("Authorization"));
  EXPECT_FALSE(reqs[0].field("X-Rollbar-Access-Token"));
  EXPECT_FALSE(reqs[0].field("Content-Length"));
  EXPECT_FALSE(reqs[0].field("Transfer-Encoding"));
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST(HealthProbeTest, ReplacesAContentTypeSetBefore) {
  MockUpstream ping([](MockExchange& x) { x.write(answer(200)); });
  Check c;
  c.w.header().add("Content-Type", "text/html");
  runChecks({&c}, ping.url("/api/1/status/ping"));
  expectAnswerShape(c);
}

// The ping's body is never read: the check answers at the ping's header even when the
// body never comes, and hangs up on it.
TEST(HealthProbeTest, NeverReadsThePingBody) {
  std::promise<bool> hungUp;
  MockUpstream ping([&](MockExchange& x) {
    x.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n{\"result\":");
    hungUp.set_value(x.waitForPeerClose(20s));
  });
  Check c = runCheck(ping.url("/api/1/status/ping"));
  EXPECT_EQ(c.written(), kReachableOk);
  auto closed = hungUp.get_future();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed.get()) << "the check waited for the ping's body";
}

// --- redirects -----------------------------------------------------------------------

TEST(HealthRedirectTest, FollowsToTheFinalAnswer) {
  MockUpstream ping([](MockExchange& x) {
    if (x.request.target == "/api/1/status/ping") {
      x.write(answer(301, {{"Location", "/moved/ping"}}));
    } else {
      x.write(answer(200));
    }
  });
  Check c = runCheck(ping.url("/api/1/status/ping"));
  expectAnswerShape(c);
  EXPECT_EQ(c.written(), kReachableOk);
  auto reqs = ping.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/moved/ping");
}

TEST(HealthRedirectTest, ShowsThePhraseOfTheFinalCode) {
  MockUpstream ping([](MockExchange& x) {
    if (x.request.target == "/api/1/status/ping") {
      x.write(answer(307, {{"Location", "/moved/ping"}}));
    } else {
      x.write(answer(204));
    }
  });
  EXPECT_EQ(runCheck(ping.url("/api/1/status/ping")).written(), reachable("No Content"));
}

TEST(HealthRedirectTest, EndlessRedirectsFailAfterTenRequests) {
  MockUpstream ping([](MockExchange& x) { x.write(answer(302, {{"Location", "/api/1/status/ping"}})); });
  Check c = runCheck(ping.url("/api/1/status/ping"));
  expectAnswerShape(c);
  EXPECT_EQ(c.written(), kUnreachable);
  EXPECT_EQ(ping.requests().size(), 10u);
}

TEST(HealthRedirectTest, RedirectToAFailureIsUnreachable) {
  MockUpstream ping([](MockExchange& x) {
    if (x.request.target == "/api/1/status/ping") {
      x.write(answer(308, {{"Location", "/gone"}}));
    } else {
      x.write(answer(410));
    }
  });
  EXPECT_EQ(runCheck(ping.url("/api/1/status/ping")).written(), kUnreachable);
}

// --- failures to reach the ping --------------------------------------------------------

TEST(HealthFailureTest, RefusedConnection) {
  test::RefusingPort refusing;
  Check c = runCheck(refusing.url("/api/1/status/ping"));
  expectAnswerShape(c);
  EXPECT_EQ(c.written(), kUnreachable);
}

TEST(HealthFailureTest, UntrustedCertificate) {
  MockOptions options;
  options.tls = true;
  options.untrusted = true;
  MockUpstream ping([](MockExchange& x) { x.write(answer(200)); }, options);
  Check c = runCheck(ping.url("/api/1/status/ping"));
  expectAnswerShape(c);
  EXPECT_EQ(c.written(), kUnreachable);
  EXPECT_TRUE(ping.requests().empty()) << "no request may pass an untrusted handshake";
}

TEST(HealthFailureTest, AcceptedButNeverAnsweredTimesOut) {
  MockUpstream ping([](MockExchange& x) { x.waitForPeerClose(30s); });
  Check c = runCheck(ping.url("/api/1/status/ping"));
  expectAnswerShape(c);
  EXPECT_EQ(c.written(), kUnreachable);
  // Sanity only: the check gave up at its limit, not at once and not much later.
  EXPECT_GE(c.elapsed, 4s);
  EXPECT_LT(c.elapsed, 25s);
}

// One limit covers the whole chain: two hops of 3 seconds each exceed it together.
TEST(HealthFailureTest, TheLimitSpansEveryRedirect) {
  MockUpstream ping([](MockExchange& x) {
    if (x.waitForPeerClose(3s)) return;  // the client gave up
    if (x.request.target == "/api/1/status/ping") {
      x.write(answer(302, {{"Location", "/second"}}));
    } else {
      x.write(answer(200));
    }
  });
  Check c = runCheck(ping.url("/api/1/status/ping"));
  EXPECT_EQ(c.written(), kUnreachable);
  EXPECT_EQ(ping.requests().size(), 2u);
}

// --- the caller and concurrency ----------------------------------------------------------

TEST(HealthCallerTest, ACallerWhoHungUpIsNoFailure) {
  MockUpstream ping([](MockExchange& x) { x.write(answer(200)); });
  Check c;
  c.w.callerGone = true;
  runChecks({&c}, ping.url("/api/1/status/ping"));
  EXPECT_EQ(ping.requests().size(), 1u) << "the probe ran to its end";
  EXPECT_EQ(c.written(), kReachableOk);
}

// Two checks at the same time send two probes: the ping server answers only once both
// have arrived, so checks that shared or queued their probe would see the 503. Over TLS,
// like the real ping.
TEST(HealthCallerTest, ConcurrentChecksProbeEachOnTheirOwn) {
  std::atomic<MockUpstream*> self{nullptr};
  MockOptions options;
  options.tls = true;
  MockUpstream ping(
      [&](MockExchange& x) { x.write(self.load()->waitForRequests(2, 10s) ? answer(200) : answer(503)); },
      options);
  self = &ping;
  Check first;
  Check second;
  runChecks({&first, &second}, ping.url("/api/1/status/ping"));
  EXPECT_EQ(first.written(), kReachableOk);
  EXPECT_EQ(second.written(), kReachableOk);
  EXPECT_EQ(ping.requests().size(), 2u);
}

// A report is built anew for each request: a failure after a success shows as a failure.
TEST(HealthCallerTest, NothingIsRemembered) {
  std::atomic<int> calls{0};
  MockUpstream ping([&](MockExchange& x) { x.write(++calls == 1 ? answer(200) : answer(500)); });
  EXPECT_EQ(runCheck(ping.url("/api/1/status/ping")).written(), kReachableOk);
  EXPECT_EQ(runCheck(ping.url("/api/1/status/ping")).written(), kUnreachable);
  EXPECT_EQ(runCheck(ping.url("/api/1/status/ping")).written(), kUnreachable);
}

}  // namespace
}  // namespace orvane
