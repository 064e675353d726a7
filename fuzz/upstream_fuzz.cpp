// What crosses to and from the endpoint: a client's fields turned into the lines sent
// upstream, and the endpoint's answer (its head line by line, then its body through the
// gzip decoder). Input: one byte of options, then the head's lines, then the body.
// On every input: no crash or hang; no line sent upstream can change the request's
// framing; a final head has a three-digit status and none of the fields the server
// frames by itself; decoded pieces respect their bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/answer_head.h"
#include "client/gzip_decoder.h"
#include "client/upstream_fields.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!orvane::isTchar(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  AnswerHeadReader reader;
  AnswerHeadReader::Step step = AnswerHeadReader::Step::more;
  while (!in.empty() && (step == AnswerHeadReader::Step::more || step == AnswerHeadReader::Step::interimEnd)) {
    auto lf = in.find('\n');
    std::string_view line = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
    in.remove_prefix(line.size());
    step = reader.line(line);
  }

  // The same fields as a client's request: what goes upstream keeps to one line each,
  // with a token for a name.
  HopFieldOptions hop;
  hop.method = (options & 1) != 0 ? "HEAD" : "POST";
  hop.sensitiveAllowed = (options & 2) != 0;
  UpstreamFields sent = upstreamFields(reader.fields(), hop);
  for (const auto& [name, value] : sent.fields) {
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    check(isFieldName(name));
  }

  if (step != AnswerHeadReader::Step::finalEnd) return 0;
  check(reader.status() >= 100 && reader.status() <= 999);
  FinalFields final = finalFields(reader.fields(), (options & 4) != 0);
  check(!final.fields.has("Transfer-Encoding"));
  if (final.decodeGzip) check(!final.fields.has("Content-Encoding") && !final.fields.has("Content-Length"));

  // The body in pieces of 1 to 32 bytes, decoded into pieces of at most 1 byte to 16 KiB.
  GzipDecoder decoder;
  const std::size_t feedSize = 1 + ((options >> 3) & 31);
  const std::size_t maxOut = std::size_t{1} << (options >> 5 << 1);  // 1, 4, 16 ... 16 Ki
  std::string out;
  while (!in.empty()) {
    std::string_view piece = in.substr(0, feedSize);
    in.remove_prefix(piece.size());
    decoder.feed(piece);
    for (;;) {
      auto status = decoder.next(out, maxOut);
      if (status == GzipDecoder::Status::error) return 0;
      if (status == GzipDecoder::Status::needInput) break;
      check(!out.empty() && out.size() <= maxOut);
    }
  }
  (void)decoder.complete();
  return 0;
}
