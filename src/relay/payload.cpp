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

const char* payloadErrorMessage(PayloadError e) {
  switch (e) {
    case PayloadError::decoding: return "the body is not a JSON object";
    case PayloadError::encoding: return "the rewritten payload could not be written";
  }
  return nullptr;
}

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

// nameAt for a name that is not plain ASCII.
[[gnu::noinline]] Name unusualNameAt(const char* quote) {
  const std::string_view raw(quote + 1, jsonStringContentLength(quote + 1));
  if (jsonStringIsVerbatim(raw)) return {raw, Name::verbatim};
  return {raw, jsonStringNeedsDecoding(raw) ? Name::escaped : Name::plain};
}

// The name whose opening quote is at `quote`, in a text that has passed validation.
// Inline: a rebuild asks for every member's name at least once.
[[gnu::always_inline]] inline Name nameAt(const char* quote) {
  // The usual name: ASCII that needs no escape, found in one pass.
  const auto* from = reinterpret_cast<const unsigned char*>(quote + 1);
  const auto* p = from;
  while (kPlainAscii[*p]) ++p;
  if (*p == '"') [[likely]]
    return {{quote + 1, static_cast<std::size_t>(p - from)}, Name::verbatim};
  return unusualNameAt(quote);
}

// The decoded name: its raw bytes when they are plain, else decoded into `scratch`.
std::string_view decoded(const Name& name, std::string& scratch) {
  if (name.kind != Name::escaped) return name.raw();
  scratch.clear();
  appendDecodedJsonString(scratch, name.raw());
  return scratch;
}

// How many bytes of a name one sort key holds.
constexpr std::size_t kPrefixBytes = 3;

// Bytes depth to depth + 2 of a decoded name, the first highest, zero past its end.
[[gnu::always_inline]] inline std::uint32_t prefixAt(std::string_view name, std::size_t depth) {
  if (name.size() >= depth + kPrefixBytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data()) + depth;
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  std::uint32_t prefix = 0;
  for (std::size_t i = depth; i < depth + kPrefixBytes; ++i)
    prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return prefix;
}

// A member in the sort. `key`: three bytes of its decoded name above, and in the low
// byte the size of the member's `"name":value` when it can be copied as it stands from
// where `ref` points (a plain name, no white space, nothing to escape, at most 255
// bytes), else 0. `ref` names the member to the caller (its place in the body; the
// greatest value for the token, which comes last in body order so that it wins over
// every client member of its name).
template <class Off>
struct SortEntry {
  std::uint32_t key;
  Off ref;

  std::uint32_t prefix() const { return key >> 8; }
  std::size_t copySize() const { return key & 0xFF; }
};

constexpr std::size_t kMaxCopySize = 0xFF;

// Sorts members by their decoded names in ascending unsigned byte order (a name that is
// a prefix of another first), equal names in body order. `nameOf(ref)` gives a
// member's Name. Three bytes of the name at a time: a radix sort on them (a comparison
// sort mispredicts a branch on about every second comparison of random names), then
// the same again, three bytes further, within each run of entries that agree so far.
// The only memory it takes is one scratch entry per member.
template <class Off, class NameOf>
class NameSort {
 public:
  explicit NameSort(NameOf nameOf) : nameOf_(nameOf) {}

  // Whether two neighbours in the sorted order hold the same decoded name. Entries with
  // the same name went the same way through the sort, so they carry the same prefix.
  bool sameName(const SortEntry<Off>& a, const SortEntry<Off>& b) {
    return a.prefix() == b.prefix() && decoded(nameOf_(a.ref), a_) == decoded(nameOf_(b.ref), b_);
  }

  // `entries` in body order, each prefix the name's first bytes; `longer`: some name
  // has more than kPrefixBytes bytes.
  void sort(std::vector<SortEntry<Off>>& entries, bool longer) {
    if (entries.size() > kSmall) scratch_.resize(entries.size());
    sortRun(entries.data(), entries.data() + entries.size(), 0, longer);
    std::vector<SortEntry<Off>>().swap(scratch_);
  }

 private:
  // Below this many entries a comparison sort is quicker than a radix pass.
  static constexpr std::size_t kSmall = 32;
  // From this many entries on, the radix sort takes two passes of 12 bits instead of
  // three of 8: the 4,096 counts are worth it once there are a few entries for each.
  static constexpr std::size_t kWideRadixFrom = 16384;
  // Beyond this depth the runs that are left are sorted by comparison.
  static constexpr std::size_t kMaxRadixDepth = 64;

  bool less(const SortEntry<Off>& a, const SortEntry<Off>& b) {
    const int c = decoded(nameOf_(a.ref), a_).compare(decoded(nameOf_(b.ref), b_));
    return c != 0 ? c < 0 : a.ref < b.ref;
  }

  // Entries [first, last) agree on their names' first `depth` bytes and carry the
  // prefix at `depth`; `longer`: one of the names goes on past depth + kPrefixBytes.
  void sortRun(SortEntry<Off>* first, SortEntry<Off>* last, std::size_t depth, bool longer) {
    const auto lessThan = [this](const SortEntry<Off>& a, const SortEntry<Off>& b) { return less(a, b); };
    if (static_cast<std::size_t>(last - first) <= kSmall || depth >= kMaxRadixDepth) {
      std::sort(first, last, lessThan);
      return;
    }
    radixSort(first, last);
    for (SortEntry<Off>* run = first; run != last;) {
      SortEntry<Off>* runEnd = run + 1;
      while (runEnd != last && runEnd->prefix() == run->prefix()) ++runEnd;
      const auto size = static_cast<std::size_t>(runEnd - run);
      if (size > 1 && longer) {
        if (size <= kSmall) {
          std::sort(run, runEnd, lessThan);
        } else {
          // The next bytes of each name in the run.
          bool further = false;
          for (SortEntry<Off>* e = run; e != runEnd; ++e) {
            const std::string_view name = decoded(nameOf_(e->ref), a_);
            e->key = prefixAt(name, depth + kPrefixBytes) << 8 | (e->key & 0xFF);
            further = further || name.size() > depth + 2 * kPrefixBytes;
          }
          sortRun(run, runEnd, depth + kPrefixBytes, further);
        }
      } else if (size > 1 && !sameLengths(run, runEnd)) {
        // Names that end within these bytes and differ only by trailing NULs.
        std::sort(run, runEnd, lessThan);
      }  // else equal names, in body order already: the radix sort keeps that order
      run = runEnd;
    }
  }

  bool sameLengths(const SortEntry<Off>* first, const SortEntry<Off>* last) {
    const std::size_t size = decoded(nameOf_(first->ref), a_).size();
    for (const SortEntry<Off>* e = first + 1; e != last; ++e)
      if (decoded(nameOf_(e->ref), a_).size() != size) return false;
    return true;
  }

  // By prefix, keeping the order of equal prefixes: least significant digit first, one
  // pass per digit (a byte, or 12 bits for many entries) that is not the same in every
  // entry.
  void radixSort(SortEntry<Off>* first, SortEntry<Off>* last) {
    if (static_cast<std::size_t>(last - first) >= kWideRadixFrom) {
      std::vector<std::size_t> counts(std::size_t{2} << 12);
      radixPasses<12>(first, last, counts.data());
    } else {
      std::array<std::size_t, 3 << 8> counts{};
      radixPasses<8>(first, last, counts.data());
    }
  }

  // The passes of radixSort over digits of kBits bits (which divide the 24 of the
  // prefix); `counts`: 24 / kBits zeroed arrays of 2^kBits counts, one after the other.
  template <int kBits>
  void radixPasses(SortEntry<Off>* first, SortEntry<Off>* last, std::size_t* counts) {
    constexpr int kPasses = 24 / kBits;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    constexpr std::uint32_t kMask = kBuckets - 1;
    const auto size = static_cast<std::size_t>(last - first);
    for (const SortEntry<Off>* e = first; e != last; ++e)
      for (int b = 0; b < kPasses; ++b) ++counts[b * kBuckets + ((e->prefix() >> (kBits * b)) & kMask)];
    SortEntry<Off>* from = first;
    SortEntry<Off>* to = scratch_.data();
    for (int b = 0; b < kPasses; ++b) {
      std::size_t* count = counts + b * kBuckets;
      if (std::find(count, count + kBuckets, size) != count + kBuckets) continue;  // one value only
      std::size_t sum = 0;
      for (std::size_t i = 0; i < kBuckets; ++i) sum += std::exchange(count[i], sum);
      for (const SortEntry<Off>* e = from; e != from + size; ++e)
        to[count[(e->prefix() >> (kBits * b)) & kMask]++] = *e;
      std::swap(from, to);
    }
    if (from != first) std::copy(from, from + size, first);
  }

  NameOf nameOf_;
  std::string a_, b_;  // decoded names that are not plain
  std::vector<SortEntry<Off>> scratch_;
};

// Room for a 16-byte copy past the end, so that short pieces are copied 16 bytes at a
// time.
constexpr std::size_t kCopySlack = 16;

// Every other case: the members sorted by decoded name, the last of equal names kept,
// each written anew. The values come from the scanner's written form while the members
// are few for the body's size. With many members (many small values), the written form
// is let go once the sort keys are made, and the members are copied, or written again,
// from the body; so the rewrite holds about twice the body's size at most: the written
// form with the sort keys, or the keys with the output.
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

  std::string scratch;
  std::vector<SortEntry<Off>> entries;
  bool longer = false;
  // `copySize`: the size of the member's `"name":value` where it stands as the output
  // has it (see SortEntry), or 0.
  auto add = [&](const Name& name, Off ref, std::size_t copySize) __attribute__((always_inline)) {
    const std::string_view d = decoded(name, scratch);
    if (name.kind != Name::verbatim) {  // `bound` holds the raw name already, so this never goes below zero
      bound -= name.raw().size() + 2;
      bound += jsonStringSize(d);
    }
    longer = longer || d.size() > kPrefixBytes;
    if (name.kind != Name::verbatim || copySize > kMaxCopySize) copySize = 0;
    entries.push_back({prefixAt(d, 0) << 8 | static_cast<std::uint32_t>(copySize), ref});
  };
  const char* written = object.written.data();
  if (!fromWritten) {
    std::string().swap(object.written);
    written = nullptr;
  }
  entries.reserve(count + 1);
  if (fromWritten) {
    for (std::size_t i = 0; i < count; ++i) {
      const char* member = written + object.members[i].memberBegin;
      add(nameAt(member), static_cast<Off>(i), object.valueEnd(i) - object.members[i].memberBegin);
    }
  } else {
    // The member list is let go block by block as it is read. A member (but the last)
    // whose text is as long as its written form, without an escape that the written
    // form added, held no white space either: it is copied from the body as it stands.
    while (!object.members.empty()) {
      const ScannedMember<Off> m = object.members.front();
      object.members.pop_front();
      std::size_t copySize = 0;
      if (!object.members.empty()) {
        const ScannedMember<Off>& next = object.members.front();
        const std::size_t size = next.textBegin() - m.textBegin() - 1;
        if (size == next.memberBegin - m.memberBegin - 1 && !m.escaped()) copySize = size;
      }
      add(nameAt(body.data() + m.textBegin()), m.textBegin(), copySize);
    }
  }
  add(tokenName, tokenRef, 0);

  auto nameOf = [&](Off ref) -> Name {
    if (ref == tokenRef) return tokenName;
    return nameAt(fromWritten ? written + object.members[ref].memberBegin : body.data() + ref);
  };
  NameSort<Off, decltype(nameOf)> sorter(nameOf);
  sorter.sort(entries, longer);

  std::string modifiedBody(bound + kCopySlack, '\0');
  char* out = modifiedBody.data();
  const char* const limit = out + modifiedBody.size();
  // Copies `size` bytes from `from`, which may be read up to `readableEnd`; in 16-byte
  // pieces where both sides have the room.
  auto copy = [&](const char* from, std::size_t size, const char* readableEnd) {
    const std::size_t whole = (size + kCopySlack - 1) & ~(kCopySlack - 1);
    if (static_cast<std::size_t>(readableEnd - from) >= whole &&
        static_cast<std::size_t>(limit - out) >= whole) {
      for (std::size_t i = 0; i < size; i += kCopySlack) std::memcpy(out + i, from + i, kCopySlack);
    } else {
      std::memcpy(out, from, size);
    }
    out += size;
  };
  const char* const sourceEnd = fromWritten ? written + object.written.size() : body.data() + body.size();
  // How many entries ahead the source's bytes are asked for: the sorted order visits it
  // at random, and a member's first bytes would otherwise be a cache miss each.
  constexpr std::size_t kPrefetchAhead = 16;
  *out++ = '{';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SortEntry<Off>& e = entries[i];
    if (i + kPrefetchAhead < entries.size() && entries[i + kPrefetchAhead].ref != tokenRef)
      __builtin_prefetch(fromWritten ? written + object.members[entries[i + kPrefetchAhead].ref].memberBegin
                                     : body.data() + entries[i + kPrefetchAhead].ref);
    // Of equal names the last in the body wins: the last entry of each run.
    if (i + 1 < entries.size() && sorter.sameName(e, entries[i + 1])) continue;
    if (limit == out) return PayloadError::encoding;
    if (out != modifiedBody.data() + 1) *out++ = ',';
    if (e.copySize() != 0) {
      const char* from = fromWritten ? written + object.members[e.ref].memberBegin : body.data() + e.ref;
      if (static_cast<std::size_t>(limit - out) < e.copySize()) return PayloadError::encoding;
      copy(from, e.copySize(), sourceEnd);
      continue;
    }
    const Name name = nameOf(e.ref);
    if (name.kind == Name::verbatim) {
      if (static_cast<std::size_t>(limit - out) < name.raw().size() + 3) return PayloadError::encoding;
      *out++ = '"';
      // (The token's name stands in neither source.)
      const char* readableEnd = e.ref == tokenRef ? name.raw().data() + name.raw().size() : sourceEnd;
      copy(name.raw().data(), name.raw().size(), readableEnd);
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
      const std::size_t valueSize = object.valueEnd(e.ref) - valueBegin;
      if (static_cast<std::size_t>(limit - out) < valueSize) return PayloadError::encoding;
      copy(written + valueBegin, valueSize, sourceEnd);
    } else {
      const char* p = name.raw().data() + name.raw().size() + 1;
      while (*p != ':') ++p;
      ++p;
      while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
      if (writeCompactValue(p, out, limit) == nullptr) return PayloadError::encoding;
    }
  }
  if (limit == out) return PayloadError::encoding;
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
  static const EnumErrorCategory<PayloadError> category("payload", payloadErrorMessage,
                                                        "unknown payload error");
  return category;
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
