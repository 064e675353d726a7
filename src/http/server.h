// The HTTP/1.x server: listener, accept loop, one coroutine per connection.
#pragma once

#include <optional>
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

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Listens on `listen` ("host:port"; an empty host means every local address, an empty
// text port 80) and serves requests through `router` until serving fails or SIGTERM /
// SIGINT asks it to stop. Returns the failure's text ("listen tcp :7005: bind: Address
// already in use"), or std::nullopt after an orderly stop.
std::optional<std::string> serve(std::string_view listen, const Router& router);

}  // namespace orvane
