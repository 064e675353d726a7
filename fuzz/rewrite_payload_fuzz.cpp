// rewritePayload on arbitrary bytes. On every input: no crash, no failure but a
// decoding failure, both instruction sets of the scanner agree (written form and
// members), and the outcome is the plain reference's where the input nests shallowly
// enough for its recursion; on every accepted body the output is accepted again,
// rewriting it again gives the same bytes, it is compact, its decoded names are sorted
// and unique, and `access_token` stands in it once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/object_scanner.h"
#include "json/string_decoder.h"
#include "relay/payload.h"
#include "support/json_reference.h"

namespace {

constexpr std::string_view kToken = "fuzz<&>token";

void check(bool condition) {
  if (!condition) std::abort();
}

// At least how deep the text nests (brackets inside strings count too).
std::size_t openBrackets(std::string_view text) {
  std::size_t open = 0;
  for (const char c : text) open += c == '[' || c == '{';
  return open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  ScannedObject<std::uint32_t> sse2;
  ScannedObject<std::uint32_t> avx2;
  const bool accepted = scanTopLevelObject(body, sse2, 0, SimdLevel::sse2);
  check(scanTopLevelObject(body, avx2, 0, SimdLevel::avx2) == accepted);
  if (accepted) {
    check(sse2.written == avx2.written && sse2.members.size() == avx2.members.size());
    for (std::size_t i = 0; i < sse2.members.size(); ++i)
      check(sse2.members[i].memberBegin == avx2.members[i].memberBegin &&
            sse2.members[i].text_ == avx2.members[i].text_);
  }

  const auto modifiedBody = rewritePayload(body, kToken);
  check(modifiedBody.has_value() == accepted);
  if (openBrackets(body) <= 100) {
    const auto want = testing::referenceRewrite(body, kToken);
    check(want.has_value() == accepted && (!want || *want == *modifiedBody));
  }
  if (!modifiedBody) {
    check(modifiedBody.error() == PayloadError::decoding);
    return 0;
  }
  const std::string& out = *modifiedBody;

  const auto again = rewritePayload(out, kToken);
  check(again.has_value() && *again == out);

  ScannedObject<std::uint64_t> object;
  check(scanTopLevelObject(out, object));
  check(object.written == out);  // nothing left to drop or escape
  int tokens = 0;
  std::string previous;
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    std::string name;
    appendDecodedJsonString(name, object.rawName(i));
    check(i == 0 || previous < name);
    if (name == "access_token") {
      ++tokens;
      check(object.value(i) == "\"fuzz\\u003c\\u0026\\u003etoken\"");
    }
    previous = std::move(name);
  }
  check(tokens == 1);
  return 0;
}
