/*
 * Keeps the list of per-thread counter blocks and adds them up for a scrape. A thread's first
 * count registers a block here under the registry's lock; later counts go straight to that block
 * without it. Summing takes the same lock to walk the list while other threads go on counting.
 */
#include "metrics/counters.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane {

namespace detail {
// A plain bool that threads read without synchronisation, which is why it must be set before they
// start.
bool countingOn = false;
}  // namespace detail

namespace {

// Every block ever handed out. Blocks are kept for the life of the process: a thread that
// ends leaves its counts in the totals, as Prometheus expects of a counter.
struct Registry {
  std::mutex mu;
  // Held by pointer because each thread keeps its block's address for good, and a growing vector
  // moves its elements.
  std::vector<std::unique_ptr<ThreadCounters>> blocks;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may count until exit
  return *r;
}

}  // namespace

RelayFailureLabel relayFailureLabel(RelayFailure f) {
  // There is no default case, so compilers that check enum switches can point out an enumerator
  // without a label.
  switch (f) {
    case RelayFailure::decode: return {400, "decode"};
    case RelayFailure::bodyTooLarge: return {413, "body_too_large"};
    case RelayFailure::readBody: return {500, "read_body"};
    case RelayFailure::encode: return {500, "encode"};
    case RelayFailure::buildRequest: return {500, "build_request"};
    case RelayFailure::resolve: return {502, "resolve"};
    case RelayFailure::connect: return {502, "connect"};
    case RelayFailure::tls: return {502, "tls"};
    case RelayFailure::proxy: return {502, "proxy"};
    case RelayFailure::timeout: return {502, "timeout"};
    case RelayFailure::protocol: return {502, "protocol"};
    case RelayFailure::redirect: return {502, "redirect"};
    case RelayFailure::overloaded: return {503, "overloaded"};
    case RelayFailure::corsRefused: return {403, "cors_refused"};
  }
  return {0, ""};
}

void ThreadCounters::countLatency(std::uint64_t nanos) {
  const double seconds = static_cast<double>(nanos) / 1e9;
  // Finds the first bound not below the value, so a value equal to a bound falls in that bound's
  // bucket. 0.003 s gives index 2 (0.005); 75 s passes every bound and gives index 14, the +Inf
  // bucket.
  auto bucket =
      std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) - kLatencyBounds.begin();
  latencyBuckets[static_cast<std::size_t>(bucket)].add();
  latencyNanos.add(nanos);
}

void enableCounting() {
  detail::countingOn = true;
}

ThreadCounters& detail::registerThisThread() {
  Registry& r = registry();
  // Guards the vector alone; the counters inside the blocks are atomics.
  std::lock_guard lock(r.mu);
  r.blocks.push_back(std::make_unique<ThreadCounters>());
  return *r.blocks.back();
}

CounterTotals sumCounters() {
  CounterTotals t;
  Registry& r = registry();
  // Stops the list from growing during the walk, but not the counting: the totals are no snapshot
  // of one instant, and a latency may show in its bucket before it shows in `latencyNanos`.
  std::lock_guard lock(r.mu);
  for (const auto& b : r.blocks) {
    for (std::size_t i = 0; i < t.itemsByClass.size(); ++i) t.itemsByClass[i] += b->itemsByClass[i].get();
    for (std::size_t i = 0; i < t.relayErrors.size(); ++i) t.relayErrors[i] += b->relayErrors[i].get();
    for (std::size_t i = 0; i < t.latencyBuckets.size(); ++i)
      t.latencyBuckets[i] += b->latencyBuckets[i].get();
    t.latencyNanos += b->latencyNanos.get();
    t.exchangesInFlight += b->exchangesInFlight.get();
    t.outboundConnections += b->outboundConnections.get();
    t.bytesIn += b->bytesIn.get();
    t.bytesOut += b->bytesOut.get();
    for (std::size_t i = 0; i < t.probes.size(); ++i) t.probes[i] += b->probes[i].get();
  }
  return t;
}

}  // namespace orvane
