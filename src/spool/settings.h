// The spool's settings as an administrator writes them in the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct SpoolSettings {
  std::string directory;
  std::uint64_t maxBytes = std::uint64_t{1} << 30;  // every segment file counted
  std::chrono::seconds maxAge{24 * 3600};           // an older item is removed, never sent
  // Appends go to a new segment file once the current one holds this much; a segment is
  // deleted once all of it is settled. A small spool gets small segments, so that what is
  // settled leaves the disk well before the bound is reached.
  std::uint64_t segmentBytes = 64 * 1024 * 1024;
};

// A segment size that fits `maxBytes`: 64 MiB, or a sixteenth of the bound when that is
// less, and never below 4 KiB.
std::uint64_t segmentBytesFor(std::uint64_t maxBytes);

// Decimal digits followed by s, m, h or d ("90s", "30m", "24h", "7d"). Zero, a missing
// unit, anything else around the number and values beyond 100 years are no age.
std::optional<std::chrono::seconds> parseSpoolAge(std::string_view text);

}  // namespace orvane
