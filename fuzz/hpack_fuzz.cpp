// The HPACK decoder over arbitrary header blocks, and the encoder over what it decodes.
// Input: one byte for the decoder's table size (times 32), then blocks, each as a control byte
// (bits 0-2: 0 for none, else the peer table size from kPeerSizes that the encoder is told of
// before the block), a length byte and that many bytes.
// On every input: no crash; once a block is refused, every later one is too; the fields of each
// decoded block, encoded by our Encoder, decode on a second Decoder to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/hpack.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void check(bool condition) {
  if (!condition) std::abort();
}

class Collector : public orvane::hpack::FieldHandler {
 public:
  Fields fields;
  void onField(std::string_view name, std::string_view value) override { fields.emplace_back(name, value); }
};

// SETTINGS_HEADER_TABLE_SIZE values, 8192 beyond what the encoder uses.
constexpr std::uint32_t kPeerSizes[7] = {0, 100, 4096, 8192, 32, 256, 1000};

// What the encoder takes: a lower-case name without CR, LF or NUL, a value without them.
bool encodable(const std::pair<std::string, std::string>& field) {
  auto plain = [](char c) { return c != '\r' && c != '\n' && c != '\0'; };
  if (field.first.empty()) return false;
  for (char c : field.first) {
    if (!plain(c) || (c >= 'A' && c <= 'Z')) return false;
  }
  for (char c : field.second) {
    if (!plain(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  orvane::hpack::Decoder decoder(std::uint32_t{data[0]} * 32);
  orvane::hpack::Encoder encoder;
  orvane::hpack::Decoder second;
  bool refused = false;
  std::string encoded;
  for (std::size_t at = 1; at + 2 <= size;) {
    std::uint8_t control = data[at];
    std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    std::string_view block(reinterpret_cast<const char*>(data) + at + 2, length);
    at += 2 + length;

    Collector first;
    bool ok = decoder.decode(block, first);
    check(!(refused && ok));
    if (!ok) {
      refused = true;
      continue;
    }

    if ((control & 7) != 0) encoder.setPeerMaxTableSize(kPeerSizes[(control & 7) - 1]);
    Fields sent;
    encoded.clear();
    encoder.begin(encoded);
    for (auto& field : first.fields) {
      if (!encodable(field)) continue;
      encoder.field(encoded, field.first, field.second);
      sent.push_back(std::move(field));
    }
    Collector again;
    check(second.decode(encoded, again));
    check(again.fields == sent);
  }
  return 0;
}
