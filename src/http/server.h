// The HTTP/1.x server: listener, accept loop, one coroutine per connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace orvane {

// Listens on `listen` ("host:port"; an empty host means every local address, an empty
// text port 80) and serves requests through `router` until serving fails or SIGTERM /
// SIGINT asks it to stop. Returns the failure's text ("listen tcp :7005: bind: Address
// already in use"), or std::nullopt after an orderly stop: the listener closed, idle
// connections closed, the requests in progress answered (for at most 25 seconds).
std::optional<std::string> serve(std::string_view listen, const Router& router);

}  // namespace orvane
