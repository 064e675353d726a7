#include "relay/payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "config.h"
#include "json/object_scanner.h"
#include "json/string_decoder.h"
#include "json/string_writer.h"

namespace orvane {
namespace {

class PayloadErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "payload"; }
  std::string message(int ev) const override {
    switch (static_cast<PayloadError>(ev)) {
      case PayloadError::decoding: return "the body is not a JSON object";
      case PayloadError::encoding: return "the rewritten payload could not be written";
    }
    return "unknown payload error";
  }
};

constexpr std::string_view kTokenName = "access_token";

// The common case: the client wrote its names plainly (see jsonStringIsVerbatim) and
// in ascending order without duplicates, so the scanner's written form is already the
// answer but for the token, which is spliced in (or over the client's value of
// `access_token`).
template <class Off>
bool spliceToken(ScannedObject<Off>& object, std::string_view tokenString) {
  const auto& members = object.members;
  std::string& written = object.written;
  std::size_t at = members.size();  // the first member whose name is not below the token's
  bool replace = false;
  std::string_view previous;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = members[i].rawName(written);
    if (!jsonStringIsVerbatim(name)) return false;
    if (i > 0 && !(previous < name)) return false;
    previous = name;
    if (at == members.size() && !(name < kTokenName)) {
      at = i;
      replace = name == kTokenName;
    }
  }
  if (replace) {
    written.replace(members[at].valueBegin, members[at].valueEnd - members[at].valueBegin, tokenString);
    return true;
  }
  // `"access_token":TOKEN` with a comma on the side of its neighbour, written in place.
  const bool last = at == members.size();
  const bool comma = !last || !members.empty();
  const std::size_t size = kTokenName.size() + 3 + tokenString.size() + (comma ? 1 : 0);
  const std::size_t pos = last ? written.size() - 1 : members[at].memberBegin;
  written.insert(pos, size, ',');
  char* out = written.data() + pos + (last && comma ? 1 : 0);
  *out++ = '"';
  out = std::copy(kTokenName.begin(), kTokenName.end(), out);
  *out++ = '"';
  *out++ = ':';
  std::copy(tokenString.begin(), tokenString.end(), out);
  return true;
}

// A member in the sort. The token comes last in body order, so that it wins over every
// client member of its name.
template <class Off>
struct SortEntry {
  std::uint64_t prefix;  // the name's first 8 bytes, big-endian, zero-padded
  Off index;             // position in the body; the member count for the token
  Off decoded;           // 0: the raw name is its own decoded and written form; else 1 + slot in `names`
};

std::uint64_t namePrefix(std::string_view name) {
  std::uint64_t bytes = 0;  // the first byte lowest (x86-64 is little-endian)
  if (name.size() >= 8) {
    std::memcpy(&bytes, name.data(), 8);
  } else {
    for (std::size_t i = 0; i < name.size(); ++i)
      bytes |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  return __builtin_bswap64(bytes);
}

// Sorts by prefix, keeping the order of equal prefixes: a least-significant-digit
// radix sort, one pass per byte of the prefix that is not the same in every entry.
// Many members (a comparison sort mispredicts a branch on about every second
// comparison of random names).
template <class Off>
void radixSortByPrefix(std::vector<SortEntry<Off>>& entries) {
  std::vector<SortEntry<Off>> scratch(entries.size());
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (const SortEntry<Off>& e : entries)
    for (int b = 0; b < 8; ++b) ++counts[b][(e.prefix >> (8 * b)) & 0xFF];
  for (int b = 0; b < 8; ++b) {
    auto& count = counts[b];
    if (std::find(count.begin(), count.end(), entries.size()) != count.end()) continue;  // one value only
    std::size_t sum = 0;
    for (std::size_t& c : count) sum += std::exchange(c, sum);
    for (const SortEntry<Off>& e : entries) scratch[count[(e.prefix >> (8 * b)) & 0xFF]++] = e;
    entries.swap(scratch);
  }
}

// Every other case: decode the names, sort them, keep the last of equal names and
// write the object anew from the pieces of the scanner's written form.
template <class Off>
boost::system::result<std::string> rebuild(const ScannedObject<Off>& object, std::string_view tokenString) {
  const auto& members = object.members;
  const std::string_view written = object.written;
  const std::size_t count = members.size();

  std::string decoded;  // the decoded names that differ from their raw form
  std::vector<std::pair<std::size_t, std::size_t>> names;  // their offset and size in `decoded`
  std::vector<SortEntry<Off>> entries(count + 1);
  // An upper bound of the output's size (exact but for the members that lose to a
  // later one of the same name), so that it is allocated once and the members are
  // visited in body order here and only once, in sorted order, below.
  std::size_t bound = 2 + count + kTokenName.size() + 3 + tokenString.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view raw = members[i].rawName(written);
    entries[i].index = static_cast<Off>(i);
    entries[i].decoded = 0;
    if (jsonStringIsVerbatim(raw)) {
      bound += members[i].member(written).size();
    } else {
      const std::size_t at = decoded.size();
      appendDecodedJsonString(decoded, raw);
      names.emplace_back(at, decoded.size() - at);
      entries[i].decoded = static_cast<Off>(names.size());
      bound += jsonStringSize(std::string_view(decoded).substr(at)) + 1 + members[i].value(written).size();
    }
  }
  auto nameOf = [&](const SortEntry<Off>& e) -> std::string_view {
    if (e.index == count) return kTokenName;
    if (e.decoded == 0) return members[e.index].rawName(written);
    const auto [at, size] = names[e.decoded - 1];
    return std::string_view(decoded).substr(at, size);
  };
  for (SortEntry<Off>& e : entries) e.prefix = namePrefix(nameOf(e));
  entries[count] = {namePrefix(kTokenName), static_cast<Off>(count), 0};

  // Ascending unsigned byte order of the names (std::string_view compares as unsigned
  // char), equal names by position.
  if (entries.size() < 256) {
    std::sort(entries.begin(), entries.end(), [&](const SortEntry<Off>& a, const SortEntry<Off>& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = nameOf(a).compare(nameOf(b));
      return c != 0 ? c < 0 : a.index < b.index;
    });
  } else {
    // Entries start in body order and the radix sort keeps it among equal prefixes, so
    // the runs of equal prefixes need a stable sort by the whole name only.
    radixSortByPrefix(entries);
    for (auto run = entries.begin(); run != entries.end();) {
      auto runEnd = run + 1;
      while (runEnd != entries.end() && runEnd->prefix == run->prefix) ++runEnd;
      if (runEnd - run > 1)
        std::stable_sort(run, runEnd, [&](const SortEntry<Off>& a, const SortEntry<Off>& b) {
          return nameOf(a) < nameOf(b);
        });
      run = runEnd;
    }
  }
  // Of equal names the last in the body wins: keep the last entry of each run.
  auto kept = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const auto next = it + 1;
    if (next != entries.end() && next->prefix == it->prefix && nameOf(*next) == nameOf(*it)) continue;
    *kept++ = *it;
  }
  entries.erase(kept, entries.end());

  // Room for a 16-byte copy past the end, so that short members are copied without a
  // call to memcpy.
  constexpr std::size_t kCopySlack = 16;
  std::string modifiedBody(bound + kCopySlack, '\0');
  char* out = modifiedBody.data();
  auto put = [&](std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  auto putFromWritten = [&](std::size_t offset, std::size_t size) {
    if (size <= kCopySlack && offset + kCopySlack <= written.size())
      std::memcpy(out, written.data() + offset, kCopySlack);
    else
      std::memcpy(out, written.data() + offset, size);
    out += size;
  };
  *out++ = '{';
  for (const SortEntry<Off>& e : entries) {
    if (out != modifiedBody.data() + 1) *out++ = ',';
    if (e.index == count) {
      *out++ = '"';
      put(kTokenName);
      put("\":");
      put(tokenString);
    } else if (e.decoded == 0) {
      const ScannedMember<Off>& m = members[e.index];
      putFromWritten(m.memberBegin, m.valueEnd - m.memberBegin);
    } else {
      out = writeJsonString(out, nameOf(e));
      *out++ = ':';
      const ScannedMember<Off>& m = members[e.index];
      putFromWritten(m.valueBegin, m.valueEnd - m.valueBegin);
    }
  }
  *out++ = '}';
  const auto size = static_cast<std::size_t>(out - modifiedBody.data());
  if (size > bound) return PayloadError::encoding;
  modifiedBody.resize(size);
  return modifiedBody;
}

template <class Off>
boost::system::result<std::string> rewrite(std::string_view body, std::string_view token) {
  // The token as a JSON string, on the stack when it is of the usual size.
  char small[256];
  std::string large;
  const std::size_t tokenSize = jsonStringSize(token);
  char* tokenBuffer = small;
  if (tokenSize > sizeof small) {
    large.resize(tokenSize);
    tokenBuffer = large.data();
  }
  writeJsonString(tokenBuffer, token);
  const std::string_view tokenString(tokenBuffer, tokenSize);

  ScannedObject<Off> object;
  // Room for `"access_token":` and the token with a comma, so that splicing it in
  // does not move the output.
  if (!scanTopLevelObject(body, object, kTokenName.size() + tokenString.size() + 4))
    return PayloadError::decoding;
  if (spliceToken(object, tokenString)) return std::move(object.written);
  return rebuild(object, tokenString);
}

}  // namespace

const boost::system::error_category& payloadErrorCategory() {
  static const PayloadErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(PayloadError e) {
  return {static_cast<int>(e), payloadErrorCategory()};
}

std::string getAccessToken(const Request&) {
  return rollbar_key;
}

boost::system::result<std::string> rewritePayload(std::string_view body, std::string_view token) {
  // 32-bit offsets halve the bookkeeping per member.
  if (scannerOffsetsFit32(body.size())) return rewrite<std::uint32_t>(body, token);
  return rewrite<std::uint64_t>(body, token);
}

}  // namespace orvane
