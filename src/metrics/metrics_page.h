// The router of the metrics listener: GET (or HEAD) /metrics gives the page; every other
// path is 404 and every other method 405, so that nothing else is served there.
#pragma once

#include "http/router.h"

namespace orvane {

Router metricsRouter();

}  // namespace orvane
