// proxyHandler driven directly, with a scripted request body and an answer writer that
// records what it was given: the failure paths, the body bound and the copy loop, where a
// socket would hide what the handler itself did.
#include "relay/proxy_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "config.h"
#include "http/body_memory.h"
#include "log/logger.h"
#include "support/mock_upstream.h"
#include "support/process.h"

namespace orvane {
namespace {

using boost::asio::awaitable;
using boost::system::errc::make_error_code;

// A request body made of `prefix`, `fill` bytes of 'x' and `suffix`, served in pieces of
// at most `piece` bytes; after the last byte it ends, or breaks off with an error.
class ScriptedBody : public BodySource {
 public:
  ScriptedBody(std::string prefix, std::size_t fill, std::string suffix, bool breaksOff = false)
      : prefix_(std::move(prefix)), fill_(fill), suffix_(std::move(suffix)), breaksOff_(breaksOff) {}

  awaitable<boost::system::result<std::size_t>> readSome(std::span<char> buf) override {
    std::size_t total = prefix_.size() + fill_ + suffix_.size();
    if (pos_ == total) {
      if (breaksOff_) co_return make_error_code(boost::system::errc::connection_reset);
      co_return std::size_t{0};
    }
    std::size_t n = std::min({buf.size(), kPiece, total - pos_});
    for (std::size_t i = 0; i < n; ++i) buf[i] = at(pos_ + i);
    pos_ += n;
    co_return n;
  }

  std::size_t consumed() const { return pos_; }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  char at(std::size_t i) const {
    if (i < prefix_.size()) return prefix_[i];
    i -= prefix_.size();
    if (i < fill_) return 'x';
    return suffix_[i - fill_];
  }
  std::string prefix_;
  std::size_t fill_;
  std::string suffix_;
  bool breaksOff_;
  std::size_t pos_ = 0;
};

// Keeps the fields as they were when the status was fixed, the status and the body.
class RecordingWriter : public ResponseWriter {
 public:
  HeaderMap& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  awaitable<boost::system::error_code> write(std::string_view data) override {
    writeHeader(200);
    ++writes_;
    if (clientGone_) co_return make_error_code(boost::system::errc::broken_pipe);
    body_.append(data);
    co_return boost::system::error_code{};
  }

  HeaderMap header_;
  HeaderMap sent_;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
  bool clientGone_ = false;
};

// Takes over the logger for one test and gives back what was written.
class LogCapture {
 public:
  LogCapture() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    setLogDescriptor(fds_[1]);
  }
  ~LogCapture() {
    setLogDescriptor(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string text() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }

 private:
  int fds_[2];
  std::string text_;
};

void runHandler(ResponseWriter& w, Request& r) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, proxyHandler(w, r), boost::asio::use_future);
  io.run();
  done.get();
}

class ProxyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rollbar_key = "unit-key";
    rollbar_endpoint = refusing.url("/api/1/item/");
  }

  test::RefusingPort refusing;
};

struct FailureCase {
  const char* name;
  const char* method;
  std::string body;
  std::string endpoint;  // empty: the fixture's (nothing listens there)
  bool bodyBreaksOff;
  int status;
  const char* message;
  bool logged;  // whether the "received from" line comes before the failure
};

TEST_F(ProxyHandlerTest, EachFailureGivesItsOneFixedAnswer) {
  const FailureCase cases[] = {
      {"body breaks off", "POST", R"({"a":1})", "", true, 500, "Errore nella lettura del body", false},
      {"GET without body", "GET", "", "", false, 400, "Errore nella deserializzazione del JSON", false},
      {"array body", "POST", "[1,2]", "", false, 400, "Errore nella deserializzazione del JSON", false},
      {"null body", "POST", "null", "", false, 400, "Errore nella deserializzazione del JSON", false},
      {"endpoint with a control byte", "POST", R"({"a":1})", "http://127.0.0.1/it\x01em", false, 500,
       "Errore nella creazione della richiesta", false},
      {"endpoint with a bad percent escape", "POST", R"({"a":1})", "http://127.0.0.1/%zz", false, 500,
       "Errore nella creazione della richiesta", false},
      {"endpoint port not a number", "POST", R"({"a":1})", "http://127.0.0.1:http/", false, 500,
       "Errore nella creazione della richiesta", false},
      {"endpoint scheme not http", "POST", R"({"a":1})", "ftp://127.0.0.1/item", false, 502,
       "Errore nella comunicazione con Rollbar", true},
      {"endpoint without host", "POST", R"({"a":1})", "http:///item", false, 502,
       "Errore nella comunicazione con Rollbar", true},
      {"endpoint refuses the connection", "PUT", R"({"a":1})", "", false, 502,
       "Errore nella comunicazione con Rollbar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.endpoint.empty()) rollbar_endpoint = c.endpoint;
    LogCapture log;
    ScriptedBody body(c.body, 0, "", c.bodyBreaksOff);
    Request r;
    r.method = c.method;
    r.host = "relay.test:7005";
    r.body = &body;
    RecordingWriter w;
    runHandler(w, r);

    EXPECT_EQ(w.status_, c.status);
    EXPECT_EQ(w.body_, std::string(c.message) + "\n");
    // The error-response form and nothing else.
    HeaderMap expected;
    expected.set("Content-Type", "text/plain; charset=utf-8");
    expected.set("X-Content-Type-Options", "nosniff");
    EXPECT_TRUE(std::equal(w.sent_.begin(), w.sent_.end(), expected.begin(), expected.end()));
    // The cause is never logged; only an exchange that was attempted leaves its one line.
    std::string logged = log.text();
    if (c.logged) {
      EXPECT_NE(logged.find(" received from relay.test:7005\n"), std::string::npos) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    SetUp();
  }
}

TEST_F(ProxyHandlerTest, BodyAboveTheBoundIsRefusedWithoutReadingTheRest) {
  LogCapture log;
  // Twice the bound: a handler that read on before refusing would consume all of it.
  ScriptedBody body(R"({"a":")", 2 * kMaxItemBody, R"("})");
  Request r;
  r.method = "POST";
  r.body = &body;
  RecordingWriter w;
  runHandler(w, r);

  EXPECT_EQ(w.status_, 413);
  EXPECT_EQ(w.body_, "Errore: body della richiesta troppo grande\n");
  EXPECT_EQ(w.sent_.first("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_.first("X-Content-Type-Options"), "nosniff");
  EXPECT_LE(body.consumed(), kMaxItemBody + 64 * 1024);
  EXPECT_EQ(log.text(), "");
}

TEST_F(ProxyHandlerTest, DeclaredLengthAboveTheBoundIsRefusedBeforeAnyByteIsRead) {
  for (std::uint64_t declared : {std::uint64_t{kMaxItemBody} + 1, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(declared);
    LogCapture log;
    ScriptedBody body(R"({"a":")", kMaxItemBody, R"("})");
    Request r;
    r.method = "POST";
    r.contentLength = declared;
    r.body = &body;
    RecordingWriter w;
    runHandler(w, r);

    EXPECT_EQ(w.status_, 413);
    EXPECT_EQ(w.body_, "Errore: body della richiesta troppo grande\n");
    EXPECT_EQ(w.sent_.first("Connection"), "close");
    EXPECT_EQ(body.consumed(), 0u);
    EXPECT_EQ(log.text(), "");
  }
}

// The process's body budget, made small for one test and given back afterwards.
class SmallBodyBudget : public ProxyHandlerTest {
 protected:
  void SetUp() override {
    ProxyHandlerTest::SetUp();
    saved_ = bodyMemory().limit();
    bodyMemory().setLimit(4 * 1024 * 1024);
  }
  void TearDown() override { bodyMemory().setLimit(saved_); }

 private:
  std::uint64_t saved_ = 0;
};

TEST_F(SmallBodyBudget, BodyThatFindsNoRoomGets503AndGivesItsMemoryBack) {
  LogCapture log;
  ScriptedBody body(R"({"a":")", 8 * 1024 * 1024, R"("})");
  Request r;
  r.method = "POST";
  r.body = &body;
  RecordingWriter w;
  runHandler(w, r);

  EXPECT_EQ(w.status_, 503);
  EXPECT_EQ(w.body_, "Errore: relay sovraccarico, riprovare più tardi\n");
  EXPECT_EQ(w.sent_.first("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_.first("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.sent_.first("Retry-After"), "1");
  EXPECT_EQ(w.sent_.first("Connection"), "close");
  EXPECT_LT(body.consumed(), 4u * 1024 * 1024);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(bodyMemory().used(), 0u);
}

TEST_F(SmallBodyBudget, RelayedPayloadIsChargedUntilTheExchangeEnds) {
  LogCapture log;
  // The endpoint holds its answer until the test has looked at the budget.
  std::promise<void> looked;
  std::shared_future<void> release = looked.get_future().share();
  test::MockUpstream up([release](test::MockExchange& x) {
    release.wait();
    x.write(test::answer(200, {{"Content-Type", "application/json"}}, R"({"err":0})"));
  });
  rollbar_endpoint = up.url("/api/1/item/");
  ScriptedBody body(R"({"a":")", 100000, R"("})");
  Request r;
  r.method = "POST";
  r.body = &body;
  RecordingWriter w;
  std::thread handler([&] { runHandler(w, r); });
  EXPECT_TRUE(up.waitForRequests(1));  // no ASSERT: the handler thread must be let go
  EXPECT_GE(bodyMemory().used(), 100000u);
  looked.set_value();
  handler.join();
  EXPECT_EQ(w.status_, 200);
  // The transport, on a thread of its own here, lets go of the exchange just after the
  // handler has its answer.
  for (int i = 0; i < 100 && bodyMemory().used() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bodyMemory().used(), 0u);
}

TEST_F(ProxyHandlerTest, BodyOfExactlyTheBoundIsRead) {
  // An object of exactly kMaxItemBody bytes passes the bound and the rewriting; the
  // endpoint text then stops it before anything goes out, which shows how far it got.
  rollbar_endpoint = "http://127.0.0.1/\x7f";
  std::string prefix = R"({"a":")";
  std::string suffix = R"("})";
  ScriptedBody body(prefix, kMaxItemBody - prefix.size() - suffix.size(), suffix);
  Request r;
  r.method = "POST";
  r.contentLength = kMaxItemBody;
  r.body = &body;
  RecordingWriter w;
  runHandler(w, r);

  EXPECT_EQ(body.consumed(), kMaxItemBody);
  EXPECT_EQ(w.status_, 500);
  EXPECT_EQ(w.body_, "Errore nella creazione della richiesta\n");
}

TEST_F(ProxyHandlerTest, GoneClientEndsTheCopyAtTheFirstFailedWrite) {
  // A long answer in many pieces; the client is gone before the first one.
  test::MockUpstream up([](test::MockExchange& x) {
    x.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 256; ++i) {
      if (!x.write(test::chunked({std::string(4096, 'z')}).substr(0, 4096 + 8))) return;
    }
    x.write("0\r\n\r\n");
  });
  rollbar_endpoint = up.url("/api/1/item/");
  ScriptedBody body(R"({"a":1})", 0, "");
  Request r;
  r.method = "POST";
  r.body = &body;
  RecordingWriter w;
  w.clientGone_ = true;
  runHandler(w, r);

  EXPECT_EQ(w.status_, 200);
  EXPECT_EQ(w.writes_, 1);
}

}  // namespace
}  // namespace orvane
