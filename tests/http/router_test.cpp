/*
 * Checks how a request is routed: to a handler, to a redirect with a cleaned path, or to one of
 * the special outcomes for "*" and for no match. A helper splits a target into path and query as
 * the routing code expects them, and decideRoute combines that request with the router. Handlers
 * are told apart by the address that route returns, so none of them is ever run.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

boost::asio::awaitable<void> noop(ResponseWriter&, Request&) {
  co_return;
}

// Cuts at the first "?", so "/health?x=1" becomes "/health" and "x=1", and "/a//b/?" sets hasQuery
// with an empty query. Without a "?" the search gives npos and substr takes the whole target.
Request requestFor(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  // These two forms have no path, so path and query stay empty, as they do when a real head is
  // interpreted.
  if (r.target == "*" || (r.method == "CONNECT" && !r.target.starts_with("/"))) return r;
  std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    r.hasQuery = true;
    r.query = target.substr(q + 1);
  }
  return r;
}

TEST(Router, Decisions) {
  Router router;
  router.handle("/", noop);
  router.handle("/health", noop);
  const Handler* relay = router.route("/anything");
  const Handler* health = router.route("/health");
  ASSERT_NE(relay, nullptr);
  ASSERT_NE(health, nullptr);
  // Both patterns were registered with the same function, so this makes sure that their addresses
  // differ; otherwise the table could not tell the two routes apart.
  ASSERT_NE(relay, health);

  using Kind = RouteDecision::Kind;
  struct Case {
    const char* method;
    const char* target;
    Kind kind;
    const Handler* handler;
    // The cleaned path with the query put back, so "/a/./b?x=1" gives "/a/b?x=1". Escapes are not
    // decoded: "%2e%2e" is not treated as a parent step.
    const char* location;
  } cases[] = {
      {"GET", "/health", Kind::handler, health, ""},
      {"POST", "/health?x=1", Kind::handler, health, ""},
      {"GET", "/", Kind::handler, relay, ""},
      {"GET", "/item", Kind::handler, relay, ""},
      {"GET", "/health/", Kind::handler, relay, ""},
      {"GET", "/healthz", Kind::handler, relay, ""},
      {"GET", "/Health", Kind::handler, relay, ""},
      {"GET", "/a/", Kind::handler, relay, ""},  // a trailing slash is clean
      {"GET", "//health", Kind::redirect, nullptr, "/health"},
      {"GET", "/a/./b?x=1", Kind::redirect, nullptr, "/a/b?x=1"},
      {"GET", "/a/../health?x=1", Kind::redirect, nullptr, "/health?x=1"},
      {"POST", "//item", Kind::redirect, nullptr, "/item"},
      {"GET", "/a//b/?", Kind::redirect, nullptr, "/a/b/"},  // an empty query is not repeated
      {"GET", "/a//%2e%2e/b%20c", Kind::redirect, nullptr, "/a/%2e%2e/b%20c"},
      {"GET", "/../..", Kind::redirect, nullptr, "/"},
      {"GET", "http://h", Kind::redirect, nullptr, "/"},  // absolute form without a path
      {"CONNECT", "example.com:443", Kind::redirect, nullptr, "/"},
      {"CONNECT", "//item", Kind::handler, relay, ""},  // never cleaned
      {"CONNECT", "/health", Kind::handler, health, ""},
      {"OPTIONS", "*", Kind::asteriskOptions, nullptr, ""},
      {"GET", "*", Kind::asteriskOther, nullptr, ""},
  };
  for (const Case& c : cases) {
    Request r = requestFor(c.method, c.target);
    if (std::string(c.target) == "http://h") r.path.clear();
    RouteDecision d = decideRoute(router, r);
    EXPECT_EQ(d.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(d.handler, c.handler) << c.method << " " << c.target;
    EXPECT_EQ(d.location, c.location) << c.method << " " << c.target;
  }
}

// A pattern ending in a slash covers everything below it and the longest one wins; a pattern
// without the slash matches only itself. So "/api/exact/more" falls back to "/api/", and "/api",
// which lacks the slash, goes to the root.
TEST(Router, LongestPrefixAndExactPatterns) {
  Router router;
  router.handle("/", noop);
  router.handle("/api/", noop);
  router.handle("/api/exact", noop);
  const Handler* root = router.route("/zzz");
  const Handler* api = router.route("/api/x");
  const Handler* exact = router.route("/api/exact");
  EXPECT_NE(root, api);
  EXPECT_NE(api, exact);
  EXPECT_EQ(router.route("/api/exact/more"), api);
  EXPECT_EQ(router.route("/api"), root);

  Router empty;
  EXPECT_EQ(decideRoute(empty, requestFor("GET", "/x")).kind, RouteDecision::Kind::notFound);
}

// The location stands inside a quoted href, where a raw quote from the query would end the
// attribute, so quotes are escaped along with the markup characters.
TEST(Router, RedirectBodyEscapesTheLocation) {
  EXPECT_EQ(redirectBody("/item"), "<a href=\"/item\">Moved Permanently</a>.\n");
  EXPECT_EQ(redirectBody("/a?x=\"<&>'"), "<a href=\"/a?x=&#34;&lt;&amp;&gt;&#39;\">Moved Permanently</a>.\n");
}

}  // namespace
}  // namespace orvane
