// The record format: what goes in comes out, and bytes that are not a whole valid record
// are told apart (torn, damaged) without reading past their end.
#include "spool/record.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

SpooledItem sample() {
  SpooledItem item;
  item.spooledAtMs = 1767225600123;
  item.hasUuid = true;
  item.method = "POST";
  item.fields = {{"Content-Type", "application/json"}, {"X-Custom", "a"}, {"X-Custom", "b"}, {"Empty", ""}};
  item.body = std::string(R"({"data":{"uuid":"u-1"}})") + std::string(1, '\0') + "\xff";
  return item;
}

TEST(SpoolRecord, RoundTrip) {
  const SpooledItem item = sample();
  const std::string bytes = encodeRecord(item);
  EXPECT_EQ(bytes.size(), encodedRecordSize(item));
  RecordScan scan = scanRecord(bytes + "trailing");
  ASSERT_EQ(scan.kind, RecordScan::Kind::record);
  EXPECT_EQ(scan.size, bytes.size());
  SpooledItem back;
  ASSERT_TRUE(decodeRecord(bytes, back));
  EXPECT_EQ(back.spooledAtMs, item.spooledAtMs);
  EXPECT_EQ(back.hasUuid, item.hasUuid);
  EXPECT_EQ(back.method, item.method);
  EXPECT_EQ(back.fields, item.fields);
  EXPECT_EQ(back.body, item.body);
}

TEST(SpoolRecord, ScansWhatIsNotAWholeRecord) {
  const std::string good = encodeRecord(sample());
  auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x20);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    RecordScan::Kind want;
  } cases[] = {
      {"nothing yet", "", RecordScan::Kind::needMore},
      {"part of the magic", good.substr(0, 2), RecordScan::Kind::needMore},
      {"part of the header", good.substr(0, 7), RecordScan::Kind::needMore},
      {"torn in the payload", good.substr(0, good.size() - 1), RecordScan::Kind::needMore},
      {"another magic", "XSR1" + good.substr(4), RecordScan::Kind::corrupt},
      {"a byte of the body changed", flipped(good.size() - 3), RecordScan::Kind::corrupt},
      {"the checksum changed", flipped(9), RecordScan::Kind::corrupt},
      {"a length beyond any record", good.substr(0, 4) + std::string("\xff\xff\xff\x7f", 4) + good.substr(8),
       RecordScan::Kind::corrupt},
      {"a length below the smallest payload",
       good.substr(0, 4) + std::string("\x03\0\0\0", 4) + good.substr(8), RecordScan::Kind::corrupt},
  };
  for (const auto& c : cases) EXPECT_EQ(scanRecord(c.bytes).kind, c.want) << c.name;
}

TEST(SpoolRecord, DecodeRefusesPayloadsThatDoNotAddUp) {
  // A field count beyond what the payload can hold must not reserve memory for it.
  SpooledItem item;
  item.method = "POST";
  std::string bytes = encodeRecord(item);
  const std::size_t countAt = kRecordHeaderSize + 1 + 1 + 8 + 2 + 4;
  bytes.replace(countAt, 4, std::string("\xff\xff\xff\x0f", 4));
  SpooledItem out;
  EXPECT_FALSE(decodeRecord(bytes, out));
  // An unknown version.
  bytes = encodeRecord(item);
  bytes[kRecordHeaderSize] = 9;
  EXPECT_FALSE(decodeRecord(bytes, out));
}

TEST(SpoolRecord, NextCandidateAfterDamage) {
  const std::string good = encodeRecord(sample());
  EXPECT_EQ(nextRecordCandidate("garbage" + good), 7u);
  EXPECT_EQ(nextRecordCandidate(good + good), good.size());
  EXPECT_EQ(nextRecordCandidate("xxxxOS"), 4u);  // a magic that may still be completed
  EXPECT_EQ(nextRecordCandidate("xxxxxx"), 6u);
  EXPECT_EQ(nextRecordCandidate("O"), 1u);  // the first byte is never the answer
}

}  // namespace
}  // namespace orvane
