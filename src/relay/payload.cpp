#include "relay/payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "config.h"
#include "json/compact_value.h"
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
  const std::size_t count = object.members.size();
  std::size_t at = count;  // the first member whose name is not below the token's
  bool replace = false;
  std::string_view previous;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = object.rawName(i);
    if (!jsonStringIsVerbatim(name)) return false;
    if (i > 0 && !(previous < name)) return false;
    previous = name;
    if (at == count && !(name < kTokenName)) {
      at = i;
      replace = name == kTokenName;
    }
  }
  std::string& written = object.written;
  if (replace) {
    const std::size_t valueBegin = object.members[at].memberBegin + kTokenName.size() + 3;
    written.replace(valueBegin, object.valueEnd(at) - valueBegin, tokenString);
    return true;
  }
  // `"access_token":TOKEN` with a comma on the side of its neighbour, written in place.
  const bool last = at == count;
  const bool comma = count != 0;
  const std::size_t size = kTokenName.size() + 3 + tokenString.size() + (comma ? 1 : 0);
  const std::size_t pos = last ? written.size() - 1 : object.members[at].memberBegin;
  written.insert(pos, size, ',');
  char* out = written.data() + pos + (last && comma ? 1 : 0);
  *out++ = '"';
  out = std::copy(kTokenName.begin(), kTokenName.end(), out);
  *out++ = '"';
  *out++ = ':';
  std::copy(tokenString.begin(), tokenString.end(), out);
  return true;
}

// A top-level member name as the text wrote it.
struct Name {
  enum Kind : unsigned char {
    verbatim,  // the decoded name is `raw` itself, written as it stands
    plain,     // the decoded name is `raw` itself (no escape, well-formed UTF-8), written with escapes
    escaped,   // the decoded name differs from `raw`
  };
  Name(std::string_view raw, Kind kind) : data_(raw.data()), size_(raw.size()), kind(kind) {}
  // Between the quotes.
  std::string_view raw() const { return {data_, size_}; }

  // Sixteen bytes, so that a Name is returned and copied in registers.
  const char* data_;
  std::size_t size_ : 56;
  Kind kind : 8;
};

// The bytes that a name may hold and still be written as it stands, but for non-ASCII.
constexpr std::array<bool, 256> makePlainAscii() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr std::array<bool, 256> kPlainAscii = makePlainAscii();

// The name whose opening quote is at `quote`, in a text that has passed validation.
Name nameAt(const char* quote) {
  // The usual name: ASCII that needs no escape, found in one pass.
  const auto* from = reinterpret_cast<const unsigned char*>(quote + 1);
  const auto* p = from;
  while (kPlainAscii[*p]) ++p;
  if (*p == '"') return {{quote + 1, static_cast<std::size_t>(p - from)}, Name::verbatim};
  const std::string_view raw(quote + 1, jsonStringContentLength(quote + 1));
  if (jsonStringIsVerbatim(raw)) return {raw, Name::verbatim};
  return {raw, jsonStringNeedsDecoding(raw) ? Name::escaped : Name::plain};
}

// The decoded name: its raw bytes when they are plain, else decoded into `scratch`.
std::string_view decoded(const Name& name, std::string& scratch) {
  if (name.kind != Name::escaped) return name.raw();
  scratch.clear();
  appendDecodedJsonString(scratch, name.raw());
  return scratch;
}

// Bytes depth to depth + 3 of a decoded name, the first highest, zero past its end.
std::uint32_t prefixAt(std::string_view name, std::size_t depth) {
  std::uint32_t prefix = 0;
  if (name.size() >= depth + 4) {
    std::memcpy(&prefix, name.data() + depth, 4);
    return __builtin_bswap32(prefix);  // the first byte highest (x86-64 is little-endian)
  }
  for (std::size_t i = depth; i < depth + 4; ++i)
    prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return prefix;
}

// A member in the sort: four bytes of its decoded name and what names the member to the
// caller (its place in the body; the greatest value for the token, which comes last in
// body order so that it wins over every client member of its name).
template <class Off>
struct SortEntry {
  std::uint32_t prefix;
  Off ref;
};

// Sorts members by their decoded names in ascending unsigned byte order (a name that is
// a prefix of another first), equal names in body order. `nameOf(ref)` gives a
// member's Name. Four bytes of the name at a time: a radix sort on them (a comparison
// sort mispredicts a branch on about every second comparison of random names), then
// the same again, four bytes further, within each run of entries that agree so far.
// The only memory it takes is one scratch entry per member.
template <class Off, class NameOf>
class NameSort {
 public:
  explicit NameSort(NameOf nameOf) : nameOf_(nameOf) {}

  // Whether two entries, both sorted, hold the same decoded name. Entries with the same
  // name went the same way through the sort, so they carry the same prefix.
  bool sameName(const SortEntry<Off>& a, const Name& aName, const SortEntry<Off>& b, const Name& bName) {
    return a.prefix == b.prefix && decoded(aName, a_) == decoded(bName, b_);
  }

  // `entries` in body order, each prefix the name's first four bytes; `longer`: some
  // name has more than four bytes.
  void sort(std::vector<SortEntry<Off>>& entries, bool longer) {
    if (entries.size() > kSmall) scratch_.resize(entries.size());
    sortRun(entries.data(), entries.data() + entries.size(), 0, longer);
    std::vector<SortEntry<Off>>().swap(scratch_);
  }

 private:
  // Below this many entries a comparison sort is quicker than a radix pass.
  static constexpr std::size_t kSmall = 32;
  // Beyond this depth the runs that are left are sorted by comparison.
  static constexpr std::size_t kMaxRadixDepth = 64;

  bool less(const SortEntry<Off>& a, const SortEntry<Off>& b) {
    const int c = decoded(nameOf_(a.ref), a_).compare(decoded(nameOf_(b.ref), b_));
    return c != 0 ? c < 0 : a.ref < b.ref;
  }

  // Entries [first, last) agree on their names' first `depth` bytes and carry the
  // prefix at `depth`; `longer`: one of the names goes on past depth + 4.
  void sortRun(SortEntry<Off>* first, SortEntry<Off>* last, std::size_t depth, bool longer) {
    const auto lessThan = [this](const SortEntry<Off>& a, const SortEntry<Off>& b) { return less(a, b); };
    if (static_cast<std::size_t>(last - first) <= kSmall || depth >= kMaxRadixDepth) {
      std::sort(first, last, lessThan);
      return;
    }
    radixSort(first, last);
    for (SortEntry<Off>* run = first; run != last;) {
      SortEntry<Off>* runEnd = run + 1;
      while (runEnd != last && runEnd->prefix == run->prefix) ++runEnd;
      if (static_cast<std::size_t>(runEnd - run) <= kSmall && runEnd - run > 1 && longer) {
        std::sort(run, runEnd, lessThan);
      } else if (runEnd - run > 1) {
        if (longer) {
          // The next four bytes of each name in the run.
          bool further = false;
          for (SortEntry<Off>* e = run; e != runEnd; ++e) {
            const std::string_view name = decoded(nameOf_(e->ref), a_);
            e->prefix = prefixAt(name, depth + 4);
            further = further || name.size() > depth + 8;
          }
          sortRun(run, runEnd, depth + 4, further);
        } else if (!sameLengths(run, runEnd)) {
          // Names that end within these bytes and differ only by trailing NULs.
          std::sort(run, runEnd, lessThan);
        }  // else equal names, in body order already: the radix sort keeps that order
      }
      run = runEnd;
    }
  }

  bool sameLengths(const SortEntry<Off>* first, const SortEntry<Off>* last) {
    const std::size_t size = decoded(nameOf_(first->ref), a_).size();
    for (const SortEntry<Off>* e = first + 1; e != last; ++e)
      if (decoded(nameOf_(e->ref), a_).size() != size) return false;
    return true;
  }

  // By prefix, keeping the order of equal prefixes: least significant byte first, one
  // pass per byte that is not the same in every entry.
  void radixSort(SortEntry<Off>* first, SortEntry<Off>* last) {
    const auto size = static_cast<std::size_t>(last - first);
    std::array<std::array<std::size_t, 256>, 4> counts{};
    for (const SortEntry<Off>* e = first; e != last; ++e)
      for (int b = 0; b < 4; ++b) ++counts[b][(e->prefix >> (8 * b)) & 0xFF];
    SortEntry<Off>* from = first;
    SortEntry<Off>* to = scratch_.data();
    for (int b = 0; b < 4; ++b) {
      auto& count = counts[b];
      if (std::find(count.begin(), count.end(), size) != count.end()) continue;  // one value only
      std::size_t sum = 0;
      for (std::size_t& c : count) sum += std::exchange(c, sum);
      for (const SortEntry<Off>* e = from; e != from + size; ++e) to[count[(e->prefix >> (8 * b)) & 0xFF]++] = *e;
      std::swap(from, to);
    }
    if (from != first) std::copy(from, from + size, first);
  }

  NameOf nameOf_;
  std::string a_, b_;  // decoded names that are not plain
  std::vector<SortEntry<Off>> scratch_;
};

// Room for a 16-byte copy past the end, so that short members are copied without a call
// to memcpy.
constexpr std::size_t kCopySlack = 16;

// Every other case: the members sorted by decoded name, the last of equal names kept,
// each written anew. The values come from the scanner's written form while the members
// are few for the body's size. With many members (many small values), the written form
// is let go before anything else is taken and the values are written again from the
// body, so that the rewrite holds about the body's size twice at most, for the written
// form with the member list, or for the list with the output.
template <class Off>
boost::system::result<std::string> rebuild(ScannedObject<Off>& object, std::string_view body,
                                           std::string_view tokenString) {
  const std::size_t count = object.members.size();
  // Members of at least this many written bytes on average keep the written form.
  constexpr std::size_t kBytesPerMemberToKeepWritten = 256;
  const bool fromWritten = count * kBytesPerMemberToKeepWritten <= object.written.size();
  const Off tokenRef = std::numeric_limits<Off>::max();
  const Name tokenName{kTokenName, Name::verbatim};

  // An upper bound of the output's size: the written form, the token member, and what
  // writing the names anew adds. Exact but for the members that lose to a later one of
  // the same name.
  std::size_t bound = object.written.size() + kTokenName.size() + 4 + tokenString.size();
  if (!fromWritten) std::string().swap(object.written);

  std::string scratch;
  std::vector<SortEntry<Off>> entries;
  entries.reserve(count + 1);
  bool longer = false;
  auto add = [&](const Name& name, Off ref) {
    const std::string_view d = decoded(name, scratch);
    if (name.kind != Name::verbatim) {  // `bound` holds the raw name already, so this never goes below zero
      bound -= name.raw().size() + 2;
      bound += jsonStringSize(d);
    }
    longer = longer || d.size() > 4;
    entries.push_back({prefixAt(d, 0), ref});
  };
  if (fromWritten) {
    for (std::size_t i = 0; i < count; ++i)
      add(nameAt(object.written.data() + object.members[i].memberBegin), static_cast<Off>(i));
  } else {
    // The list is let go block by block as it is read.
    while (!object.members.empty()) {
      const Off at = object.members.front().textBegin;
      object.members.pop_front();
      add(nameAt(body.data() + at), at);
    }
  }
  add(tokenName, tokenRef);

  auto nameOf = [&](Off ref) -> Name {
    if (ref == tokenRef) return tokenName;
    return nameAt(fromWritten ? object.written.data() + object.members[ref].memberBegin : body.data() + ref);
  };
  NameSort<Off, decltype(nameOf)> sorter(nameOf);
  sorter.sort(entries, longer);

  std::string modifiedBody(bound + kCopySlack, '\0');
  char* out = modifiedBody.data();
  const char* const limit = out + modifiedBody.size();
  const std::string_view written = object.written;
  // Where the names' bytes end: short pieces are copied 16 bytes at a time where both
  // sides have the room.
  const char* const sourceEnd = fromWritten ? written.data() + written.size() : body.data() + body.size();
  auto copyShort = [&](std::string_view bytes, std::size_t readable) {
    if (bytes.size() <= kCopySlack && readable >= kCopySlack && static_cast<std::size_t>(limit - out) >= kCopySlack)
      std::memcpy(out, bytes.data(), kCopySlack);
    else
      std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  // How many entries ahead the body's bytes are asked for: the sorted order visits the
  // body at random, and a member's first bytes would otherwise be a cache miss each.
  constexpr std::size_t kPrefetchAhead = 16;
  *out++ = '{';
  Name next = nameOf(entries.front().ref);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SortEntry<Off>& e = entries[i];
    const Name name = next;
    if (i + 1 < entries.size()) next = nameOf(entries[i + 1].ref);
    if (!fromWritten && i + kPrefetchAhead < entries.size() && entries[i + kPrefetchAhead].ref != tokenRef)
      __builtin_prefetch(body.data() + entries[i + kPrefetchAhead].ref);
    // Of equal names the last in the body wins: the last entry of each run.
    if (i + 1 < entries.size() && sorter.sameName(e, name, entries[i + 1], next)) continue;
    if (limit == out) return PayloadError::encoding;
    if (out != modifiedBody.data() + 1) *out++ = ',';
    if (name.kind == Name::verbatim) {
      if (static_cast<std::size_t>(limit - out) < name.raw().size() + 3) return PayloadError::encoding;
      *out++ = '"';
      copyShort(name.raw(), static_cast<std::size_t>(sourceEnd - name.raw().data()));
      *out++ = '"';
    } else {
      const std::string_view d = decoded(name, scratch);
      if (static_cast<std::size_t>(limit - out) < jsonStringSize(d) + 1) return PayloadError::encoding;
      out = writeJsonString(out, d);
    }
    *out++ = ':';
    if (e.ref == tokenRef) {
      if (static_cast<std::size_t>(limit - out) < tokenString.size()) return PayloadError::encoding;
      std::memcpy(out, tokenString.data(), tokenString.size());
      out += tokenString.size();
    } else if (fromWritten) {
      const std::size_t valueBegin = object.members[e.ref].memberBegin + name.raw().size() + 3;
      const std::string_view value = written.substr(valueBegin, object.valueEnd(e.ref) - valueBegin);
      if (static_cast<std::size_t>(limit - out) < value.size()) return PayloadError::encoding;
      copyShort(value, written.size() - valueBegin);
    } else {
      const char* p = name.raw().data() + name.raw().size() + 1;
      while (*p != ':') ++p;
      ++p;
      while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
      if (writeCompactValue(p, out, limit) == nullptr) return PayloadError::encoding;
    }
  }
  if (static_cast<std::size_t>(limit - out) < 1) return PayloadError::encoding;
  *out++ = '}';
  modifiedBody.resize(static_cast<std::size_t>(out - modifiedBody.data()));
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
  return rebuild(object, body, tokenString);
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
