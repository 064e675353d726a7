// Where delivery stands, as the cursor file keeps it: the position below which every
// record is settled (delivered or removed), plus the records settled beyond it while
// earlier ones were still in flight. Pure: a slot of bytes in, a value out.
//
// The file holds two slots of kCursorSlotSize bytes, written in turn, each with a sequence
// number and a checksum: a write torn by a crash spoils one slot, and the other still tells
// an earlier, valid state.
//
// slot = magic "OSC1" sequence:u64 segment:u64 offset:u64 count:u32
//        (segment:u64 offset:u64){count} zero padding crc:u32   ; CRC-32 of all before it
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct SpoolPosition {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const SpoolPosition&, const SpoolPosition&) = default;
  friend auto operator<=>(const SpoolPosition&, const SpoolPosition&) = default;
};

inline constexpr std::size_t kCursorSlotSize = 1024;
// The settled records beyond the cursor that a slot can list.
inline constexpr std::size_t kCursorMaxSettled = (kCursorSlotSize - 4 - 8 - 16 - 4 - 4) / 16;

struct CursorState {
  std::uint64_t sequence = 0;  // the higher of two valid slots is the current one
  SpoolPosition cursor;
  std::vector<SpoolPosition> settledBeyond;  // at most kCursorMaxSettled, each after `cursor`
};

// Exactly kCursorSlotSize bytes; settled entries past kCursorMaxSettled are left out (those
// records are then sent again after a crash, which only items that allow it are).
std::string encodeCursorSlot(const CursorState& state);
std::optional<CursorState> decodeCursorSlot(std::string_view slot);

// The current state in a cursor file's contents (two slots, either possibly damaged).
std::optional<CursorState> currentCursor(std::string_view file);

}  // namespace orvane
