#include "health/health_handler.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/http_client.h"
#include "http/status_text.h"
#include "json/string_writer.h"
#include "metrics/counters.h"

namespace orvane {

namespace {

// The ping must answer within this time, redirects included, or it counts as unreachable.
constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(5);

}  // namespace

boost::asio::awaitable<void> healthCheck(ResponseWriter& w, [[maybe_unused]] Request& r,
                                         std::string probeUrl) {
  // Built anew for every request: no outcome is remembered between two health checks.
  std::map<std::string, std::string> status{{"status", "ok"}, {"message", "Proxy is running"}};

  // A GET without fields or credentials of our own. The answer's body is never read:
  // only the final status code matters, and the transfer stops at the answer's header.
  ClientOptions options;
  options.timeout = kProbeTimeout;
  options.readBody = false;
  HttpClient client(options);
  OutboundRequest req;
  req.method = "GET";
  req.url = std::move(probeUrl);
  auto resp = co_await client.send(std::move(req));
  if (resp && resp->status < 400) {
    status["rollbar"] = "reachable";
    status["rollbar_status"] = std::string(statusText(resp->status));
  } else {
    // Every kind of failure looks the same to the monitor; the cause is not reported.
    status["rollbar"] = "unreachable";
    status["rollbar_status"] = "error";
  }
  if (resp && resp->body) resp->body->close();
  if (ThreadCounters* c = threadCounters()) {
    c->countProbe(status["rollbar"] == "reachable" ? ProbeResult::reachable : ProbeResult::unreachable);
  }

  w.header().set("Content-Type", "application/json");
  std::vector<JsonTextMember> members(status.begin(), status.end());
  std::string out;
  appendJsonObject(out, members);
  out += '\n';
  // One write, so the server holds the whole report and sends it with its exact length.
  // A caller that has gone away is no failure of ours.
  co_await w.write(out);
}

boost::asio::awaitable<void> healtHandler(ResponseWriter& w, Request& r) {
  co_await healthCheck(w, r, std::string(kStatusPingUrl));
}

}  // namespace orvane
