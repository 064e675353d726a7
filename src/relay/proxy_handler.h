// The relay handler: every request that is not for "/health" is an item to forward to
// the configured item endpoint with our access token, and the endpoint's answer is
// handed back to the client as it is.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "client/http_client.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace orvane {

// The largest incoming body the relay reads. Items are a few KiB and the service itself
// refuses anything above about 1 MiB, so this bound only stops a client from making the
// relay hold an unbounded body in memory.
inline constexpr std::size_t kMaxItemBody = 16 * 1024 * 1024;

class Spool;

// Items the service did not take go to `spool` from now on (set before serving starts).
void useSpool(Spool* spool);

// The options of every item's exchange: the defaults (no overall limit, 60 s for the
// answer head). Set before serving starts, if at all; the test build shortens the bound.
ClientOptions& relayClientOptions();

// Reads the item, adds the access token (payload member and bearer Authorization),
// sends it to `rollbar_endpoint` and relays the endpoint's answer, whatever its status.
// A failure before the endpoint has answered gives one fixed error answer.
boost::asio::awaitable<void> proxyHandler(ResponseWriter& w, Request& r);

}  // namespace orvane
