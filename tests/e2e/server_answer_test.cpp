// How the server frames what a handler writes: held bytes and Content-Length, chunked
// and close-delimited bodies, a declared length, HEAD, 204 and 304, reason phrases. The
// test build's "/__answer" route writes what its query asks for.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"
#include "support/test_hooks_relay.h"

namespace orvane::test {
namespace {

std::string letters(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class ServerAnswers : public TestHooksRelaySuite {};

TEST_F(ServerAnswers, Framing) {
  const char* absent = "<absent>";
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    const char* contentLength;
    const char* transferEncoding;
    const char* contentType;
    std::string body;
    bool closes;
  } cases[] = {
      {"short body", "GET /__answer?size=100 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "100", absent,
       "text/plain; charset=utf-8", letters(100), false},
      {"empty body", "GET /__answer HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "0", absent, absent, "",
       false},
      {"exactly the held bytes", "GET /__answer?size=512&pieces=3 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK", "512", absent, "text/plain; charset=utf-8", letters(512), false},
      {"one byte more", "GET /__answer?size=513 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", absent,
       "chunked", "text/plain; charset=utf-8", letters(513), false},
      {"long body in pieces", "GET /__answer?size=70000&pieces=9 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK", absent, "chunked", "text/plain; charset=utf-8", letters(70000), false},
      {"long body to HTTP/1.0", "GET /__answer?size=600 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", absent, absent,
       "text/plain; charset=utf-8", letters(600), true},
      {"declared length holds", "GET /__answer?size=600&pieces=4&length=600 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK", "600", absent, "text/plain; charset=utf-8", letters(600), false},
      {"writes past the declared length are cut",
       "GET /__answer?size=100&length=10 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "10", absent,
       "text/plain; charset=utf-8", letters(10), false},
      {"own type", "GET /__answer?size=5&type=application/json HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK", "5", absent, "application/json", letters(5), false},
      {"204", "GET /__answer?status=204&size=10&length=10 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 204 No Content", absent, absent, absent, "", false},
      {"304", "GET /__answer?status=304&type=text/plain HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 304 Not Modified", absent, absent, absent, "", false},
      {"code without a phrase", "GET /__answer?status=299 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 299 status code 299", "0", absent, absent, "", false},
      {"handler closes", "GET /__answer?close=1&size=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "1",
       absent, "text/plain; charset=utf-8", "a", true},
  };
  for (const Case& c : cases) {
    Connection conn(port_);
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->statusLine, c.statusLine) << c.name;
    EXPECT_EQ(r->field("Content-Length").value_or(absent), c.contentLength) << c.name;
    EXPECT_EQ(r->field("Transfer-Encoding").value_or(absent), c.transferEncoding) << c.name;
    EXPECT_EQ(r->field("Content-Type").value_or(absent), c.contentType) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_TRUE(r->field("Date")) << c.name;
    if (c.closes) {
      EXPECT_TRUE(conn.closedByPeer()) << c.name;
    } else {
      // The connection carries the next request.
      conn.send("GET /__answer?size=2 HTTP/1.1\r\nHost: a\r\n\r\n");
      auto next = conn.read();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body, "ab") << c.name;
    }
  }
}

TEST_F(ServerAnswers, ShortBodyForItsDeclaredLengthClosesTheConnection) {
  Connection conn(port_);
  conn.send("GET /__answer?size=10&length=100 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string all = conn.readToClose();
  EXPECT_NE(all.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\r\n\r\n" + letters(10))) << all;
}

TEST_F(ServerAnswers, HeadAnswersCarryTheFieldsWithoutTheBody) {
  Connection conn(port_);
  conn.send("HEAD /__answer?size=40 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = conn.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->field("Content-Length"), "40");
  EXPECT_EQ(r->field("Content-Type"), "text/plain; charset=utf-8");
  conn.send("HEAD /__answer?size=600 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto longer = conn.read(true);
  ASSERT_TRUE(longer);
  EXPECT_FALSE(longer->field("Content-Length"));
  EXPECT_FALSE(longer->field("Transfer-Encoding"));
  // No body bytes came: the next answer starts right after the head.
  conn.send("GET /__answer?size=3 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto next = conn.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "abc");
}

// A client that sends many requests and reads none of the answers for a while fills the
// socket: some answer's head and held body then go out only in part, and the rest must
// follow once the client reads. Every answer arrives whole, in order, on the one connection.
TEST_F(ServerAnswers, AnswersTheSocketCannotTakeAtOnceArriveWholeAndInOrder) {
  Connection conn(port_);
  const int window = 64 * 1024;  // a small window: the server's socket fills the sooner
  ASSERT_EQ(setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  constexpr int kRequests = 20000;
  auto sizeOf = [](int i) { return static_cast<std::size_t>(1 + i % 512); };  // held whole, each its own
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /__answer?size=" + std::to_string(sizeOf(i)) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  }
  // From a thread of its own: the server stops reading requests while its answers wait.
  bool sent = false;
  std::jthread sender([&] { sent = conn.send(requests); });
  // Should an answer be wrong, the sender must not stay blocked on a socket nobody reads.
  struct Unblock {
    int fd;
    ~Unblock() { ::shutdown(fd, SHUT_RDWR); }
  } unblock{conn.fd()};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < kRequests; ++i) {
    auto r = conn.read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->body, letters(sizeOf(i))) << i;
    ASSERT_EQ(r->field("Content-Length"), std::to_string(sizeOf(i))) << i;
  }
  EXPECT_FALSE(conn.closedByPeer(std::chrono::milliseconds(100)));
  sender.join();
  EXPECT_TRUE(sent);
}

TEST_F(ServerAnswers, FieldsInAscendingOrder) {
  auto r = test::exchange(port_, "GET /__answer?size=3&type=x/y&close=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& f : r->fields) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Content-Length", "Content-Type", "Date"}));
}

}  // namespace
}  // namespace orvane::test
