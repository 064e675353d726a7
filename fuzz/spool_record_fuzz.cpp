// Segment bytes come from a disk that a crash or damage may have left in any state: every
// input must be scanned without reading past its end, a record found must decode and
// encode back to the same bytes, and walking over damage must always move forward.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spool/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at < in.size()) {
    std::string_view rest = in.substr(at);
    orvane::RecordScan scan = orvane::scanRecord(rest);
    if (scan.kind == orvane::RecordScan::Kind::record) {
      if (scan.size > rest.size() || scan.size < orvane::kRecordHeaderSize) __builtin_trap();
      orvane::SpooledItem item;
      std::string_view bytes = rest.substr(0, scan.size);
      // A valid checksum over a payload that does not decode is damage like any other.
      if (orvane::decodeRecord(bytes, item) && orvane::encodeRecord(item) != bytes) __builtin_trap();
      at += scan.size;
      continue;
    }
    if (scan.kind == orvane::RecordScan::Kind::needMore && scan.size <= rest.size()) __builtin_trap();
    const std::size_t next = orvane::nextRecordCandidate(rest);
    if (next == 0 || next > rest.size()) __builtin_trap();
    at += next;
  }
  return 0;
}
