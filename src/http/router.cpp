#include "http/router.h"

#include <array>

#include "http/path_clean.h"
#include "http/status_text.h"

namespace orvane {
namespace {

// At most this many bytes of the body of "OPTIONS *" are read and dropped.
constexpr std::size_t kAsteriskBodyLimit = 4096;

// One pass over the input, so the ampersands it inserts are not escaped again: a"b becomes
// a&#34;b.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes location by value: the coroutine starts only when awaited, after serve's RouteDecision is
// gone.
boost::asio::awaitable<void> answerRedirect(ResponseWriter& w, const Request& r, std::string location) {
  const bool get = r.method == "GET";
  w.header().set("Location", location);
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) co_await w.write(redirectBody(location));
}

boost::asio::awaitable<void> answerAsteriskOptions(ResponseWriter& w, Request& r) {
  // Read and drop a little of the body; a client that sends more loses the connection.
  std::array<char, 1024> scratch;
  std::size_t total = 0;
  for (;;) {
    auto n = co_await r.body->readSome(scratch);
    if (!n || *n == 0) break;
    total += *n;
    // Exactly 4096 bytes still pass; the read that takes the total to 4097 or more ends the loop.
    if (total > kAsteriskBodyLimit) {
      w.header().set("Connection", "close");
      break;
    }
  }
  w.header().set("Content-Length", "0");
  w.writeHeader(200);
}

boost::asio::awaitable<void> answerAsteriskOther(ResponseWriter& w, const Request& r) {
  if (r.versionMajor > 1 || r.versionMinor >= 1) w.header().set("Connection", "close");
  w.writeHeader(400);
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

boost::asio::awaitable<void> answerNotFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  co_await w.write("404 page not found\n");
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const Handler* Router::route(std::string_view path) const {
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (!pattern.empty() && pattern.back() == '/') {
      // For "/a/b/c", "/a/b/" (5) beats "/a/" (3) in whatever order they were added. Between equal
      // patterns the first added stays, and "/a/" does not take "/a".
      if (path.starts_with(pattern) && (best == nullptr || pattern.size() > bestLength)) {
        best = &handler;
        bestLength = pattern.size();
      }
    } else if (path == pattern) {
      return &handler;  // an exact pattern beats every prefix
    }
  }
  return best;
}

RouteDecision decideRoute(const Router& router, const Request& r) {
  RouteDecision d;
  if (r.target == "*") {
    d.kind =
        r.method == "OPTIONS" ? RouteDecision::Kind::asteriskOptions : RouteDecision::Kind::asteriskOther;
    return d;
  }
  if (r.method == "CONNECT") {
    // Never cleaned. A bare host:port carries no path: it is sent to the root.
    if (r.path.empty()) {
      d.kind = RouteDecision::Kind::redirect;
      d.location = "/";
      return d;
    }
  } else if (!isCleanPath(r.path)) {  // the usual path is clean: nothing to build for it
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      d.kind = RouteDecision::Kind::redirect;
      d.location = std::move(clean);
      if (!r.query.empty()) d.location.append("?").append(r.query);
      return d;
    }
  }
  d.handler = router.route(r.path);
  d.kind = d.handler != nullptr ? RouteDecision::Kind::handler : RouteDecision::Kind::notFound;
  return d;
}

std::string redirectBody(std::string_view location) {
  return "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(301)) + "</a>.\n";
}

// Not a coroutine itself: it hands over the chosen answer's coroutine, so that an item
// costs no frame for the routing.
boost::asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  RouteDecision d = decideRoute(*this, r);
  switch (d.kind) {
    // The handler lives in routes_, not in d, so it outlasts this call as long as the router does.
    case RouteDecision::Kind::handler: return (*d.handler)(w, r);
    case RouteDecision::Kind::redirect: return answerRedirect(w, r, std::move(d.location));
    case RouteDecision::Kind::asteriskOptions: return answerAsteriskOptions(w, r);
    case RouteDecision::Kind::asteriskOther: return answerAsteriskOther(w, r);
    case RouteDecision::Kind::notFound: break;
  }
  return answerNotFound(w);
}

}  // namespace orvane
