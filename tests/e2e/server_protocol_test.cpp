// The server's side of HTTP/1.x as a client sees it over a raw socket: refused requests,
// the head limit, keep-alive and pipelining, request bodies, expectations, and the
// fields as a handler receives them (shown by the test build's echo route).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/test_hooks_relay.h"

namespace orvane::test {
namespace {

constexpr std::size_t kMaxHead = 1048576 + 4096;

std::string errorAnswer(const std::string& text) {
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         text;
}

// Waits up to `timeout` for bytes and returns what arrived, without waiting for more.
std::string receiveSome(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class ServerProtocol : public TestHooksRelaySuite {};

TEST_F(ServerProtocol, RefusedRequestsGetAShortPlainAnswerAndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"other major version", "GET /__echo HTTP/2.0\r\nHost: a\r\n\r\n",
       errorAnswer("505 HTTP Version Not Supported: unsupported protocol version")},
      {"HTTP/0.9", "GET /__echo HTTP/0.9\r\n\r\n",
       errorAnswer("505 HTTP Version Not Supported: unsupported protocol version")},
      {"two-digit minor", "GET /__echo HTTP/1.10\r\nHost: a\r\n\r\n", errorAnswer("400 Bad Request")},
      {"no Host on 1.1", "GET /__echo HTTP/1.1\r\n\r\n",
       errorAnswer("400 Bad Request: missing required Host header")},
      {"two Host lines", "GET /__echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       errorAnswer("400 Bad Request: too many Host headers")},
      {"folded field", "GET /__echo HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n",
       errorAnswer("400 Bad Request")},
      {"bare CR", "GET /__echo HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", errorAnswer("400 Bad Request")},
      {"blank before colon", "GET /__echo HTTP/1.1\r\nHost : a\r\n\r\n", errorAnswer("400 Bad Request")},
      {"control byte in value", "GET /__echo HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n",
       errorAnswer("400 Bad Request")},
      {"blank in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", errorAnswer("400 Bad Request")},
      {"leading empty line", "\r\nGET /__echo HTTP/1.1\r\nHost: a\r\n\r\n", errorAnswer("400 Bad Request")},
      {"length list", "POST /__echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\nhello",
       errorAnswer("400 Bad Request")},
      {"different lengths",
       "POST /__echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\nhello",
       errorAnswer("400 Bad Request")},
      {"gzip coding",
       "POST /__echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {"chunked not last",
       "POST /__echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
  };
  for (const Case& c : cases) {
    Connection conn(port_);
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    // The whole answer arrives, and then the server closes.
    EXPECT_EQ(conn.readToClose(), c.answer) << c.name;
  }
}

TEST_F(ServerProtocol, HeadLimit) {
  const std::string start = "GET /__echo HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  auto headOf = [&](std::size_t total) {
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  {
    auto r = test::exchange(port_, headOf(kMaxHead));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    Connection conn(port_);
    conn.send(headOf(kMaxHead + 1));
    EXPECT_EQ(conn.readToClose(), errorAnswer("431 Request Header Fields Too Large"));
  }
  {
    // A head that never ends is refused as soon as it passes the limit.
    Connection conn(port_);
    conn.send(start + std::string(kMaxHead + 10, 'p'));
    EXPECT_EQ(conn.readToClose(), errorAnswer("431 Request Header Fields Too Large"));
  }
}

TEST_F(ServerProtocol, KeepAliveAndPipelining) {
  const std::string get11 = "GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n";
  {
    // HTTP/1.1 keeps the connection; pipelined requests are answered in order.
    Connection conn(port_);
    conn.send(get11);
    auto first = conn.read();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->field("Connection"));
    conn.send("GET /__echo?n=2 HTTP/1.1\r\nHost: a\r\n\r\nGET /__echo?n=3 HTTP/1.1\r\nHost: a\r\n\r\n");
    auto second = conn.read();
    auto third = conn.read();
    ASSERT_TRUE(second && third);
    EXPECT_NE(second->body.find("query n=2\n"), std::string::npos);
    EXPECT_NE(third->body.find("query n=3\n"), std::string::npos);
    EXPECT_FALSE(conn.closedByPeer(200ms));
  }
  {
    Connection conn(port_);
    conn.send("GET /__echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    // HTTP/1.0 closes unless asked to keep the connection.
    Connection conn(port_);
    conn.send("GET /__echo HTTP/1.0\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->field("Connection"));
    EXPECT_TRUE(r->field("Content-Length"));
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    Connection conn(port_);
    for (int i = 0; i < 2; ++i) {
      conn.send("GET /__echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      auto r = conn.read();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->field("Connection"), "keep-alive") << i;
    }
    // An answer of unknown length ends with the connection instead.
    conn.send("GET /__answer?size=600&pieces=2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->field("Connection"));
    EXPECT_FALSE(r->field("Content-Length"));
    EXPECT_FALSE(r->field("Transfer-Encoding"));
    EXPECT_EQ(r->body.size(), 600u);
  }
}

// A client that shuts its side down with its last request (in the same segment, or once
// the answer is in) gets every answer, then the connection's close at once: the server
// never waits for a request that cannot come.
TEST_F(ServerProtocol, AClientThatShutsDownGetsItsAnswersAndThenTheClose) {
  const std::string get = "GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string before;  // sent first; each of its requests answered before the rest
    std::string last;    // sent with the FIN in one segment
    int answers;
  };
  const Case cases[] = {
      {"one request and the FIN", "", get, 1},
      {"a second request and the FIN", get, get, 2},
      {"two pipelined requests and the FIN", "", get + get, 2},
      {"a request with Connection: close and the FIN", "",
       "GET /__echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 1},
      {"the FIN alone after an answer", get, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    int answered = 0;
    if (!c.before.empty()) {
      ASSERT_TRUE(conn.send(c.before));
      ASSERT_TRUE(conn.read());
      ++answered;
    }
    ASSERT_TRUE(sendWithFin(conn.fd(), c.last));
    for (; answered < c.answers; ++answered) ASSERT_TRUE(conn.read()) << "answer " << answered + 1;
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_F(ServerProtocol, RequestBodies) {
  {
    // Chunked: decoded for the handler, the framing fields and the trailer gone, and the
    // next request on the connection read where the body ended.
    Connection conn(port_);
    conn.send(
        "POST /__echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
        "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n"
        "POST /__echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("body 11\nhello world"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("field Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(r->body.find("field Trailer"), std::string::npos);
    EXPECT_EQ(r->body.find("X-Sum"), std::string::npos);
    auto next = conn.read();
    ASSERT_TRUE(next);
    EXPECT_NE(next->body.find("field Content-Length: 3\nbody 3\nabc"), std::string::npos) << next->body;
  }
  {
    // Both framings: chunked counts, the length is not shown, and the connection closes.
    Connection conn(port_);
    conn.send(
        "POST /__echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("body 3\nabc"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("Content-Length"), std::string::npos);
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    // Malformed chunked coding: the handler's read fails, and the connection closes.
    Connection conn(port_);
    conn.send("POST /__echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "body error: malformed chunked encoding\n");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    // HTTP/1.0 has no chunked coding: the length frames the body.
    Connection conn(port_);
    conn.send("POST /__echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("body 5\n0\r\n\r\n"), std::string::npos) << r->body;
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    // A body the handler never reads is skipped, and the connection goes on.
    Connection conn(port_);
    conn.send("POST /__answer?size=3 HTTP/1.1\r\nHost: a\r\nContent-Length: 10000\r\n\r\n" +
              std::string(10000, 'b') + "GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
    auto first = conn.read();
    auto second = conn.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "abc");
    EXPECT_NE(second->body.find("method GET"), std::string::npos);
  }
}

TEST_F(ServerProtocol, Expectations) {
  {
    // The interim answer comes when the handler starts reading, then the client sends.
    Connection conn(port_);
    conn.send("POST /__echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(receiveSome(conn.fd()), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.send("hello");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("field Expect: 100-continue\n"), std::string::npos);
    EXPECT_NE(r->body.find("body 5\nhello"), std::string::npos);
  }
  {
    // A handler that answers without reading: no interim answer, and since the body may
    // or may not follow, the connection closes.
    Connection conn(port_);
    conn.send(
        "POST /__answer?size=2 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw.find("100 Continue"), std::string::npos);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    Connection conn(port_);
    conn.send("POST /__echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: something-else\r\n\r\nhello");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 417 Expectation Failed");
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_EQ(r->field("Content-Length"), "0");
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_F(ServerProtocol, FieldsAsTheHandlerSeesThem) {
  auto r = test::exchange(
      port_,
      "GET http://example.com:8080/__echo?x=1 HTTP/1.1\r\nhost: other\r\nx-multi: 1\r\nX-MULTI: 2\r\n"
      "Pragma: no-cache\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "method GET\ntarget http://example.com:8080/__echo?x=1\npath /__echo\nquery x=1\n"
            "host example.com:8080\nversion 1.1\n"
            "field Cache-Control: no-cache\nfield Content-Length: 0\nfield Pragma: no-cache\n"
            "field X-Multi: 1\nfield X-Multi: 2\nbody 0\n");
  auto v12 = test::exchange(port_, "GET /__echo HTTP/1.2\r\nHost: h:1\r\n\r\n");
  ASSERT_TRUE(v12);
  EXPECT_NE(v12->body.find("host h:1\nversion 1.2\n"), std::string::npos);
  EXPECT_EQ(v12->statusLine, "HTTP/1.1 200 OK");
}

// Hundreds of connections waiting for their next request on each server thread: past the
// first few hundred, a waiting connection holds no read buffer and takes a request in two
// reads. Each connection's requests (longer than the first read) reach the handler whole.
TEST_F(ServerProtocol, EveryOneOfManyWaitingConnectionsIsServed) {
  const int connections = eventLoopCount() * 300;
  std::vector<Connection> conns;
  conns.reserve(connections);
  for (int i = 0; i < connections; ++i) conns.emplace_back(port_);
  std::this_thread::sleep_for(300ms);  // all accepted and waiting
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < connections; ++i) {
      ASSERT_TRUE(conns[i].send("GET /__echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nX-Pad: " +
                                std::string(100, 'p') + std::to_string(round) + "\r\n\r\n"))
          << i;
    }
    for (int i = 0; i < connections; ++i) {
      auto r = conns[i].read();
      ASSERT_TRUE(r) << "connection " << i << ", round " << round;
      EXPECT_NE(r->body.find("query n=" + std::to_string(i) + "\n"), std::string::npos) << i;
      EXPECT_NE(r->body.find("field X-Pad: " + std::string(100, 'p') + std::to_string(round) + "\n"),
                std::string::npos)
          << i;
    }
  }
}

}  // namespace
}  // namespace orvane::test
