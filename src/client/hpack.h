// HPACK (RFC 7541), the header compression of HTTP/2, for the client side: a Decoder for the
// header blocks the server sends and an Encoder for the ones we send. Both are pure: bytes in,
// bytes or fields out, no I/O.
//
// The decoder takes whatever the peer sends and is strict about it; the field names and values
// it hands out are not checked for HTTP validity (RFC 9113 8.2.1), which is the session's job.
// The encoder indexes as nghttp2 does and never Huffman-codes: its strings go out raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::hpack {

// Receives the fields of one decoded header block, in order. The views are valid only during the call.
class FieldHandler {
 public:
  virtual ~FieldHandler() = default;
  virtual void onField(std::string_view name, std::string_view value) = 0;
};

// The dynamic table (RFC 7541 2.3.2, 4): newest entry first, sized as the RFC counts it. The
// names and values lie one after another in one buffer, oldest first; evicting moves only the
// start of that run, and the buffer is compacted or grown only when an insertion reaches its
// end, so a warm table takes entries without allocating. Shared by the decoder and the encoder,
// which must evict exactly alike.
class DynamicTable {
 public:
  explicit DynamicTable(std::uint32_t maxSize) : maxSize_(maxSize) {}

  std::size_t count() const { return count_; }
  std::uint32_t maxSize() const { return maxSize_; }
  // Entry `i`, 0 being the newest. The views hold until the next insertion or resize.
  std::string_view name(std::size_t i) const {
    const Entry& e = entry(i);
    return {bytes_.data() + e.offset, e.nameLength};
  }
  std::string_view value(std::size_t i) const {
    const Entry& e = entry(i);
    return {bytes_.data() + e.offset + e.nameLength, e.valueLength};
  }

  // RFC 7541 4.3: a new maximum evicts the oldest entries until the table fits.
  void setMaxSize(std::uint32_t maxSize);
  // RFC 7541 4.4: evicts until the entry fits, then adds it; an entry larger than the whole
  // table empties it and is not added. `name` and `value` may point into this table.
  void insert(std::string_view name, std::string_view value);

 private:
  struct Entry {
    std::size_t offset;  // of the name in bytes_; the value follows it
    std::uint32_t nameLength;
    std::uint32_t valueLength;
  };

  const Entry& entry(std::size_t i) const { return entries_[(newest_ - i) & (entries_.size() - 1)]; }
  void evictTo(std::size_t limit);
  void makeRoom(std::size_t length);
  void growRing();

  std::vector<Entry> entries_;  // a ring whose size is a power of two
  std::size_t newest_ = 0;      // slot of entry 0
  std::size_t count_ = 0;
  std::vector<char> bytes_;  // the entries' names and values, oldest first, in [start_, end_)
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t size_ = 0;  // RFC 7541 4.1: each entry counts 32 + name + value
  std::uint32_t maxSize_;
  std::string aliasCopy_;  // an inserted name or value that lay in bytes_
};

class Decoder {
 public:
  // maxTableSize: the SETTINGS_HEADER_TABLE_SIZE we announce (we announce none: 4096).
  explicit Decoder(std::uint32_t maxTableSize = 4096);
  // Decodes one whole header block (the fragments of HEADERS and its CONTINUATION frames, joined).
  // Every field goes to `handler` in order. False on any decoding error (the caller then ends the
  // connection with COMPRESSION_ERROR); the decoder is then unusable. A block must always be decoded
  // whole, even when the caller discards its fields, so that the dynamic table stays in step.
  bool decode(std::string_view block, FieldHandler& handler);

 private:
  bool decodeBlock(std::string_view block, FieldHandler& handler);

  DynamicTable table_;
  std::uint32_t maxTableSize_;
  bool failed_ = false;
  // Huffman-decoded names and values; they only grow, so a warm decoder does not allocate.
  std::string nameBuffer_;
  std::string valueBuffer_;
};

class Encoder {
 public:
  Encoder();  // dynamic table size 4096 (the peer's default SETTINGS_HEADER_TABLE_SIZE)
  // The peer's SETTINGS_HEADER_TABLE_SIZE changed. The encoder uses min(size, 4096) and, if its table size
  // changes, signals the change (RFC 7541 4.2, 6.3: the smallest size since the last block, then the final
  // one) at the start of the next block.
  void setPeerMaxTableSize(std::uint32_t size);
  // Appends one header block to `out`: call begin() once, then field() per field, in order.
  void begin(std::string& out);
  // `name` is already lower case and valid (the caller checks it); `value` has no CR, LF or NUL.
  void field(std::string& out, std::string_view name, std::string_view value);

 private:
  DynamicTable table_;
  bool sizeChanged_ = false;        // a size update is due at the start of the next block
  std::uint32_t smallestSize_ = 0;  // the smallest size set since the last block
  std::uint32_t finalSize_ = 0;     // the last size set
};

}  // namespace orvane::hpack
