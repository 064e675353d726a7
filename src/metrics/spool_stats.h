// What the spool tells its operators, written by the spool's thread and read by a scrape.
// Only shown while the spool is on.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvane {

// Why a spooled item left the spool without being delivered.
enum class SpoolRemoval : std::uint8_t {
  expired,    // older than the age bound
  refused,    // the endpoint answered a 4xx other than 429: it would fail forever
  corrupt,    // a damaged record
  uncertain,  // no data.uuid, and a try the endpoint may have taken: sending it again could double it
};
inline constexpr std::size_t kSpoolRemovalCount = 4;

// Why an item that should have gone to the spool did not (its client got the answer it
// would have had without a spool).
enum class SpoolRefusal : std::uint8_t {
  full,       // the byte bound
  diskError,  // a write or sync failed
};
inline constexpr std::size_t kSpoolRefusalCount = 2;

struct SpoolStats {
  std::atomic<bool> enabled{false};
  std::atomic<std::uint64_t> items{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> oldestSpooledAtMs{0};  // 0: none waiting
  std::atomic<std::uint64_t> spooled{0};
  std::atomic<std::uint64_t> delivered{0};
  std::array<std::atomic<std::uint64_t>, kSpoolRemovalCount> removed{};
  std::array<std::atomic<std::uint64_t>, kSpoolRefusalCount> refused{};
  std::atomic<std::uint64_t> commits{0};       // fdatasync calls for items
  std::atomic<std::int64_t> windowUntilMs{0};  // end of the rate-limit window, wall clock

  void count(SpoolRemoval r) { removed[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  void count(SpoolRefusal r) { refused[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
};

SpoolStats& spoolStats();

}  // namespace orvane
