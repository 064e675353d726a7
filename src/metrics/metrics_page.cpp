/*
 * Serves the metrics listener. The router sends /metrics to a handler that gathers the counters,
 * process figures and spool state anew for each request and writes them as one page; other paths
 * get a plain 404. Both error answers go through plainAnswer, which sets its headers before the
 * status and body.
 */
#include "metrics/metrics_page.h"

#include <chrono>
#include <string>
#include <string_view>

#include "http/server.h"
#include "metrics/counters.h"
#include "metrics/exposition.h"

namespace orvane {
namespace {

boost::asio::awaitable<void> plainAnswer(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  co_await w.write(text);
}

boost::asio::awaitable<void> metricsPage(ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    // Must be set before plainAnswer, which writes the head.
    w.header().set("Allow", "GET, HEAD");
    co_await plainAnswer(w, 405, "method not allowed\n");
    co_return;
  }
  const SpoolStats& spool = spoolStats();
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // With the spool off, the null pointer leaves its whole section out instead of showing zeros.
  std::string page = renderMetrics(sumCounters(), relayConnectionCount(), readProcessStats(),
                                   spool.enabled.load() ? &spool : nullptr, nowMs);
  w.header().set("Content-Type", kMetricsContentType);
  w.header().set("Cache-Control", "no-store");
  co_await w.write(page);
}

boost::asio::awaitable<void> notFound(ResponseWriter& w, Request&) {
  co_await plainAnswer(w, 404, "not found: the metrics are at /metrics\n");
}

}  // namespace

Router metricsRouter() {
  Router router;
  // The fallback for paths without a handler of their own.
  router.handle("/", notFound);
  router.handle("/metrics", metricsPage);
  return router;
}

}  // namespace orvane
