// The HTTP/1.x server: listener, accept loop, one coroutine per connection.
#pragma once

#include <cstddef>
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
//
// `inherited`, when not negative, is a listening socket handed over by the service manager
// (http/inherited_listener.h): it is served instead of binding `listen`. At shutdown the
// relay closes only its own descriptor of it, as it does its own listener: whoever else
// holds the socket keeps it listening, and connections made meanwhile wait in its queue.
//
// `side`, when given, is a second listener with a router of its own (the operators'
// metrics page), served on the same threads; it opens before the first one, stops with it,
// and a failure to open or accept on it is a failure of serving, its text beginning with
// `side->name`.
struct SideListener {
  std::string name;
  std::string address;  // "host:port"
  const Router* router = nullptr;
};
std::optional<std::string> serve(std::string_view listen, const Router& router,
                                 const SideListener* side = nullptr, int inherited = -1);

// How many event loops serve() runs: one per CPU this process may run on, at most
// kMaxEventLoops. Every connection stays on the loop it was dealt to, so a loop with few
// busy connections sleeps and wakes for nearly every event it handles; more loops than the
// load keeps busy cost more in those wake-ups than they add.
inline constexpr int kMaxEventLoops = 3;
int eventLoopCount();

// The client connections that serve()'s first listener has open now; 0 when not serving.
std::size_t relayConnectionCount();

}  // namespace orvane
