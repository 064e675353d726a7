// Placeholder until the health report lands: answers 501 so that the route is visibly not served yet.
#include "health/health_handler.h"

namespace orvane {

boost::asio::awaitable<void> healtHandler(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(501);
  co_await w.write("health report not implemented yet\n");
}

}  // namespace orvane
