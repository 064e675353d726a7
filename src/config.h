// The process-wide configuration, set once at start-up before the first connection is
// accepted and only read afterwards, so it needs no lock.
#pragma once

#include <string>

namespace orvane {

extern std::string rollbar_key;       // the access key; never empty once serving
extern std::string rollbar_endpoint;  // the item endpoint that relayed payloads go to

}  // namespace orvane
