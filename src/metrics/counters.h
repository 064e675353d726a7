// What the relay counts for its operators, kept per thread: each thread that counts owns one
// block of counters and is the only one to write it, so a count is a plain load, add and
// store (relaxed atomics, which compile to ordinary moves) with no lock and no shared cache
// line. A scrape sums the blocks of every thread. Counting is off unless turned on at
// start-up, before any other thread runs; then threadCounters() gives nullptr.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane {

// The relay's own answers, each with its status and the cause shown in its label.
enum class RelayFailure : std::uint8_t {
  decode,        // 400: the body is not one JSON object
  bodyTooLarge,  // 413: the body is above the bound
  readBody,      // 500: the body could not be read to its end
  encode,        // 500: the rewritten payload could not be written
  buildRequest,  // 500: the endpoint does not parse as a URL
  resolve,       // 502: the endpoint's (or the proxy's) name did not resolve
  connect,       // 502: no TCP connection (refused, unreachable)
  tls,           // 502: the TLS handshake failed (an untrusted certificate among others)
  proxy,         // 502: the proxy refused or broke the tunnel, or its setting is invalid
  timeout,       // 502: a bound passed (connection, TLS handshake, answer head)
  protocol,      // 502: the endpoint broke the exchange (malformed answer, closed early, HTTP/2)
  redirect,      // 502: too many redirects, or a Location that does not parse
  overloaded,    // 503: the memory for bodies being read is used up
  corsRefused,   // 403: a browser origin that is not allowed
};
inline constexpr std::size_t kRelayFailureCount = 14;

struct RelayFailureLabel {
  int status;
  std::string_view cause;
};
RelayFailureLabel relayFailureLabel(RelayFailure f);

// Upper bounds, in seconds, of the answer-head latency histogram's buckets (+Inf apart).
inline constexpr std::array<double, 14> kLatencyBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10,   60};

// A value that only its own thread writes and any thread may read.
class Counter {
 public:
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down on its own thread; the sum over threads is the level.
class Gauge {
 public:
  void add(std::int64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

enum class ProbeResult : std::uint8_t { reachable, unreachable };

struct ThreadCounters {
  // Items the endpoint answered, by the first digit of the status (0: outside 100-599).
  std::array<Counter, 6> itemsByClass;
  std::array<Counter, kRelayFailureCount> relayErrors;
  // Answer-head latency: one count per bucket (the last is +Inf), the total in nanoseconds.
  std::array<Counter, kLatencyBounds.size() + 1> latencyBuckets;
  Counter latencyNanos;
  Gauge exchangesInFlight;
  Gauge outboundConnections;
  Counter bytesIn;   // item bodies read from clients
  Counter bytesOut;  // answer bodies written to clients
  std::array<Counter, 2> probes;

  void countItem(int status) { itemsByClass[status >= 100 && status < 600 ? status / 100 : 0].add(); }
  void countFailure(RelayFailure f) { relayErrors[static_cast<std::size_t>(f)].add(); }
  void countLatency(std::uint64_t nanos);
  void countProbe(ProbeResult r) { probes[static_cast<std::size_t>(r)].add(); }
};

// Turns counting on for the life of the process; call before any other thread starts.
void enableCounting();

namespace detail {
extern bool countingOn;
ThreadCounters& registerThisThread();
}  // namespace detail

// The calling thread's block, or nullptr while counting is off.
inline ThreadCounters* threadCounters() {
  if (!detail::countingOn) return nullptr;
  thread_local ThreadCounters* mine = &detail::registerThisThread();
  return mine;
}

// The sums over every thread's block, as read now.
struct CounterTotals {
  std::array<std::uint64_t, 6> itemsByClass{};
  std::array<std::uint64_t, kRelayFailureCount> relayErrors{};
  std::array<std::uint64_t, kLatencyBounds.size() + 1> latencyBuckets{};
  std::uint64_t latencyNanos = 0;
  std::int64_t exchangesInFlight = 0;
  std::int64_t outboundConnections = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::array<std::uint64_t, 2> probes{};
};
CounterTotals sumCounters();

}  // namespace orvane
