// The metrics page: the histogram's buckets are cumulative and a value on a bound falls in
// that bound's bucket; every relay series is present from the start; process metrics the
// kernel did not tell are left out rather than shown as zero.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "metrics/counters.h"
#include "metrics/exposition.h"

namespace orvane {
namespace {

bool hasLine(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

TEST(Exposition, LatencyBucketsAreCumulativeAndBoundsInclusive) {
  ThreadCounters c;
  c.countLatency(1'000'000);       // exactly 0.001 s: the first bucket
  c.countLatency(1'000'001);       // just above: the next one
  c.countLatency(3'000'000'000);   // 3 s: the 5 s bucket
  c.countLatency(90'000'000'000);  // above the last bound: +Inf only
  CounterTotals t;
  for (std::size_t i = 0; i < t.latencyBuckets.size(); ++i) t.latencyBuckets[i] = c.latencyBuckets[i].get();
  t.latencyNanos = c.latencyNanos.get();

  std::string page = renderMetrics(t, 0, {});
  for (const char* line : {
           "orvane_upstream_latency_seconds_bucket{le=\"0.001\"} 1",
           "orvane_upstream_latency_seconds_bucket{le=\"0.0025\"} 2",
           "orvane_upstream_latency_seconds_bucket{le=\"2.5\"} 2",
           "orvane_upstream_latency_seconds_bucket{le=\"5\"} 3",
           "orvane_upstream_latency_seconds_bucket{le=\"60\"} 3",
           "orvane_upstream_latency_seconds_bucket{le=\"+Inf\"} 4",
           "orvane_upstream_latency_seconds_count 4",
           "orvane_upstream_latency_seconds_sum 93.002000001",
       }) {
    EXPECT_TRUE(hasLine(page, line)) << line << "\n" << page;
  }
}

TEST(Exposition, StatusClassesAndRareCodes) {
  ThreadCounters c;
  for (int status : {200, 204, 302, 404, 599, 101, 600, 42}) c.countItem(status);
  CounterTotals t;
  for (std::size_t i = 0; i < t.itemsByClass.size(); ++i) t.itemsByClass[i] = c.itemsByClass[i].get();
  std::string page = renderMetrics(t, 0, {});
  for (const char* line : {
           "orvane_items_total{code=\"2xx\"} 2",
           "orvane_items_total{code=\"3xx\"} 1",
           "orvane_items_total{code=\"4xx\"} 1",
           "orvane_items_total{code=\"5xx\"} 1",
           "orvane_items_total{code=\"1xx\"} 1",
           "orvane_items_total{code=\"other\"} 2",
       }) {
    EXPECT_TRUE(hasLine(page, line)) << line << "\n" << page;
  }

  // Before any item: the four classes at zero, the rare ones absent.
  std::string empty = renderMetrics({}, 0, {});
  EXPECT_TRUE(hasLine(empty, "orvane_items_total{code=\"2xx\"} 0"));
  EXPECT_EQ(empty.find("code=\"1xx\""), std::string::npos);
  EXPECT_EQ(empty.find("code=\"other\""), std::string::npos);
  EXPECT_TRUE(hasLine(empty, "orvane_relay_errors_total{status=\"502\",cause=\"redirect\"} 0"));
  EXPECT_EQ(empty.find("process_"), std::string::npos);
}

TEST(Exposition, CountsOfEveryThreadAddUp) {
  enableCounting();
  CounterTotals before = sumCounters();
  threadCounters()->countFailure(RelayFailure::tls);
  threadCounters()->outboundConnections.add(1);
  std::thread other([] {
    threadCounters()->countFailure(RelayFailure::tls);
    threadCounters()->outboundConnections.add(-1);
  });
  other.join();
  CounterTotals after = sumCounters();
  EXPECT_EQ(after.relayErrors[static_cast<std::size_t>(RelayFailure::tls)] -
                before.relayErrors[static_cast<std::size_t>(RelayFailure::tls)],
            2u);
  EXPECT_EQ(after.outboundConnections, before.outboundConnections);
}

}  // namespace
}  // namespace orvane
