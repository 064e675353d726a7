#include "client/hpack.h"

#include "client/hpack_huffman.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <initializer_list>

namespace orvane::hpack {
namespace {

// ---------------------------------------------------------------------------------------
// Static table (RFC 7541 Appendix A)

struct StaticField {
  std::string_view name;
  std::string_view value;
};

constexpr std::size_t kStaticCount = 61;

// Index i + 1 on the wire.
constexpr std::array<StaticField, kStaticCount> kStaticTable = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

// Wire indices of the static names the encoder treats specially.
constexpr std::uint32_t kPathIndex = 4;
constexpr std::uint32_t kAuthorizationIndex = 23;
constexpr std::uint32_t kCookieIndex = 32;

constexpr std::size_t kLongestStaticName = 27;  // access-control-allow-origin

// The first and last four bytes of a name of 3 bytes or more, overlapping when it is shorter
// than 8: names of one length that differ there need no further comparison.
constexpr std::uint64_t nameKey(const char* p, std::size_t n) {
  auto byte = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
  const char* last = n < 4 ? p : p + n - 4;
  std::uint64_t head = byte(p[0]) | byte(p[1]) << 8 | byte(p[2]) << 16 | (n < 4 ? 0 : byte(p[3]) << 24);
  std::uint64_t tail =
      n < 4 ? head : byte(last[0]) | byte(last[1]) << 8 | byte(last[2]) << 16 | byte(last[3]) << 24;
  return head | tail << 32;
}

// Whether a[0, n) and b[0, n) are equal, for the short names and values of header fields:
// word loads where a call to memcmp would cost more than the comparison.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  auto load64 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto load32 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// The static names grouped by length, each by the wire index of its first entry, with its
// key and the number of entries of that name, so that a lookup compares a name with the two
// to six static names of its length, a word each.
struct StaticNames {
  std::array<std::uint8_t, kLongestStaticName + 2> start{};  // names of length n: [start[n], start[n + 1])
  std::array<std::uint8_t, kStaticCount> index{};
  std::array<std::uint64_t, kStaticCount> key{};
  std::array<std::uint8_t, kStaticCount + 1> entries{};  // by wire index of the first entry
};

constexpr StaticNames makeStaticNames() {
  StaticNames t;
  std::size_t n = 0;
  for (std::size_t length = 0; length <= kLongestStaticName; ++length) {
    t.start[length] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < kStaticCount; ++i) {
      std::string_view name = kStaticTable[i].name;
      if (name.size() != length || (i > 0 && kStaticTable[i - 1].name == name)) continue;
      for (std::size_t j = t.start[length]; j < n; ++j) {
        if (t.key[j] == nameKey(name.data(), length)) throw "two static names of one length share a key";
      }
      t.index[n] = static_cast<std::uint8_t>(i + 1);
      t.key[n++] = nameKey(name.data(), length);
      for (std::size_t j = i; j < kStaticCount && kStaticTable[j].name == name; ++j) ++t.entries[i + 1];
    }
  }
  t.start[kLongestStaticName + 1] = static_cast<std::uint8_t>(n);
  return t;
}

constexpr StaticNames kStaticNames = makeStaticNames();

// The wire index of the first static entry named `name`, or 0.
std::uint32_t staticNameIndex(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 3 || n > kLongestStaticName) return 0;
  const std::uint64_t key = nameKey(name.data(), n);
  for (std::size_t i = kStaticNames.start[n]; i < kStaticNames.start[n + 1]; ++i) {
    if (kStaticNames.key[i] != key) continue;
    std::uint32_t index = kStaticNames.index[i];
    // The key covers names of up to 8 bytes; past that the middle is compared as well.
    if (n <= 8 || sameBytes(kStaticTable[index - 1].name.data() + 4, name.data() + 4, n - 8)) return index;
    return 0;
  }
  return 0;
}

// What nghttp2 keeps out of the dynamic table, by static name: values that differ from one
// request to the next (a path, a length, a validator) would only push useful entries out.
constexpr std::array<bool, kStaticCount + 1> makeUnindexedNames() {
  std::array<bool, kStaticCount + 1> t{};
  for (std::uint32_t index : {4, 21, 28, 34, 40, 41, 46, 55}) t[index] = true;
  return t;
}
constexpr std::array<bool, kStaticCount + 1> kUnindexedName = makeUnindexedNames();
static_assert(kStaticTable[kPathIndex - 1].name == ":path" && kStaticTable[21 - 1].name == "age" &&
              kStaticTable[28 - 1].name == "content-length" && kStaticTable[34 - 1].name == "etag" &&
              kStaticTable[40 - 1].name == "if-modified-since" &&
              kStaticTable[41 - 1].name == "if-none-match" && kStaticTable[46 - 1].name == "location" &&
              kStaticTable[55 - 1].name == "set-cookie" &&
              kStaticTable[kAuthorizationIndex - 1].name == "authorization" &&
              kStaticTable[kCookieIndex - 1].name == "cookie");

// ---------------------------------------------------------------------------------------
// Primitives (RFC 7541 5.1, 5.2)

// An integer after an N-bit prefix, starting at *p (whose first 8 - N bits are the
// representation's pattern). False when truncated or larger than 32 bits; more than five
// continuation bytes cannot fit 32 bits and are refused as well, leading zeros or not.
bool readInteger(const unsigned char*& p, const unsigned char* end, unsigned prefixBits,
                 std::uint32_t& value) {
  const std::uint32_t mask = (1u << prefixBits) - 1;
  std::uint64_t v = *p++ & mask;
  if (v < mask) {
    value = static_cast<std::uint32_t>(v);
    return true;
  }
  for (unsigned shift = 0; shift <= 28; shift += 7) {
    if (p == end) return false;
    unsigned char b = *p++;
    v += std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) {
      if (v > 0xffffffffu) return false;
      value = static_cast<std::uint32_t>(v);
      return true;
    }
  }
  return false;
}

// A string literal at *p: the view points into the block, or into `buffer` when Huffman-coded.
bool readString(const unsigned char*& p, const unsigned char* end, std::string& buffer,
                std::string_view& out) {
  if (p == end) return false;
  bool huffman = (*p & 0x80) != 0;
  std::uint32_t length;
  if (!readInteger(p, end, 7, length) || length > static_cast<std::size_t>(end - p)) return false;
  std::string_view raw(reinterpret_cast<const char*>(p), length);
  p += length;
  if (!huffman) {
    out = raw;
    return true;
  }
  std::size_t room = std::size_t{length} * 8 / 5 + 1;
  if (buffer.size() < room) buffer.resize(std::max(room, 2 * buffer.size()));
  std::ptrdiff_t n = huffmanDecode(raw, buffer.data());
  if (n < 0) return false;
  out = std::string_view(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

void appendLongInteger(std::string& out, unsigned char pattern, std::uint32_t mask, std::uint32_t value) {
  char bytes[6];
  std::size_t n = 0;
  bytes[n++] = static_cast<char>(pattern | mask);
  value -= mask;
  while (value >= 0x80) {
    bytes[n++] = static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  bytes[n++] = static_cast<char>(value);
  out.append(bytes, n);
}

// An integer after an N-bit prefix, the first byte's other bits being `pattern`.
inline void appendInteger(std::string& out, unsigned char pattern, unsigned prefixBits, std::uint32_t value) {
  const std::uint32_t mask = (1u << prefixBits) - 1;
  if (value < mask) {
    out.push_back(static_cast<char>(pattern | value));
  } else {
    appendLongInteger(out, pattern, mask, value);
  }
}

// Raw, H bit clear: the CPU a Huffman coder costs is worth more here than the bytes it saves.
void appendString(std::string& out, std::string_view s) {
  appendInteger(out, 0x00, 7, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

constexpr std::uint32_t kEntryOverhead = 32;  // RFC 7541 4.1

}  // namespace

// ---------------------------------------------------------------------------------------
// DynamicTable

void DynamicTable::setMaxSize(std::uint32_t maxSize) {
  maxSize_ = maxSize;
  evictTo(maxSize);
}

void DynamicTable::evictTo(std::size_t limit) {
  while (size_ > limit) {
    const Entry& oldest = entry(count_ - 1);
    std::size_t length = std::size_t{oldest.nameLength} + oldest.valueLength;
    size_ -= kEntryOverhead + length;
    start_ += length;
    --count_;
  }
  if (count_ == 0) start_ = end_ = 0;
}

void DynamicTable::insert(std::string_view name, std::string_view value) {
  // Evicting and compacting may overwrite what an evicted entry held, and growing moves it.
  auto inBytes = [this](std::string_view s) {
    std::less<const char*> before;
    return !s.empty() && !bytes_.empty() && !before(s.data(), bytes_.data()) &&
           before(s.data(), bytes_.data() + bytes_.size());
  };
  if (inBytes(name) || inBytes(value)) {
    aliasCopy_.assign(name).append(value);
    name = std::string_view(aliasCopy_).substr(0, name.size());
    value = std::string_view(aliasCopy_).substr(name.size());
  }
  std::size_t length = name.size() + value.size();
  if (kEntryOverhead + length > maxSize_) {
    evictTo(0);
    return;
  }
  evictTo(maxSize_ - kEntryOverhead - length);
  if (end_ + length > bytes_.size()) makeRoom(length);
  if (count_ == entries_.size()) growRing();
  newest_ = (newest_ + 1) & (entries_.size() - 1);
  entries_[newest_] =
      Entry{end_, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size())};
  ++count_;
  if (!name.empty()) std::memcpy(bytes_.data() + end_, name.data(), name.size());
  if (!value.empty()) std::memcpy(bytes_.data() + end_ + name.size(), value.data(), value.size());
  end_ += length;
  size_ += kEntryOverhead + length;
}

void DynamicTable::makeRoom(std::size_t length) {
  // Moves the live bytes to the front, then keeps at least as much room free as is live, so
  // that the next move is as many inserted bytes away as it copies.
  std::size_t live = end_ - start_;
  if (start_ > 0) {
    std::memmove(bytes_.data(), bytes_.data() + start_, live);
    for (std::size_t i = 0; i < count_; ++i) {
      entries_[(newest_ - i) & (entries_.size() - 1)].offset -= start_;
    }
    start_ = 0;
    end_ = live;
  }
  std::size_t wanted = 2 * (live + length);
  if (bytes_.size() < wanted) bytes_.resize(std::max(wanted, 2 * bytes_.size()));
}

void DynamicTable::growRing() {
  std::vector<Entry> grown(std::max<std::size_t>(16, 2 * entries_.size()));
  for (std::size_t i = 0; i < count_; ++i) grown[count_ - 1 - i] = entry(i);
  entries_.swap(grown);
  newest_ = count_ == 0 ? entries_.size() - 1 : count_ - 1;
}

// ---------------------------------------------------------------------------------------
// Decoder

Decoder::Decoder(std::uint32_t maxTableSize) : table_(maxTableSize), maxTableSize_(maxTableSize) {}

bool Decoder::decode(std::string_view block, FieldHandler& handler) {
  if (failed_) return false;
  failed_ = !decodeBlock(block, handler);
  return !failed_;
}

bool Decoder::decodeBlock(std::string_view block, FieldHandler& handler) {
  auto p = reinterpret_cast<const unsigned char*>(block.data());
  const unsigned char* end = p + block.size();
  bool fieldSeen = false;
  std::uint32_t index;
  std::string_view name;
  std::string_view value;
  // The name of entry `index` (RFC 7541 2.3.3): static first, then dynamic, newest first.
  auto nameAt = [this](std::uint32_t index, std::string_view& name) {
    if (index == 0) return false;
    if (index <= kStaticCount) {
      name = kStaticTable[index - 1].name;
    } else if (index - kStaticCount <= table_.count()) {
      name = table_.name(index - kStaticCount - 1);
    } else {
      return false;
    }
    return true;
  };
  while (p < end) {
    unsigned char first = *p;
    if (first & 0x80) {
      // 6.1 Indexed Header Field: 1 | index (7+)
      if (!readInteger(p, end, 7, index) || index == 0) return false;
      if (index <= kStaticCount) {
        handler.onField(kStaticTable[index - 1].name, kStaticTable[index - 1].value);
      } else if (index - kStaticCount <= table_.count()) {
        handler.onField(table_.name(index - kStaticCount - 1), table_.value(index - kStaticCount - 1));
      } else {
        return false;
      }
      fieldSeen = true;
    } else if ((first & 0xe0) == 0x20) {
      // 6.3 Dynamic Table Size Update: 001 | max size (5+), only before the first field of a
      // block (4.2), and never above the size we announced.
      if (fieldSeen || !readInteger(p, end, 5, index) || index > maxTableSize_) return false;
      table_.setMaxSize(index);
    } else {
      // 6.2.1 With Incremental Indexing: 01 | index (6+); 6.2.2 Without Indexing: 0000 | index
      // (4+); 6.2.3 Never Indexed: 0001 | index (4+). Index 0: the name follows as a literal.
      bool indexing = (first & 0x40) != 0;
      if (!readInteger(p, end, indexing ? 6 : 4, index)) return false;
      if (index == 0) {
        if (!readString(p, end, nameBuffer_, name)) return false;
      } else if (!nameAt(index, name)) {
        return false;
      }
      if (!readString(p, end, valueBuffer_, value)) return false;
      // The field goes out before the insertion, which may evict the entry `name` points into.
      handler.onField(name, value);
      if (indexing) table_.insert(name, value);
      fieldSeen = true;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Encoder

namespace {
constexpr std::uint32_t kEncoderTableSize = 4096;
}  // namespace

Encoder::Encoder() : table_(kEncoderTableSize) {}

void Encoder::setPeerMaxTableSize(std::uint32_t size) {
  size = std::min(size, kEncoderTableSize);
  if (!sizeChanged_) {
    if (size == table_.maxSize()) return;
    sizeChanged_ = true;
    smallestSize_ = size;
  }
  smallestSize_ = std::min(smallestSize_, size);
  finalSize_ = size;
}

void Encoder::begin(std::string& out) {
  if (!sizeChanged_) return;
  // RFC 7541 4.2: the smallest size set since the last block, then the last one if larger.
  if (smallestSize_ < finalSize_) {
    appendInteger(out, 0x20, 5, smallestSize_);
    table_.setMaxSize(smallestSize_);
  }
  appendInteger(out, 0x20, 5, finalSize_);
  table_.setMaxSize(finalSize_);
  sizeChanged_ = false;
}

void Encoder::field(std::string& out, std::string_view name, std::string_view value) {
  const std::uint32_t staticIndex = staticNameIndex(name);
  // RFC 7541 7.1.3: credentials, and cookies short enough to guess, are never indexed, not even
  // by an intermediary that re-encodes them.
  const bool neverIndexed =
      staticIndex == kAuthorizationIndex || (staticIndex == kCookieIndex && value.size() < 20);
  if (!neverIndexed) {
    // A static entry with this name and value (the entries of one name are adjacent).
    for (std::uint32_t i = staticIndex; i < staticIndex + kStaticNames.entries[staticIndex]; ++i) {
      std::string_view entryValue = kStaticTable[i - 1].value;
      if (entryValue.size() == value.size() && sameBytes(entryValue.data(), value.data(), value.size())) {
        appendInteger(out, 0x80, 7, i);  // 6.1
        return;
      }
    }
  }
  // The dynamic table, newest first: an entry with this name and value, else one with this name
  // (wanted only for a name the static table lacks). Fields this encoder never indexes have a
  // static name and are never in the table.
  const bool indexable = !neverIndexed && !kUnindexedName[staticIndex];
  std::uint32_t dynamicNameIndex = 0;
  for (std::size_t i = 0; indexable && i < table_.count(); ++i) {
    std::string_view entryName = table_.name(i);
    if (entryName.size() != name.size() || !sameBytes(entryName.data(), name.data(), name.size())) continue;
    auto wireIndex = static_cast<std::uint32_t>(kStaticCount + 1 + i);
    std::string_view entryValue = table_.value(i);
    if (entryValue.size() == value.size() && sameBytes(entryValue.data(), value.data(), value.size())) {
      appendInteger(out, 0x80, 7, wireIndex);  // 6.1
      return;
    }
    if (dynamicNameIndex == 0) dynamicNameIndex = wireIndex;
  }
  const std::uint32_t nameIndex = staticIndex != 0 ? staticIndex : dynamicNameIndex;

  // Like nghttp2, an entry bigger than 3/4 of the table is not indexed: it would evict most of it.
  const std::size_t entrySize = kEntryOverhead + name.size() + value.size();
  const bool indexing = indexable && entrySize <= std::size_t{table_.maxSize()} * 3 / 4;
  if (indexing) {
    appendInteger(out, 0x40, 6, nameIndex);  // 6.2.1
  } else {
    appendInteger(out, neverIndexed ? 0x10 : 0x00, 4, nameIndex);  // 6.2.3, 6.2.2
  }
  if (nameIndex == 0) appendString(out, name);
  appendString(out, value);
  if (indexing) table_.insert(name, value);
}

}  // namespace orvane::hpack
