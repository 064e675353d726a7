// Routes that only the test build registers (ORVANE_TEST_HOOKS): a handler that throws,
// to show that a failure stays within its connection, and a slow handler, to show that
// a request in progress at shutdown is answered in full.
#pragma once

#include "http/router.h"

namespace orvane {

// "/__throw": throws std::runtime_error("test hook failure") before answering.
// "/__slow": waits one second, then answers 200 with the body "slow answer\n".
void registerTestHooks(Router& router);

}  // namespace orvane
