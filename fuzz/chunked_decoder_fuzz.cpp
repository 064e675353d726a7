// The chunked decoder over arbitrary bytes. The first two bytes choose the piece size
// and the largest data step: the body decoded and the bytes consumed must not depend on
// them, and the data the decoder points at must lie within the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked_decoder.h"

namespace {

struct Outcome {
  bool done = false;
  bool failed = false;
  std::string body;
  std::size_t consumed = 0;
};

Outcome decode(std::string_view in, std::size_t piece, std::size_t maxData) {
  orvane::ChunkedDecoder d;
  Outcome out;
  std::size_t offered = 0;  // bytes handed to the decoder so far
  while (!d.done() && !d.failed()) {
    if (out.consumed == offered) {
      if (offered == in.size()) break;
      offered = std::min(in.size(), offered + piece);
    }
    std::string_view window = in.substr(out.consumed, offered - out.consumed);
    orvane::ChunkedDecoder::Step step = d.decode(window, maxData);
    if (step.consumed > window.size() || step.data.size() > maxData) __builtin_trap();
    if (!step.data.empty() && (step.data.data() < window.data() ||
                               step.data.data() + step.data.size() != window.data() + step.consumed)) {
      __builtin_trap();
    }
    out.body.append(step.data);
    out.consumed += step.consumed;
    if (step.consumed == 0 && !d.done() && !d.failed()) __builtin_trap();  // no progress
  }
  out.done = d.done();
  out.failed = d.failed();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  Outcome whole = decode(in, in.size() + 1, in.size() + 1);
  Outcome pieces = decode(in, std::size_t{data[0]} + 1, std::size_t{data[1]} + 1);
  if (whole.done != pieces.done || whole.failed != pieces.failed) __builtin_trap();
  if (!whole.failed && (whole.body != pieces.body || whole.consumed != pieces.consumed)) __builtin_trap();
  return 0;
}
