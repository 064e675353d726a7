#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace orvane {
namespace {

using Bytes = std::string_view;

std::uint8_t at(Bytes b, std::size_t i) {
  return static_cast<std::uint8_t>(b[i]);
}

// WHATWG "whitespace byte": HT, LF, FF, CR, SP.
bool isWhitespaceByte(std::uint8_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// WHATWG "binary data byte": the C0 controls but HT, LF, FF, CR and ESC.
bool isBinaryDataByte(std::uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// One row of a WHATWG pattern table. An empty mask means every byte is significant.
struct Signature {
  Bytes pattern;
  Bytes mask;
  Bytes type;
  bool skipWhitespace = false;
};

// The WHATWG pattern matching algorithm: optionally skip leading whitespace bytes, then
// every input byte ANDed with the mask byte must equal the pattern byte.
bool matches(Bytes input, const Signature& sig) {
  if (input.size() < sig.pattern.size()) return false;
  std::size_t s = 0;
  if (sig.skipWhitespace)
    while (s < input.size() && isWhitespaceByte(at(input, s))) ++s;
  if (input.size() - s < sig.pattern.size()) return false;
  for (std::size_t p = 0; p < sig.pattern.size(); ++p) {
    std::uint8_t mask = sig.mask.empty() ? 0xFF : at(sig.mask, p);
    if ((at(input, s + p) & mask) != at(sig.pattern, p)) return false;
  }
  return true;
}

Bytes firstMatch(Bytes input, const auto& table) {
  for (const Signature& sig : table)
    if (matches(input, sig)) return sig.type;
  return {};
}

constexpr Bytes kHtml = "text/html; charset=utf-8";

// The HTML markers: after whitespace bytes, the marker in any letter case, then a
// tag-terminating byte (SP or ">").
constexpr std::array<Bytes, 17> kHtmlMarkers{
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

bool matchesHtmlMarker(Bytes input, Bytes marker) {
  std::size_t s = 0;
  while (s < input.size() && isWhitespaceByte(at(input, s))) ++s;
  if (input.size() - s < marker.size() + 1) return false;
  for (std::size_t p = 0; p < marker.size(); ++p) {
    std::uint8_t want = at(marker, p);
    bool letter = want >= 'A' && want <= 'Z';
    // Mask 0xDF on letters folds lower case onto upper case.
    if ((letter ? (at(input, s + p) & 0xDF) : at(input, s + p)) != want) return false;
  }
  std::uint8_t end = at(input, s + marker.size());
  return end == 0x20 || end == 0x3E;
}

// Rows after the HTML markers in the scriptable table, then the always-sniffed table
// (PostScript and the byte-order marks, which only need their first bytes to match).
constexpr std::array<Signature, 6> kTextSignatures{{
    {"<?xml", "", "text/xml; charset=utf-8", true},
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {{"\xFE\xFF\x00\x00", 4}, {"\xFF\xFF\x00\x00", 4}, "text/plain; charset=utf-16be"},
    {{"\xFF\xFE\x00\x00", 4}, {"\xFF\xFF\x00\x00", 4}, "text/plain; charset=utf-16le"},
    {{"\xEF\xBB\xBF\x00", 4}, {"\xFF\xFF\xFF\x00", 4}, "text/plain; charset=utf-8"},
}};

// "RIFF", four bytes of length, then a form type.
constexpr Bytes kRiffMask{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12};

constexpr std::array<Signature, 8> kImageSignatures{{
    {{"\x00\x00\x01\x00", 4}, "", "image/x-icon"},  // Windows icon
    {{"\x00\x00\x02\x00", 4}, "", "image/x-icon"},  // Windows cursor
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {{"RIFF\x00\x00\x00\x00WEBPVP", 14},
     {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14},
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
}};

constexpr std::array<Signature, 6> kAudioVideoSignatures{{
    {{"FORM\x00\x00\x00\x00"
      "AIFF",
      12},
     kRiffMask,
     "audio/aiff"},
    {"ID3", "", "audio/mpeg"},  // ID3v2-tagged MP3
    {{"OggS\x00", 5}, "", "application/ogg"},
    {{"MThd\x00\x00\x00\x06", 8}, "", "audio/midi"},
    {{"RIFF\x00\x00\x00\x00"
      "AVI ",
      12},
     kRiffMask,
     "video/avi"},
    {{"RIFF\x00\x00\x00\x00WAVE", 12}, kRiffMask, "audio/wave"},
}};

constexpr std::array<Signature, 6> kFontSignatures{{
    // 34 bytes of anything, then "LP": Embedded OpenType.
    {{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36},
     {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36},
     "application/vnd.ms-fontobject"},
    {{"\x00\x01\x00\x00", 4}, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
}};

constexpr std::array<Signature, 3> kArchiveSignatures{{
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {{"Rar!\x1A\x07\x00", 7}, "", "application/x-rar-compressed"},
}};

std::uint32_t bigEndian32(Bytes b, std::size_t i) {
  return static_cast<std::uint32_t>(at(b, i)) << 24 | static_cast<std::uint32_t>(at(b, i + 1)) << 16 |
         static_cast<std::uint32_t>(at(b, i + 2)) << 8 | at(b, i + 3);
}

// An ISO BMFF "ftyp" box that opens the data and names an "mp4" brand, as major brand
// or among the compatible brands.
bool isMp4(Bytes b) {
  if (b.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(b, 0);
  if (b.size() < boxSize || boxSize % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 are the minor version of the major brand; compatible brands follow.
  // boxSize and bytesRead are multiples of 4, so each 3-byte read stays inside the box.
  for (std::size_t bytesRead = 16; bytesRead < boxSize; bytesRead += 4)
    if (b.substr(bytesRead, 3) == "mp4") return true;
  return false;
}

// An EBML header whose DocType element (ID 0x4282), within the first 38 bytes, holds
// "webm", possibly after zero padding.
bool isWebm(Bytes b) {
  if (b.size() < 4 || b.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t iter = 4; iter < b.size() && iter < 38; ++iter) {
    if (iter + 1 >= b.size() || at(b, iter) != 0x42 || at(b, iter + 1) != 0x82) continue;
    std::size_t data = iter + 2;
    if (data >= b.size()) return false;
    // The element's size is a variable-length integer: its length is one more than the
    // number of leading zero bits of its first byte, at most 8.
    std::size_t numberSize = 1;
    for (std::uint8_t mask = 0x80; numberSize < 8 && (at(b, data) & mask) == 0; mask >>= 1) ++numberSize;
    data += numberSize;
    if (data >= b.size() - 4) return false;
    while (data < b.size() && at(b, data) == 0x00) ++data;
    if (b.substr(data, 4) == "webm") return true;
  }
  return false;
}

// An MPEG audio Layer III frame header (ISO/IEC 11172-3, 13818-3) and the size of its frame.
struct Mp3Frame {
  bool valid = false;
  std::size_t size = 0;
};

Mp3Frame parseMp3Frame(Bytes b, std::size_t s) {
  if (s > b.size() || b.size() - s < 4) return {};
  std::uint8_t b1 = at(b, s + 1), b2 = at(b, s + 2);
  if (at(b, s) != 0xFF || (b1 & 0xE0) != 0xE0) return {};  // 11-bit frame sync
  unsigned version = (b1 >> 3) & 0x03;                     // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  unsigned layer = (b1 >> 1) & 0x03;                       // 1: Layer III
  unsigned bitrateIndex = b2 >> 4;
  unsigned sampleRateIndex = (b2 >> 2) & 0x03;
  if (version == 1 || layer != 1 || bitrateIndex == 15 || sampleRateIndex == 3) return {};

  static constexpr std::array<std::uint32_t, 15> kMpeg1Rates{0,      32000,  40000,  48000,  56000,
                                                             64000,  80000,  96000,  112000, 128000,
                                                             160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<std::uint32_t, 15> kMpeg2Rates{
      0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<std::uint32_t, 3> kMpeg1SampleRates{44100, 48000, 32000};

  bool mpeg1 = version == 3;
  std::uint32_t bitrate = mpeg1 ? kMpeg1Rates[bitrateIndex] : kMpeg2Rates[bitrateIndex];
  std::uint32_t sampleRate = kMpeg1SampleRates[sampleRateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  // A Layer III frame holds 1152 samples in MPEG-1 and 576 in MPEG-2/2.5.
  std::size_t size = (mpeg1 ? 144 : 72) * bitrate / sampleRate;
  if (b2 & 0x02) ++size;  // padding slot
  return {true, size};
}

// MP3 without an ID3 tag: a frame header and, where that frame ends, a second one.
bool isMp3WithoutId3(Bytes b) {
  Mp3Frame first = parseMp3Frame(b, 0);
  if (!first.valid || first.size < 4 || first.size > b.size()) return false;
  return parseMp3Frame(b, first.size).valid;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  Bytes header = data.substr(0, kSniffLength);

  for (Bytes marker : kHtmlMarkers)
    if (matchesHtmlMarker(header, marker)) return kHtml;
  if (Bytes t = firstMatch(header, kTextSignatures); !t.empty()) return t;

  if (Bytes t = firstMatch(header, kImageSignatures); !t.empty()) return t;
  if (Bytes t = firstMatch(header, kAudioVideoSignatures); !t.empty()) return t;
  if (isMp4(header)) return "video/mp4";
  if (isWebm(header)) return "video/webm";
  if (isMp3WithoutId3(header)) return "audio/mpeg";
  if (Bytes t = firstMatch(header, kFontSignatures); !t.empty()) return t;
  if (Bytes t = firstMatch(header, kArchiveSignatures); !t.empty()) return t;

  for (char c : header)
    if (isBinaryDataByte(static_cast<std::uint8_t>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace orvane
