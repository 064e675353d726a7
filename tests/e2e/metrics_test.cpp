// The metrics listener of the real binary: off unless ORVANE_METRICS_LISTEN names an
// address, and then every item, every relay error and every 502 cause is counted once,
// under its own series, on a listener of its own.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "relay/proxy_handler.h"
#include "relay_harness.h"

namespace orvane::test {
namespace {

using Samples = std::map<std::string, double>;

// "name{labels} value" lines of a metrics page; comments skipped.
Samples parseSamples(const std::string& page) {
  Samples out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last blank, because a label value may itself hold blanks:
    // "orvane_items_total{code="2xx"} 1" gives the key up to the closing brace and the value 1.
    // The value must be the last word on the line.
    std::size_t blank = line.rfind(' ');
    // std::stod throws on text that is no number, so a malformed page ends the test instead of
    // yielding a wrong sample. If a name occurs twice, the later line wins.
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// The relay with its metrics listener on a free loopback port.
struct MeteredRelay {
  explicit MeteredRelay(const std::string& endpoint,
                        std::map<std::string, std::optional<std::string>> env = {},
                        const std::string& binary = ORVANE_BINARY)
      : process(start(endpoint, std::move(env), binary)) {}

  // The metrics port, like the relay's, may be taken by another test before the relay
  // binds it; the relay then ends, and a new pair of ports is tried.
  Process start(const std::string& endpoint, std::map<std::string, std::optional<std::string>> env,
                const std::string& binary) {
    // Attempts 0 to 3 make four tries at most. Each one draws a fresh metrics port and rebuilds
    // the environment from the caller's unchanged map.
    for (int attempt = 0;; ++attempt) {
      metricsPort = freeLoopbackPort();
      try {
        Process p = startRelay(port, {"-key", kKey, "-endpoint", endpoint}, withMetrics(env, metricsPort), binary);
        // A relay that was started is not yet proof that it got the metrics port: the start line
        // is printed before a failed metrics bind ends the process. So the port must be seen to
        // belong to this very process.
        if (ownsListener(p.pid(), metricsPort)) return p;
      } catch (const std::runtime_error&) {
        // The first three failures are swallowed and lead to another try; the fourth passes the
        // original exception on to the test.
        if (attempt >= 3) throw;
      }
      if (attempt >= 3) throw std::runtime_error("the relay did not open its metrics listener");
    }
  }

  static std::map<std::string, std::optional<std::string>> withMetrics(
      std::map<std::string, std::optional<std::string>> env, int metricsPort) {
    // Replaces any value the caller gave for this variable. The map is a copy, so the caller's
    // stays as it was.
    env["ORVANE_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(metricsPort);
    return env;
  }

  Response scrape(const std::string& method = "GET", const std::string& target = "/metrics") {
    // The last argument is true for HEAD, whose answer carries the header fields of a GET but no
    // body to wait for.
    auto a = test::exchange(metricsPort, request(method, target, std::nullopt), method == "HEAD");
    if (!a) throw std::runtime_error("no answer from the metrics listener");
    return *a;
  }
  // Each call scrapes anew, so two calls may show different moments; keep the result to compare
  // several series of one moment. Indexing the returned map with a name the page lacks gives 0.
  Samples samples() { return parseSamples(scrape().body); }

  // Both ports must stay declared before process: start() runs while process is being initialised
  // and writes them. Declared after it, their "= 0" would run later and erase the chosen ports.
  int metricsPort = 0;
  int port = 0;
  Process process;
};

// The relay's own series that changed between two scrapes, with their increase.
Samples relaySeriesChanged(const Samples& before, const Samples& after) {
  Samples out;
  for (const auto& [name, value] : after) {
    // Byte, latency, connection and process series also move when an item passes, so they are left
    // out; otherwise no exact comparison of the result would hold.
    if (!name.starts_with("orvane_items_total") && !name.starts_with("orvane_relay_errors_total") &&
        !name.starts_with("orvane_health_probes_total")) {
      continue;
    }
    // A series may first appear on the page when it is first counted, so one missing from the
    // earlier scrape counts from 0.
    double was = before.count(name) ? before.at(name) : 0;
    if (value != was) out[name] = value - was;
  }
  return out;
}

// The result is compared as a plain map key, so label order and quoting must match the page
// exactly: (502, "tls") gives orvane_relay_errors_total{status="502",cause="tls"}.
std::string errorSeries(int status, const std::string& cause) {
  return "orvane_relay_errors_total{status=\"" + std::to_string(status) + "\",cause=\"" + cause + "\"}";
}

TEST(Metrics, EachOutcomeIsCountedOnceUnderItsOwnSeries) {
  MockOptions tls;
  tls.tls = true;
  tls.untrusted = true;
  MockUpstream untrusted(okAnswer(), tls);
  // Serves as the HTTPS_PROXY of one case. The endpoint there is https, so the relay must first
  // ask the proxy for a tunnel, and 407 denies it.
  MockUpstream refusesTunnels([](MockExchange& x) { x.write(answer(407, {}, "")); });
  MockUpstream answers404([](MockExchange& x) { x.write(answer(404, {}, "nope")); });
  MockUpstream answers503([](MockExchange& x) { x.write(answer(503, {}, "later")); });
  MockUpstream garbage([](MockExchange& x) {
    x.write("HTTP/1.1 abc nonsense\r\n\r\n");
    x.closeAfter();
  });
  // Holds the connection without a word for up to 5 s, far beyond the 300 ms that its case sets,
  // so the relay gives up first. The handler returns as soon as the relay hangs up.
  MockUpstream silent([](MockExchange& x) { x.waitForPeerClose(5s); });
  // Redirects to the target just asked for, so following it leads back here until the relay stops
  // by itself.
  MockUpstream loops([](MockExchange& x) { x.write(answer(307, {{"Location", x.request.target}}, "")); });
  MockUpstream ok(okAnswer());
  RefusingPort refusing;
  const std::string refused = refusing.url();

  struct Case {
    const char* name;
    std::string endpoint;
    std::string request;
    std::string series;  // the one series that goes up by one
    // The defaults let a case leave out its environment and binary; the timeout case needs both,
    // since its shortened wait goes with the test-hooks binary.
    std::map<std::string, std::optional<std::string>> env = {};
    const char* binary = ORVANE_BINARY;
  };
  const std::string item = request("POST", "/", kItem);
  const Case cases[] = {
      {"an item answered 2xx", ok.url("/"), item, "orvane_items_total{code=\"2xx\"}"},
      {"an item answered 4xx", answers404.url("/"), item, "orvane_items_total{code=\"4xx\"}"},
      {"an item answered 5xx", answers503.url("/"), item, "orvane_items_total{code=\"5xx\"}"},
      {"not a JSON object", ok.url("/"), request("POST", "/", "[1]"), errorSeries(400, "decode")},
      {"body above the bound", ok.url("/"), request("POST", "/", std::string(kMaxItemBody + 1, ' ')),
       errorSeries(413, "body_too_large")},
      {"body framing broken", ok.url("/"),
       request("POST", "/", std::nullopt, {{"Transfer-Encoding", "chunked"}}) + "zz\r\n\r\n",
       errorSeries(500, "read_body")},
      {"endpoint is no URL", "http://127.0.0.1:1/\x01", item, errorSeries(500, "build_request")},
      {"name does not resolve", "http://orvane-metrics-test.invalid/", item, errorSeries(502, "resolve")},
      {"connection refused", refused, item, errorSeries(502, "connect")},
      {"untrusted certificate", untrusted.url("/"), item, errorSeries(502, "tls")},
      {"proxy refuses the tunnel",
       "https://endpoint.test/",
       item,
       errorSeries(502, "proxy"),
       {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(refusesTunnels.port())}}},
      {"no answer head in time",
       silent.url("/"),
       item,
       errorSeries(502, "timeout"),
       {{"ORVANE_TEST_ANSWER_HEAD_MS", "300"}},
       ORVANE_TEST_HOOKS_BINARY},
      {"malformed answer", garbage.url("/"), item, errorSeries(502, "protocol")},
      {"redirect loop", loops.url("/"), item, errorSeries(502, "redirect")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint is fixed on the command line, so each case starts a relay of its own, which
    // also keeps one case's counts out of the next.
    MeteredRelay relay(c.endpoint, c.env, c.binary);
    Samples before = relay.samples();
    auto a = test::exchange(relay.port, c.request);
    ASSERT_TRUE(a);
    Samples after = relay.samples();
    // Comparing the whole map checks two things: the expected series rose by exactly 1, and no
    // other item, error or probe series moved. A 502 counted as a 5xx item as well would fail
    // here.
    EXPECT_EQ(relaySeriesChanged(before, after), (Samples{{c.series, 1}}));
    EXPECT_EQ(after["orvane_exchanges_in_flight"], 0);
  }
}

TEST(Metrics, TrafficLatencyAndConnectionsOfARelayedItem) {
  MockUpstream up(okAnswer());
  MeteredRelay relay(up.url("/api/1/item/"));
  // Held open as an object across the scrape, because the inbound connection gauge is expected to
  // show it.
  Connection client(relay.port);
  ASSERT_TRUE(client.send(request("POST", "/", kItem)));
  auto a = client.read();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200);

  Samples s = relay.samples();
  // Body bytes alone are counted, without request line or header fields, and as the client sent
  // them.
  EXPECT_EQ(s["orvane_bytes_total{direction=\"in\"}"], kItem.size());
  EXPECT_EQ(s["orvane_bytes_total{direction=\"out\"}"], a->body.size());
  EXPECT_EQ(s["orvane_upstream_latency_seconds_count"], 1);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count. With a single
  // observation, the sum below is that item's own latency in seconds.
  EXPECT_EQ(s["orvane_upstream_latency_seconds_bucket{le=\"+Inf\"}"], 1);
  EXPECT_GT(s["orvane_upstream_latency_seconds_sum"], 0);
  EXPECT_LT(s["orvane_upstream_latency_seconds_sum"], 10);
  // The client's kept connection counts; the scrape's own, on the other listener, does not.
  EXPECT_EQ(s["orvane_connections{direction=\"in\"}"], 1);
  // The endpoint's connection stays in the pool for the next item.
  EXPECT_EQ(s["orvane_connections{direction=\"out\"}"], 1);
  EXPECT_EQ(s["orvane_exchanges_in_flight"], 0);

  client.close();
  // The relay notices the hang-up in its own time, so the gauge is polled up to 100 times, 20 ms
  // apart, for about 2 s plus the scrapes.
  for (int i = 0; i < 100 && relay.samples()["orvane_connections{direction=\"in\"}"] != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(relay.samples()["orvane_connections{direction=\"in\"}"], 0);
}

TEST(Metrics, ExchangesInFlightWhileTheEndpointThinks) {
  MockUpstream slow([](MockExchange& x) {
    // The scrape below must land within these 600 ms; a shorter pause could let the exchange end
    // before it is seen.
    std::this_thread::sleep_for(600ms);
    x.write(answer(200, {}, "{}"));
  });
  MeteredRelay relay(slow.url("/"));
  Connection client(relay.port);
  ASSERT_TRUE(client.send(request("POST", "/", kItem)));
  // Without this wait the scrape could run before the relay has taken up the item, and read 0.
  ASSERT_TRUE(slow.waitForRequests(1));
  EXPECT_EQ(relay.samples()["orvane_exchanges_in_flight"], 1);
  ASSERT_TRUE(client.read());
  EXPECT_EQ(relay.samples()["orvane_exchanges_in_flight"], 0);
}

TEST(Metrics, HealthProbesAreCountedByOutcome) {
  MockUpstream up(okAnswer());
  MeteredRelay relay(up.url("/"));
  Samples before = relay.samples();
  ASSERT_TRUE(test::exchange(relay.port, request("GET", "/health", std::nullopt)));
  Samples changed = relaySeriesChanged(before, relay.samples());
  // Whether this machine reaches the service's ping is not the test's business.
  ASSERT_EQ(changed.size(), 1u);
  // The prefix stops before the label's value, so either outcome of the probe passes.
  EXPECT_TRUE(changed.begin()->first.starts_with("orvane_health_probes_total{result="))
      << changed.begin()->first;
  EXPECT_EQ(changed.begin()->second, 1);
}

TEST(Metrics, ThePageAndNothingElseOnTheMetricsListener) {
  MockUpstream up(okAnswer());
  MeteredRelay relay(up.url("/"));

  Response page = relay.scrape();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  Samples s = parseSamples(page.body);
  EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(s["process_open_fds"], 3);
  double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction: a start at 100.7 s read back within the same second gives now =
  // 100, so the upper bound needs some slack.
  EXPECT_LE(s["process_start_time_seconds"], now + 2);
  EXPECT_GT(s["process_start_time_seconds"], now - 600);
  for (const char* family : {"orvane_items_total", "orvane_relay_errors_total",
                             "orvane_upstream_latency_seconds", "orvane_exchanges_in_flight",
                             "orvane_connections", "orvane_bytes_total", "orvane_health_probes_total"}) {
    // Searches the raw page because parseSamples drops "#" lines. The blank after the name keeps a
    // longer name with the same beginning from matching.
    EXPECT_NE(page.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }

  Response head = relay.scrape("HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(relay.scrape("GET", "/").status, 404);
  EXPECT_EQ(relay.scrape("GET", "/health").status, 404);
  Response post = relay.scrape("POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.field("Allow"), "GET, HEAD");
  // Even the POST above was answered by the metrics listener itself and not relayed as an item.
  EXPECT_TRUE(up.requests().empty());
}

TEST(Metrics, OffByDefaultAndMetricsIsAnItemPathOnTheRelaysPort) {
  MockUpstream up(okAnswer());
  // std::nullopt removes the variable, so a value set in the tester's own environment cannot turn
  // the listener on.
  Relay relay(up.url("/api/1/item/"), {{"ORVANE_METRICS_LISTEN", std::nullopt}});
  auto a = test::exchange(relay.port, request("POST", "/metrics", kItem));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].body, kRelayedItem);
  EXPECT_EQ(listeningPorts(relay.process.pid()).size(), 1u);

  // Turned on, the relay's port is the same as before.
  MeteredRelay metered(up.url("/api/1/item/"));
  EXPECT_EQ(listeningPorts(metered.process.pid()).size(), 2u);
  auto b = test::exchange(metered.port, request("GET", "/metrics", std::nullopt));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 400);  // an item path: a GET without body is no JSON object
}

TEST(Metrics, BadAddressStopsStartUp) {
  const char* values[] = {
      "nonsense", "127.0.0.1", "127.0.0.1:", "127.0.0.1:port", "127.0.0.1:0", "127.0.0.1:70000"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The relay's own port is a free one, so the metrics address is what stops the start.
    auto r = run({ORVANE_BINARY, "-key", kKey, "-listen", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
                 {{"ORVANE_METRICS_LISTEN", value}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("invalid ORVANE_METRICS_LISTEN \"") + value + "\""), std::string::npos)
        << r.err;
    // A malformed address is refused before the start line is printed. A well-formed one whose
    // port is taken, as below, fails only at the bind, after that line.
    EXPECT_EQ(r.err.find("Proxy server in ascolto"), std::string::npos);
  }
  // A port in use: the relay's start line, then the metrics listener's bind failure.
  MockUpstream busy(okAnswer());
  auto r = run({ORVANE_BINARY, "-key", kKey, "-listen", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
               {{"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(busy.port())}});
  EXPECT_EQ(r.status, 1);
  // The match ends at "bind: " because the system's wording of the reason follows.
  EXPECT_NE(r.err.find("metrics: listen tcp 127.0.0.1:" + std::to_string(busy.port()) + ": bind: "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace orvane::test
