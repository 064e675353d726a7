// The path router: which handler takes a request, and the answers the router gives
// itself (redirects to the clean path, the "*" target, CONNECT without a path).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response_writer.h"

namespace orvane {

// Chooses the handler of a request by its path: a pattern ending in "/" takes every
// path below it that no longer pattern takes; any other pattern takes exactly its path.
class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // The handler for `path`, or nullptr.
  const Handler* route(std::string_view path) const;

  // Answers `r` through `w`: with the router's own answer where it gives one, else
  // through the handler of the path. A handler's exceptions pass through.
  boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

struct RouteDecision {
  enum class Kind {
    handler,          // `handler` answers
    redirect,         // 301 to `location`
    asteriskOptions,  // OPTIONS *: 200 with an empty body
    asteriskOther,    // any other method with the target "*": 400
    notFound,         // no pattern takes the path
  };
  Kind kind = Kind::notFound;
  const Handler* handler = nullptr;
  std::string location;
};

// The router's choice for a request, without answering it.
RouteDecision decideRoute(const Router& router, const Request& r);

// The body of a redirect answer to GET: a link to `location`.
std::string redirectBody(std::string_view location);

}  // namespace orvane
