// The process-wide configuration, set once at start-up before the first connection is
// accepted and only read afterwards, so it needs no lock.
#pragma once

#include <string>

#include "http/cors.h"

namespace orvane {

extern std::string rollbar_key;       // the access key; never empty once serving
extern std::string rollbar_endpoint;  // the item endpoint that relayed payloads go to
extern CorsPolicy corsOrigins;        // the browser origins that may post items; none by default

}  // namespace orvane
