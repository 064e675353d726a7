// The router's own answers: redirects to the clean path, CONNECT without a path, the
// "*" target; and that every other request reaches a handler with its path as sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/process.h"
#include "support/test_hooks_relay.h"

namespace orvane::test {
namespace {

class ServerRouting : public TestHooksRelaySuite {};

TEST_F(ServerRouting, RedirectsToTheCleanPath) {
  const char* absent = "<absent>";
  struct Case {
    std::string request;
    bool head;
    const char* location;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"GET //health HTTP/1.1\r\nHost: a\r\n\r\n", false, "/health", "text/html; charset=utf-8",
       "<a href=\"/health\">Moved Permanently</a>.\n"},
      {"GET /a/./b?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", false, "/a/b?x=1", "text/html; charset=utf-8",
       "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n"},
      {"GET /a/../health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", false, "/health?x=1", "text/html; charset=utf-8",
       "<a href=\"/health?x=1\">Moved Permanently</a>.\n"},
      {"GET /x//%2e%2e/%41?q=%20&r HTTP/1.1\r\nHost: a\r\n\r\n", false, "/x/%2e%2e/%41?q=%20&r",
       "text/html; charset=utf-8", "<a href=\"/x/%2e%2e/%41?q=%20&amp;r\">Moved Permanently</a>.\n"},
      {"HEAD //item HTTP/1.1\r\nHost: a\r\n\r\n", true, "/item", "text/html; charset=utf-8", ""},
      {"POST //item HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", false, "/item", absent, ""},
      {"GET http://example.com HTTP/1.1\r\nHost: a\r\n\r\n", false, "/", "text/html; charset=utf-8",
       "<a href=\"/\">Moved Permanently</a>.\n"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", false, "/", absent, ""},
  };
  for (const Case& c : cases) {
    Connection conn(port_);
    conn.send(c.request);
    auto r = conn.read(c.head);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently") << c.request;
    EXPECT_EQ(r->field("Location").value_or(absent), c.location) << c.request;
    EXPECT_EQ(r->field("Content-Type").value_or(absent), c.contentType) << c.request;
    // HEAD: nothing written, so no length is claimed; otherwise the exact length.
    EXPECT_EQ(r->field("Content-Length").value_or(absent),
              c.head ? std::string(absent) : std::to_string(std::string(c.body).size()))
        << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    // The redirect is an ordinary answer: the connection goes on.
    conn.send("GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(conn.read()) << c.request;
  }
}

TEST_F(ServerRouting, PathsReachTheirHandlerAsSent) {
  // A CONNECT with a path is routed like any request, and never cleaned.
  auto connect = test::exchange(port_, "CONNECT /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->status, 200);
  EXPECT_NE(connect->body.find("method CONNECT\ntarget /__echo\npath /__echo\n"), std::string::npos);
  auto escaped = test::exchange(port_, "GET /__echo?a=%2F&b HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(escaped);
  EXPECT_NE(escaped->body.find("path /__echo\nquery a=%2F&b\n"), std::string::npos);
}

TEST_F(ServerRouting, AsteriskTarget) {
  {
    // OPTIONS *: 200, an empty body; a small body is read and dropped.
    Connection conn(port_);
    conn.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x') +
              "GET /__echo HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->field("Content-Length"), "0");
    EXPECT_EQ(r->body, "");
    auto next = conn.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  {
    // More than 4 KiB of body is not read: the connection closes after the answer.
    Connection conn(port_);
    conn.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'x'));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    Connection conn(port_);
    conn.send("GET * HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_EQ(r->field("Content-Length"), "0");
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(conn.closedByPeer());
  }
  {
    // HTTP/1.0 names no "close": it closes anyway, as HTTP/1.0 does.
    auto r = test::exchange(port_, "POST * HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(r->field("Connection"));
  }
}

TEST(ServerRoutingToHandlers, HealthTakesExactlyItsPathTheRelayEverythingElse) {
  // The health probe goes through a proxy that refuses at once, so it answers quickly;
  // the relay answers a request without a body before it sends anything anywhere.
  RefusingPort closed;
  int port = 0;
  Process relay = startRelay(port, {"-key", "test-key"},
                             {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed.port())},
                              {"https_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt},
                              {"no_proxy", std::nullopt}});
  struct Case {
    const char* request;
    bool health;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"POST /health HTTP/1.1\r\nHost: other:99\r\nContent-Length: 0\r\n\r\n", true},
      {"GET http://elsewhere/health HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /item HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /health/ HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /Health HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"DELETE /health/x HTTP/1.0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    auto r = test::exchange(port, c.request, false, 20s);
    ASSERT_TRUE(r) << c.request;
    if (c.health) {
      EXPECT_NE(r->body.find("\"message\":\"Proxy is running\""), std::string::npos) << c.request << r->body;
    } else {
      EXPECT_EQ(r->status, 400) << c.request;
      EXPECT_EQ(r->body, "Errore nella deserializzazione del JSON\n") << c.request;
    }
  }
}

}  // namespace
}  // namespace orvane::test
