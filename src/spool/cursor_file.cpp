#include "spool/cursor_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace orvane {
namespace {

constexpr char kMagic[4] = {'O', 'S', 'C', '1'};

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t getLE(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint32_t crcOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string encodeCursorSlot(const CursorState& state) {
  std::string out;
  out.reserve(kCursorSlotSize);
  out.append(kMagic, 4);
  putU64(out, state.sequence);
  putU64(out, state.cursor.segment);
  putU64(out, state.cursor.offset);
  const std::size_t count = std::min(state.settledBeyond.size(), kCursorMaxSettled);
  putU32(out, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    putU64(out, state.settledBeyond[i].segment);
    putU64(out, state.settledBeyond[i].offset);
  }
  out.resize(kCursorSlotSize - 4, '\0');
  putU32(out, crcOf(out));
  return out;
}

std::optional<CursorState> decodeCursorSlot(std::string_view slot) {
  if (slot.size() != kCursorSlotSize || std::memcmp(slot.data(), kMagic, 4) != 0) return std::nullopt;
  if (crcOf(slot.substr(0, kCursorSlotSize - 4)) != getLE(slot, kCursorSlotSize - 4, 4)) return std::nullopt;
  CursorState s;
  s.sequence = getLE(slot, 4, 8);
  s.cursor.segment = getLE(slot, 12, 8);
  s.cursor.offset = getLE(slot, 20, 8);
  const std::uint64_t count = getLE(slot, 28, 4);
  if (count > kCursorMaxSettled) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    SpoolPosition p{getLE(slot, 32 + 16 * i, 8), getLE(slot, 40 + 16 * i, 8)};
    if (p <= s.cursor) return std::nullopt;
    s.settledBeyond.push_back(p);
  }
  return s;
}

std::optional<CursorState> currentCursor(std::string_view file) {
  std::optional<CursorState> best;
  for (std::size_t at = 0; at + kCursorSlotSize <= file.size() && at < 2 * kCursorSlotSize;
       at += kCursorSlotSize) {
    auto s = decodeCursorSlot(file.substr(at, kCursorSlotSize));
    if (s && (!best || s->sequence > best->sequence)) best = std::move(s);
  }
  return best;
}

}  // namespace orvane
