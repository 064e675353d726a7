// The "/health" endpoint: tells a monitor that the relay is up and whether the service's
// public status ping answers right now.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace orvane {

// The service's public status ping. It is fixed: the -endpoint option does not move it.
inline constexpr std::string_view kStatusPingUrl = "https://api.rollbar.com/api/1/status/ping";

// Answers with status 200 and the JSON report
//   {"message":"Proxy is running","rollbar":"reachable"|"unreachable",
//    "rollbar_status":<reason phrase of the ping's final status>|"error","status":"ok"}
// and a newline, after one probe of kStatusPingUrl of its own. Nothing of the request is read.
boost::asio::awaitable<void> healtHandler(ResponseWriter& w, Request& r);

// The same with the probe sent to `probeUrl`, so that tests can point it at a server of
// their own.
boost::asio::awaitable<void> healthCheck(ResponseWriter& w, Request& r, std::string probeUrl);

}  // namespace orvane
