// The HTTP/1.1 answer parser over arbitrary bytes, read whole and read in pieces cut where
// the fuzzer says, with body runs of the length it says, as a connection feeds it
// (unconsumed bytes kept in front of the next read). Both readings must agree on
// everything the parser reports; each step must take no more than it was offered and
// point its data at the end of the bytes it took.
//
// Input: flags (bit 0: a HEAD request, bit 1: the peer closes at the end), the largest
// data run minus one, the head limit in units of 16 bytes (0: the real 10 MiB), the
// number of cuts (low four bits), the cuts as one byte each (distances from the
// previous cut), then the answer bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/h1_codec.h"

namespace {

using orvane::AnswerParser;
using orvane::HeaderMap;

struct Reading {
  std::vector<int> interims;
  int status = 0;
  HeaderMap::Map fields;
  AnswerParser::Framing framing = AnswerParser::Framing::none;
  bool keepAlive = false;
  std::string body;
  bool done = false;
  boost::system::error_code error;
  std::size_t consumed = 0;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

Reading read(std::string_view in, const std::vector<std::size_t>& cuts, bool headRequest, bool eof,
             std::size_t maxHead, std::size_t maxData) {
  AnswerParser parser(headRequest, maxHead);
  Reading r;
  std::string pending;
  std::size_t from = 0;
  bool ended = false;
  for (std::size_t i = 0; i <= cuts.size() && !ended; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
    pending.append(in.substr(from, to - from));
    from = to;
    for (;;) {
      const std::string_view offered = pending;
      AnswerParser::Step step = parser.parse(offered, maxData);
      check(step.consumed <= offered.size());
      if (step.status == AnswerParser::Status::data) {
        check(!step.data.empty() && step.data.size() <= maxData);
        check(step.data.data() >= offered.data() &&
              step.data.data() + step.data.size() == offered.data() + step.consumed);
        r.body.append(step.data);
      } else {
        check(step.data.empty());
      }
      r.consumed += step.consumed;
      pending.erase(0, step.consumed);
      if (step.status == AnswerParser::Status::needMore) break;
      if (step.status == AnswerParser::Status::interim) {
        check(!parser.headDone());
        r.interims.push_back(parser.interimStatus());
      } else if (step.status == AnswerParser::Status::head) {
        check(parser.headDone());
        r.status = parser.status();
        r.fields = HeaderMap::Map(parser.fields().begin(), parser.fields().end());
        r.framing = parser.framing();
        r.keepAlive = parser.keepAlive();
        // No body, no reuse where the framing runs to the close.
        check(r.framing != AnswerParser::Framing::close || !r.keepAlive);
      } else if (step.status == AnswerParser::Status::done) {
        check(parser.done());
        r.done = true;
        ended = true;
        break;
      } else if (step.status == AnswerParser::Status::error) {
        check(step.error.failed());
        r.error = step.error;
        ended = true;
        break;
      }
    }
  }
  if (!ended && eof) {
    AnswerParser::Step step = parser.eof();
    if (step.status == AnswerParser::Status::done) {
      check(r.framing == AnswerParser::Framing::close);
      r.done = true;
    } else {
      check(step.status == AnswerParser::Status::error);
      r.error = step.error;
    }
  }
  check(r.consumed <= in.size());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool headRequest = (data[0] & 1) != 0;
  const bool eof = (data[0] & 2) != 0;
  const std::size_t maxData = std::size_t{data[1]} + 1;
  const std::size_t maxHead = data[2] == 0 ? orvane::kMaxAnswerHead : std::size_t{data[2]} * 16;
  std::size_t cutCount = data[3] & 15;
  std::size_t at = 4;
  if (size - at < cutCount) return 0;
  const std::uint8_t* distances = data + at;
  at += cutCount;
  std::string_view in(reinterpret_cast<const char*>(data) + at, size - at);
  std::vector<std::size_t> cuts;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < cutCount; ++i) {
    pos = std::min(in.size(), pos + distances[i]);
    cuts.push_back(pos);
  }

  Reading whole = read(in, {}, headRequest, eof, maxHead, SIZE_MAX);
  Reading pieces = read(in, cuts, headRequest, eof, maxHead, maxData);
  check(whole.interims == pieces.interims);
  check(whole.status == pieces.status);
  check(whole.fields == pieces.fields);
  check(whole.framing == pieces.framing);
  check(whole.keepAlive == pieces.keepAlive);
  check(whole.body == pieces.body);
  check(whole.done == pieces.done);
  check(whole.error == pieces.error);
  // Unless it failed, each reading took the same bytes, whatever the cuts: an ended
  // answer leaves the same bytes after it, a head still coming the same partial line.
  if (!whole.error) check(whole.consumed == pieces.consumed);
  return 0;
}
