// One spooled item as it lies in a segment file, and the reader that finds records in
// bytes that may be torn or damaged. Pure: bytes in, values out.
//
// record  = header payload
// header  = magic:u32 length:u32 crc:u32        ; all integers little-endian
//           magic "OSR1"; length counts the payload; crc is CRC-32 (zlib) of the payload
// payload = version:u8 flags:u8 spooledAt:u64   ; milliseconds since the Unix epoch
//           method:str16 fieldCount:u32 (name:str32 value:str32){fieldCount} body:str32
// str16   = length:u16 bytes, str32 = length:u32 bytes
//
// The item is kept as the client sent it: its body before the access token was added and
// the fields it would have carried, less every credential of ours, so that the key in use
// when it is sent is the one that goes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

inline constexpr std::size_t kRecordHeaderSize = 12;
// Far above the largest body the relay reads (16 MiB) and its fields (1 MiB): a length
// beyond it is damage, not an item.
inline constexpr std::uint32_t kMaxRecordPayload = 64u * 1024 * 1024;

struct SpooledItem {
  std::int64_t spooledAtMs = 0;  // wall clock, so that the age bound holds across restarts
  bool hasUuid = false;          // the body carries data.uuid: a second copy is discarded upstream
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;  // canonical names, values in order
  std::string body;
};

// The whole record for `item`.
std::string encodeRecord(const SpooledItem& item);
// The size encodeRecord gives, without building it.
std::size_t encodedRecordSize(const SpooledItem& item);

struct RecordScan {
  enum class Kind {
    record,    // a valid record of `size` bytes starts at the beginning
    needMore,  // the bytes end inside what may be a valid record of at least `size` bytes
    corrupt,   // no valid record starts here
  };
  Kind kind = Kind::corrupt;
  std::size_t size = 0;
};

// Looks at the start of `bytes` only.
RecordScan scanRecord(std::string_view bytes);

// Decodes a record that scanRecord found valid (`bytes` holds exactly it). False for
// anything else, `item` then unspecified.
bool decodeRecord(std::string_view bytes, SpooledItem& item);

// Where the next record may start after damage at the start of `bytes`: the offset of the
// next magic after the first byte, or bytes.size() when there is none (a magic cut off at
// the end included, since it may still be completed).
std::size_t nextRecordCandidate(std::string_view bytes);

}  // namespace orvane
