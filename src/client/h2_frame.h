// HTTP/2 framing (RFC 9113 4, 6): the frame header, the types, flags, settings and error
// codes the client speaks, and writers for the frames it sends. Pure byte work, no state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::h2 {

// RFC 9113 6.
enum class FrameType : std::uint8_t {
  data = 0x0,
  headers = 0x1,
  priority = 0x2,
  rstStream = 0x3,
  settings = 0x4,
  pushPromise = 0x5,
  ping = 0x6,
  goaway = 0x7,
  windowUpdate = 0x8,
  continuation = 0x9,
};

namespace flag {
inline constexpr std::uint8_t endStream = 0x1;   // DATA, HEADERS
// Shares bit 0x1 with endStream, so a flags byte means something only together with its frame
// type.
inline constexpr std::uint8_t ack = 0x1;         // SETTINGS, PING
inline constexpr std::uint8_t endHeaders = 0x4;  // HEADERS, CONTINUATION
inline constexpr std::uint8_t padded = 0x8;      // DATA, HEADERS
inline constexpr std::uint8_t priority = 0x20;   // HEADERS
}  // namespace flag

// RFC 9113 7.
enum class ErrorCode : std::uint32_t {
  noError = 0x0,
  protocolError = 0x1,
  internalError = 0x2,
  flowControlError = 0x3,
  // The values skip 0x4 and 0xa, so a code read off the wire need not match an enumerator.
  streamClosed = 0x5,
  frameSizeError = 0x6,
  refusedStream = 0x7,
  cancel = 0x8,
  compressionError = 0x9,
  enhanceYourCalm = 0xb,
};

// RFC 9113 6.5.2.
enum class Setting : std::uint16_t {
  headerTableSize = 0x1,
  enablePush = 0x2,
  maxConcurrentStreams = 0x3,
  initialWindowSize = 0x4,
  maxFrameSize = 0x5,
};

// 3 bytes of length, 1 of type, 1 of flags and 4 of stream id.
inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16384;  // also the most we accept: we announce no other
// 2^24 - 1, the most the 24-bit length field can hold.
inline constexpr std::uint32_t kLargestMaxFrameSize = 16777215;
inline constexpr std::uint32_t kDefaultWindow = 65535;
// Signed 64-bit like the session's window counters, so a sum of two windows can be compared with
// it without overflowing.
inline constexpr std::int64_t kMaxWindow = 0x7fffffff;
inline constexpr std::int32_t kMaxStreamId = 0x7fffffff;
// RFC 9113 3.4: what a client sends first, before its SETTINGS.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FrameHeader {
  std::uint32_t length;  // of the payload
  std::uint8_t type;     // a FrameType, or one this side does not know
  std::uint8_t flags;
  std::int32_t stream;  // the reserved bit cleared
};

// Reads four big-endian bytes: 00 01 00 00 gives 65536. The caller must have checked that four
// bytes are there. Going through unsigned char keeps bytes of 0x80 and up from being sign-extended
// into the higher ones.
inline std::uint32_t readU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Frame = Length (24) Type (8) Flags (8) Reserved (1) Stream Identifier (31), then the payload.
inline FrameHeader readFrameHeader(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // The bytes 00 00 04 08 00 00 00 00 03 give length 4, type 8, flags 0, stream 3. Masking the top
  // bit keeps the id from ever being negative.
  return {(std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2], b[3], b[4],
          static_cast<std::int32_t>(readU32(p + 5) & 0x7fffffffu)};
}

// Overwrites nine bytes that must already exist at `at`. H2Session::writeHeaders needs this: it
// reserves the space, encodes the block behind it and fills in the header once the size is known.
// Bits of `length` above the 24th are dropped, so callers bound it first.
inline void writeFrameHeader(char* at, std::size_t length, FrameType type, std::uint8_t flags,
                             std::int32_t stream) {
  const auto s = static_cast<std::uint32_t>(stream);
  const char header[kFrameHeaderSize] = {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(s >> 24),
      static_cast<char>(s >> 16),      static_cast<char>(s >> 8),      static_cast<char>(s)};
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) at[i] = header[i];
}

inline void appendFrameHeader(std::string& out, std::size_t length, FrameType type, std::uint8_t flags,
                              std::int32_t stream) {
  char header[kFrameHeaderSize];
  writeFrameHeader(header, length, type, flags, stream);
  out.append(header, kFrameHeaderSize);
}

inline void appendU32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

inline void appendRstStream(std::string& out, std::int32_t stream, ErrorCode code) {
  appendFrameHeader(out, 4, FrameType::rstStream, 0, stream);
  appendU32(out, static_cast<std::uint32_t>(code));
}

// The increment is written unchecked; RFC 9113 6.9 allows 1 to 2^31 - 1. Stream 0 means the
// connection window.
inline void appendWindowUpdate(std::string& out, std::int32_t stream, std::uint32_t increment) {
  appendFrameHeader(out, 4, FrameType::windowUpdate, 0, stream);
  appendU32(out, increment);
}

inline void appendGoaway(std::string& out, std::int32_t lastStream, ErrorCode code) {
  // GOAWAY concerns the whole connection, so the header names stream 0 and `lastStream` travels in
  // the payload.
  appendFrameHeader(out, 8, FrameType::goaway, 0, 0);
  appendU32(out, static_cast<std::uint32_t>(lastStream));
  appendU32(out, static_cast<std::uint32_t>(code));
}

// The payload must be exactly 8 bytes: longer data is cut and shorter data zero-filled, so the
// empty view from H2Session::ping() becomes eight zero bytes.
inline void appendPing(std::string& out, bool ack, std::string_view opaque) {
  appendFrameHeader(out, 8, FrameType::ping, ack ? flag::ack : 0, 0);
  out.append(opaque.substr(0, 8));
  // Without the min, more than 8 bytes of input would wrap the unsigned subtraction into a huge
  // count.
  out.append(8 - std::min<std::size_t>(opaque.size(), 8), '\0');
}

// Adds one 6-byte entry and no frame header. The caller writes that first with the total, as the
// H2Session constructor does with 12 for its two settings; another entry there means raising that
// length.
inline void appendSetting(std::string& out, Setting id, std::uint32_t value) {
  const auto n = static_cast<std::uint16_t>(id);
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  appendU32(out, value);
}

}  // namespace orvane::h2
