/*
 * Builds the text of a metrics scrape and gathers the process figures that go into it.
 * readProcessStats reads /proc and the resource limits into optional fields, each filled on its
 * own, so one unreadable source leaves the others standing. renderMetrics takes counters already
 * summed by its caller and appends the page to one string in a fixed order: relay metrics, the
 * spool's when given, then the process figures. Each metric goes out through family for its header
 * lines and then sample for its values, with the append overloads turning numbers into text.
 */
#include "metrics/exposition.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orvane {
namespace {

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// the decimal separator stays a point: 0.0025 gives "0.0025" and 60.0 gives "60". That text takes
// at most 24 characters, so 32 are enough; on an error nothing is appended.
void append(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc{} ? end : buf);
}

void append(std::string& out, std::uint64_t v) {
  out += std::to_string(v);
}

void append(std::string& out, std::int64_t v) {
  out += std::to_string(v);
}

// "# HELP" and "# TYPE" lines of one metric family.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  // The help text goes out as given, with no escaping, so it must hold no newline or backslash.
  // The format wants these lines ahead of the family's first sample.
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample: `name{labels} value`; `labels` is empty or already in braces.
template <typename V>
void sample(std::string& out, std::string_view name, std::string_view labels, V value) {
  out.append(name).append(labels).append(" ");
  // The type of value picks the append overload. They must be declared above this template, since
  // lookup through the arguments alone would search only std; a plain int would be ambiguous
  // between the three.
  append(out, value);
  out += '\n';
}

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. A file that does not open gives nullopt, an empty one an empty string.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (auto statm = readFile("/proc/self/statm")) {
    std::istringstream in(*statm);
    std::uint64_t size = 0, resident = 0;
    // statm counts in pages and its second number is the resident set: 2560 pages of 4096 bytes
    // give 10485760.
    if (in >> size >> resident && page > 0) s.residentBytes = resident * static_cast<std::uint64_t>(page);
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips "." and ".."; the remaining entries are named by descriptor number.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    s.openFds = n - 1;  // the directory's own descriptor is not the process's
  }
  rlimit limit{};
  // This is the soft limit, the one that opening a file runs into. An unlimited one has no number
  // to show, so the field stays empty.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) s.maxFds = limit.rlim_cur;

  // /proc/self/stat: the command name stands in parentheses and may hold blanks, so the
  // fields are counted from the last ')'. utime and stime are fields 14 and 15, starttime
  // (clock ticks after boot) field 22.
  auto stat = readFile("/proc/self/stat");
  auto boot = readFile("/proc/stat");
  if (stat && ticks > 0) {
    // Searching from the end matters because the name itself may hold a parenthesis: in "7 (a) b)
    // S 1" the first ')' would shift every field after it.
    std::size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat->substr(close + 1));
      std::string field;
      std::uint64_t utime = 0, stime = 0, start = 0;
      bool ok = true;
      // Counting starts at 3 because the process id and the name, fields 1 and 2, lie before the
      // cut. Fields are read as strings since field 3, the state, is a letter. A line that ends
      // before field 22 clears ok, and neither time is set.
      for (int i = 3; i <= 22 && ok; ++i) {
        ok = static_cast<bool>(in >> field);
        if (!ok) break;
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
        if (i == 22) start = std::stoull(field);
      }
      if (ok) {
        // With 100 ticks a second, utime 250 and stime 50 make 3 seconds.
        s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
        if (boot) {
          // The leading newline ties the match to the start of a line; the pattern is 7 characters
          // long, so at + 7 is the first digit of the boot time.
          std::size_t at = boot->find("\nbtime ");
          if (at != std::string::npos) {
            double btime = std::stod(boot->substr(at + 7));
            // starttime counts from boot, so the boot time is added: 1700000000 and 12345 ticks at
            // 100 a second give 1700000123.45. Without the boot time the CPU seconds are still
            // reported.
            s.startTimeSeconds = btime + static_cast<double>(start) / static_cast<double>(ticks);
          }
        }
      }
    }
  }
  return s;
}

namespace {

// The spool's thread may go on counting while this runs. Each relaxed load is whole in itself, but
// the values together are no snapshot of one instant.
void renderSpool(std::string& out, const SpoolStats& s, std::int64_t nowMs) {
  auto load = [](const auto& a) { return static_cast<std::uint64_t>(a.load(std::memory_order_relaxed)); };
  family(out, "orvane_spool_items", "gauge", "Items waiting in the spool.");
  sample(out, "orvane_spool_items", "", load(s.items));
  family(out, "orvane_spool_bytes", "gauge", "Bytes of the spool's segment files.");
  sample(out, "orvane_spool_bytes", "", load(s.bytes));
  family(out, "orvane_spool_oldest_item_age_seconds", "gauge",
         "Age of the oldest item waiting; 0 when none.");
  const std::int64_t oldest = s.oldestSpooledAtMs.load(std::memory_order_relaxed);
  // An oldest time of 0 means nothing waits, and a wall clock set back behind it would give a
  // negative age; both show 0. Stored 1000 with nowMs 3500 gives 2.5.
  sample(out, "orvane_spool_oldest_item_age_seconds", "",
         oldest > 0 && nowMs > oldest ? static_cast<double>(nowMs - oldest) / 1000 : 0.0);
  family(out, "orvane_spool_spooled_total", "counter", "Items the spool took (each durable on disk first).");
  sample(out, "orvane_spool_spooled_total", "", load(s.spooled));
  family(out, "orvane_spool_delivered_total", "counter", "Spooled items the endpoint took.");
  sample(out, "orvane_spool_delivered_total", "", load(s.delivered));
  family(out, "orvane_spool_removed_total", "counter", "Spooled items removed without delivery, by cause.");
  // Indexed by the value of SpoolRemoval, so the order must follow the enum. The loop runs to
  // kSpoolRemovalCount, so a new cause needs its text here too, or the read passes the end of the
  // array.
  static constexpr const char* kRemoval[] = {"expired", "refused", "corrupt", "uncertain"};
  for (std::size_t i = 0; i < kSpoolRemovalCount; ++i) {
    sample(out, "orvane_spool_removed_total", std::string("{cause=\"") + kRemoval[i] + "\"}",
           load(s.removed[i]));
  }
  family(out, "orvane_spool_not_taken_total", "counter",
         "Items the spool could not take (their clients got the answer as without a spool), by cause.");
  // In the order of SpoolRefusal, under the same rule as the removal causes.
  static constexpr const char* kRefusal[] = {"full", "disk_error"};
  for (std::size_t i = 0; i < kSpoolRefusalCount; ++i) {
    sample(out, "orvane_spool_not_taken_total", std::string("{cause=\"") + kRefusal[i] + "\"}",
           load(s.refused[i]));
  }
  family(out, "orvane_spool_commits_total", "counter", "Group commits: one fdatasync for the items of each.");
  sample(out, "orvane_spool_commits_total", "", load(s.commits));
  family(out, "orvane_spool_rate_limit_remaining_seconds", "gauge",
         "Seconds left in the rate-limit window the service announced; 0 when none is open.");
  const std::int64_t until = s.windowUntilMs.load(std::memory_order_relaxed);
  // A window that has already ended counts as none, so the value never goes below 0.
  sample(out, "orvane_spool_rate_limit_remaining_seconds", "",
         until > nowMs ? static_cast<double>(until - nowMs) / 1000 : 0.0);
}

}  // namespace

std::string renderMetrics(const CounterTotals& t, std::uint64_t connectionsIn, const ProcessStats& process,
                          const SpoolStats* spool, std::int64_t nowMs) {
  std::string out;
  out.reserve(4096);

  family(out, "orvane_items_total", "counter", "Items the endpoint answered, by status class.");
  // Indexed by the first digit of the status, as countItem files it: 404 is counted at index 4,
  // "4xx".
  static constexpr const char* kClassLabels[] = {"{code=\"other\"}", "{code=\"1xx\"}", "{code=\"2xx\"}",
                                                 "{code=\"3xx\"}",   "{code=\"4xx\"}", "{code=\"5xx\"}"};
  for (std::size_t c = 0; c < t.itemsByClass.size(); ++c) {
    // 1xx (101) and codes outside 100-599 are rare enough to appear only once seen.
    if ((c == 0 || c == 1) && t.itemsByClass[c] == 0) continue;
    sample(out, "orvane_items_total", kClassLabels[c], t.itemsByClass[c]);
  }

  family(out, "orvane_relay_errors_total", "counter", "The relay's own error answers, by status and cause.");
  for (std::size_t i = 0; i < kRelayFailureCount; ++i) {
    // The cast relies on the enum's values running from 0 without gaps up to kRelayFailureCount.
    RelayFailureLabel l = relayFailureLabel(static_cast<RelayFailure>(i));
    std::string labels =
        "{status=\"" + std::to_string(l.status) + "\",cause=\"" + std::string(l.cause) + "\"}";
    sample(out, "orvane_relay_errors_total", labels, t.relayErrors[i]);
  }

  family(out, "orvane_upstream_latency_seconds", "histogram",
         "Time from sending an item to the endpoint's answer head, redirects included.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < t.latencyBuckets.size(); ++i) {
    // The thread counters hold each bucket by itself, while the format wants every bucket to
    // include the smaller ones: counts of 3, 2 and 1 go out as 3, 5 and 6.
    cumulative += t.latencyBuckets[i];
    std::string labels = "{le=\"";
    if (i < kLatencyBounds.size()) {
      append(labels, kLatencyBounds[i]);
    } else {
      labels += "+Inf";
    }
    labels += "\"}";
    sample(out, "orvane_upstream_latency_seconds_bucket", labels, cumulative);
  }
  sample(out, "orvane_upstream_latency_seconds_sum", "", static_cast<double>(t.latencyNanos) / 1e9);
  // The running sum has now passed the +Inf bucket, so the count equals that bucket even if
  // threads were counting during the summing.
  sample(out, "orvane_upstream_latency_seconds_count", "", cumulative);

  family(out, "orvane_exchanges_in_flight", "gauge",
         "Items sent to the endpoint whose answer has not ended.");
  sample(out, "orvane_exchanges_in_flight", "", t.exchangesInFlight);

  family(out, "orvane_connections", "gauge",
         "Open connections: in from clients, out to the endpoint (and proxies).");
  sample(out, "orvane_connections", "{direction=\"in\"}", connectionsIn);
  sample(out, "orvane_connections", "{direction=\"out\"}", t.outboundConnections);

  family(out, "orvane_bytes_total", "counter",
         "Body bytes relayed: in, item bodies read from clients; out, answer bodies written to them.");
  sample(out, "orvane_bytes_total", "{direction=\"in\"}", t.bytesIn);
  sample(out, "orvane_bytes_total", "{direction=\"out\"}", t.bytesOut);

  family(out, "orvane_health_probes_total", "counter", "Probes of the service's status ping, by outcome.");
  // Index 0 is ProbeResult::reachable, index 1 unreachable.
  sample(out, "orvane_health_probes_total", "{result=\"reachable\"}", t.probes[0]);
  sample(out, "orvane_health_probes_total", "{result=\"unreachable\"}", t.probes[1]);

  if (spool != nullptr) renderSpool(out, *spool, nowMs);

  // Left out, not shown as zero, when the kernel did not tell.
  auto processMetric = [&out](std::string_view name, std::string_view type, std::string_view help,
                              const auto& value) {
    if (!value) return;
    family(out, name, type, help);
    sample(out, name, "", *value);
  };
  processMetric("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                process.cpuSeconds);
  processMetric("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                process.residentBytes);
  processMetric("process_open_fds", "gauge", "Number of open file descriptors.", process.openFds);
  processMetric("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.maxFds);
  processMetric("process_start_time_seconds", "gauge",
                "Start time of the process since unix epoch in seconds.", process.startTimeSeconds);
  return out;
}

}  // namespace orvane
