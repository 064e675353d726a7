/*
 * Turns a spooled item into one contiguous byte record and back, and finds records in bytes that
 * may be cut short or damaged. Encoding writes the payload behind a blank header, then fills the
 * header in from the finished payload. On the way back, scanRecord judges length and checksum
 * without looking at the fields, decodeRecord takes the fields apart through a reader that shrinks
 * its view as it goes, and nextRecordCandidate says where to scan again after damage. Nothing is
 * kept between calls.
 */
#include "spool/record.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace orvane {
namespace {

constexpr char kMagic[4] = {'O', 'S', 'R', '1'};
constexpr std::uint8_t kVersion = 1;
// decodeRecord refuses a record with any other flag bit set, so a new flag makes records that the
// present decoder rejects.
constexpr std::uint8_t kFlagUuid = 1;

void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Writes in place, for header fields whose room is already there; the overload below appends.
void putU32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void putU32(std::string& out, std::uint32_t v) {
  char b[4];
  putU32(b, v);
  out.append(b, 4);
}

void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  // Goes from the highest byte down. The cast to unsigned char keeps a byte of 0x80 or more from
  // being sign-extended over the others. Bytes 2C 01 00 00 give 0x12C, which is 300.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint32_t crcOf(std::string_view bytes) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  return static_cast<std::uint32_t>(crc);
}

// Reads the payload's fields in order; every read checks what is left.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view p) : p_(p) {}
  bool u8(std::uint8_t& v) {
    if (p_.size() < 1) return false;
    v = static_cast<unsigned char>(p_[0]);
    p_.remove_prefix(1);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (p_.size() < 2) return false;
    v = static_cast<std::uint16_t>(static_cast<unsigned char>(p_[0]) | static_cast<unsigned char>(p_[1])
                                                                           << 8);
    p_.remove_prefix(2);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (p_.size() < 4) return false;
    v = getU32(p_.data());
    p_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (p_.size() < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p_[static_cast<std::size_t>(i)]);
    p_.remove_prefix(8);
    return true;
  }
  bool bytes(std::size_t n, std::string& out) {
    // The length comes from the input, so it is compared with what is left before anything is
    // copied: a false length of 4 GiB fails here and allocates nothing.
    if (p_.size() < n) return false;
    out.assign(p_.data(), n);
    p_.remove_prefix(n);
    return true;
  }
  bool str16(std::string& out) {
    std::uint16_t n = 0;
    // When the length reads well but the bytes are short, the length stays consumed; a failed read
    // therefore ends the decoding and is not retried.
    return u16(n) && bytes(n, out);
  }
  bool str32(std::string& out) {
    std::uint32_t n = 0;
    return u32(n) && bytes(n, out);
  }
  std::size_t left() const { return p_.size(); }

 private:
  // The unread rest. It does not own the bytes, which must outlive the reader.
  std::string_view p_;
};

}  // namespace

std::size_t encodedRecordSize(const SpooledItem& item) {
  // The fixed parts come to 32 bytes, header included. With the method "POST", one field "a" =
  // "bc" and a body of 5 bytes: 32 + 4 + (8 + 3) + 5 = 52.
  std::size_t n = kRecordHeaderSize + 1 + 1 + 8 + 2 + item.method.size() + 4 + 4 + item.body.size();
  for (const auto& [name, value] : item.fields) n += 8 + name.size() + value.size();
  return n;
}

std::string encodeRecord(const SpooledItem& item) {
  std::string out;
  out.reserve(encodedRecordSize(item));
  // Room for the header, whose length and checksum are known only once the payload is complete.
  out.append(kRecordHeaderSize, '\0');
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(item.hasUuid ? kFlagUuid : 0));
  putU64(out, static_cast<std::uint64_t>(item.spooledAtMs));
  // A method is a token the server accepted, far below 64 KiB; the bound only keeps the
  // encoding total.
  const std::size_t methodSize = std::min<std::size_t>(item.method.size(), 0xffff);
  putU16(out, static_cast<std::uint16_t>(methodSize));
  out.append(item.method, 0, methodSize);
  putU32(out, static_cast<std::uint32_t>(item.fields.size()));
  for (const auto& [name, value] : item.fields) {
    putU32(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    putU32(out, static_cast<std::uint32_t>(value.size()));
    out += value;
  }
  putU32(out, static_cast<std::uint32_t>(item.body.size()));
  out += item.body;

  // Taken after the last append, since an append may move the string's storage and leave a view
  // dangling.
  std::string_view payload = std::string_view(out).substr(kRecordHeaderSize);
  std::memcpy(out.data(), kMagic, 4);
  putU32(out.data() + 4, static_cast<std::uint32_t>(payload.size()));
  putU32(out.data() + 8, crcOf(payload));
  return out;
}

RecordScan scanRecord(std::string_view bytes) {
  // Compares only the magic bytes that are there: "OS" at the end of the input is a possible start
  // and gives needMore, while "OX" is corrupt at once.
  const std::size_t magicSeen = std::min<std::size_t>(bytes.size(), 4);
  if (std::memcmp(bytes.data(), kMagic, magicSeen) != 0) return {RecordScan::Kind::corrupt, 0};
  if (bytes.size() < kRecordHeaderSize) return {RecordScan::Kind::needMore, kRecordHeaderSize};
  // Not covered by the checksum, so it is held to its bounds before a caller is told to fetch that
  // many bytes.
  const std::uint32_t length = getU32(bytes.data() + 4);
  // The smallest payload: version, flags, time, an empty method, no fields, an empty body.
  if (length > kMaxRecordPayload || length < 1 + 1 + 8 + 2 + 4 + 4) return {RecordScan::Kind::corrupt, 0};
  const std::size_t size = kRecordHeaderSize + length;
  if (bytes.size() < size) return {RecordScan::Kind::needMore, size};
  if (crcOf(bytes.substr(kRecordHeaderSize, length)) != getU32(bytes.data() + 8))
    return {RecordScan::Kind::corrupt, 0};
  return {RecordScan::Kind::record, size};
}

bool decodeRecord(std::string_view bytes, SpooledItem& item) {
  if (bytes.size() < kRecordHeaderSize) return false;
  PayloadReader r(bytes.substr(kRecordHeaderSize));
  std::uint8_t version = 0, flags = 0;
  std::uint64_t at = 0;
  std::uint32_t count = 0;
  // The order of the reads is the layout of the payload; the || chain stops at the first one that
  // fails.
  if (!r.u8(version) || version != kVersion || !r.u8(flags) || (flags & ~kFlagUuid) != 0 || !r.u64(at) ||
      !r.str16(item.method) || !r.u32(count)) {
    return false;
  }
  item.hasUuid = (flags & kFlagUuid) != 0;
  item.spooledAtMs = static_cast<std::int64_t>(at);
  item.fields.clear();
  // Each field takes at least 8 bytes: a count beyond what is left is damage, and must not
  // reserve memory for it.
  if (count > r.left() / 8) return false;
  // The bound above has held: with 80 bytes left, at most 10 fields get this far.
  item.fields.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto& [name, value] = item.fields.emplace_back();
    if (!r.str32(name) || !r.str32(value)) return false;
  }
  // Bytes left over after the body make the record invalid too.
  return r.str32(item.body) && r.left() == 0;
}

std::size_t nextRecordCandidate(std::string_view bytes) {
  // Starts at 1 because the caller has already rejected offset 0; returning it would make the
  // search stand still.
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    // Near the end only part of the magic can be compared: "xxOS" gives 2.
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - i);
    if (bytes[i] == kMagic[0] && std::memcmp(bytes.data() + i, kMagic, n) == 0) return i;
  }
  return bytes.size();
}

}  // namespace orvane
