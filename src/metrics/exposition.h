// The metrics page in the Prometheus text exposition format, version 0.0.4.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/counters.h"
#include "metrics/spool_stats.h"

namespace orvane {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the kernel tells about the process; a value it could not tell stays empty and its
// metric is left out.
struct ProcessStats {
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> openFds;
  std::optional<std::uint64_t> maxFds;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> cpuSeconds;        // user and system time
};

// Reads /proc/self (and /proc/stat for the boot time).
ProcessStats readProcessStats();

// The whole page: every relay metric (zeros included, so that dashboards find each series
// from the start), then the process metrics. `connectionsIn` is the number of client
// connections open now. The spool's metrics follow when `spool` is given; `nowMs` is the
// wall clock for the ages in them.
std::string renderMetrics(const CounterTotals& totals, std::uint64_t connectionsIn,
                          const ProcessStats& process, const SpoolStats* spool = nullptr,
                          std::int64_t nowMs = 0);

}  // namespace orvane
