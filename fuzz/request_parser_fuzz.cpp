// The request-head parser and its interpretation over arbitrary bytes. The first byte
// chooses where the bytes are split, as two reads would deliver them: the outcome must
// not depend on it, and every view the parser gives must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request_head.h"
#include "http/request_parser.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] * 16, in.size());

  orvane::RequestHeadParser whole;
  orvane::RequestHeadParser::Status status = whole.parse(in);

  orvane::RequestHeadParser pieces;
  orvane::RequestHeadParser::Status first = pieces.parse(in.substr(0, split));
  orvane::RequestHeadParser::Status second =
      first == orvane::RequestHeadParser::Status::needMore ? pieces.parse(in) : first;
  if (second != status) __builtin_trap();
  if (status == orvane::RequestHeadParser::Status::error && pieces.error() != whole.error()) __builtin_trap();
  if (status != orvane::RequestHeadParser::Status::complete) return 0;
  if (pieces.headLength() != whole.headLength() || whole.headLength() > in.size() ||
      whole.headLength() > orvane::RequestHeadParser::kMaxHeadBytes) {
    __builtin_trap();
  }

  orvane::RequestLine line = whole.requestLine(in);
  if (!inside(line.method, in) || !inside(line.target, in) || line.method.empty() || line.target.empty()) {
    __builtin_trap();
  }
  orvane::FieldLines fields = whole.fields(in);
  orvane::FieldLine f;
  while (fields.next(f)) {
    if (!inside(f.name, in) || !inside(f.value, in) || f.name.empty()) __builtin_trap();
  }

  auto head = orvane::interpretRequestHead(line, whole.fields(in));
  if (head) {
    if (head->header.has("Host") || head->header.has("Transfer-Encoding")) __builtin_trap();
    if (head->body == orvane::BodyFraming::chunked && head->header.has("Content-Length")) __builtin_trap();
    if (head->body == orvane::BodyFraming::length && head->contentLength == 0) __builtin_trap();
  }
  return 0;
}
