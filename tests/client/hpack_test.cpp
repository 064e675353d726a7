// The HPACK codec as data: the examples of RFC 7541 Appendix C, malformed blocks, the wire
// form of the encoder's choices, and both directions against nghttp2's HPACK over long runs of
// random requests and table size changes.
#include "client/hpack.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hex.h"

namespace orvane::hpack {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

using test::hex;

// One "name: value" line per field, order and duplicates kept, so that comparing two such strings
// compares the whole lists and a failing test shows them readably.
std::string printable(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += name + ": " + value + "\n";
  return out;
}

// The callback receives string views, so each field is copied into strings of its own; the
// collected list then depends on neither the block nor the decoder's buffers.
class Collector : public FieldHandler {
 public:
  Fields fields;
  void onField(std::string_view name, std::string_view value) override {
    fields.emplace_back(std::string(name), std::string(value));
  }
};

// Decodes `block`; nullopt-like: `ok` false when the decoder refuses it.
struct Decoded {
  bool ok;
  Fields fields;
};

// The decoder is taken by reference because its dynamic table and any failed state carry over to
// the next call. Fields handed over before a refusal stay in the result, so check `ok` before
// reading them.
Decoded decode(Decoder& decoder, std::string_view block) {
  Collector c;
  bool ok = decoder.decode(block, c);
  return {ok, std::move(c.fields)};
}

// The dynamic table of `decoder`, newest first, as indexed references 62, 63, ... read it on a
// copy: an indexed field leaves the table as it is, and the first index past the end fails.
Fields dynamicTable(const Decoder& decoder) {
  Decoder probe = decoder;
  Fields entries;
  // Index 62 follows the 61 static entries. The loop stops before 127 because the index has 7 bits
  // in the first byte: 0x80 | 62 is be and 0x80 | 126 is fe, but 127 would fill the prefix and
  // need a continuation byte.
  for (unsigned index = 62; index < 127; ++index) {
    Decoded d = decode(probe, std::string(1, static_cast<char>(0x80 | index)));
    // This refusal makes the probe unusable, which is why the probing is done on a copy and the
    // caller's decoder can go on to the next block.
    if (!d.ok) return entries;
    entries.push_back(d.fields.at(0));
  }
  ADD_FAILURE() << "dynamicTable probes at most 65 entries";
  return entries;
}

// ---------------------------------------------------------------------------------------
// RFC 7541 Appendix C

TEST(HpackDecoder, DecodesSingleRepresentations) {
  // C.2: one block each on a new decoder, and the table it leaves.
  struct Case {
    const char* name;
    const char* block;
    Fields fields;
    // The dynamic table after the block, newest entry first; empty where the representation adds
    // nothing.
    Fields table;
  };
  // The first byte selects the form: 40 is a literal that enters the table, with a new name; 04 is
  // one that does not, its name taken from static index 4; 10 is never indexed, with a new name;
  // 82 is static entry 2 itself.
  const Case cases[] = {
      {"C.2.1 literal with indexing",
       "400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
       {{"custom-key", "custom-header"}},
       {{"custom-key", "custom-header"}}},
      {"C.2.2 literal without indexing",
       "040c 2f73 616d 706c 652f 7061 7468",
       {{":path", "/sample/path"}},
       {}},
      {"C.2.3 literal never indexed",
       "1008 7061 7373 776f 7264 0673 6563 7265 74",
       {{"password", "secret"}},
       {}},
      {"C.2.4 indexed", "82", {{":method", "GET"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder;
    Decoded d = decode(decoder, hex(c.block));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(printable(d.fields), printable(c.fields));
    EXPECT_EQ(printable(dynamicTable(decoder)), printable(c.table));
  }
}

const Fields kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
const Fields kResponse1 = {{":status", "302"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse2 = {{":status", "307"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse3 = {{":status", "200"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                           {"location", "https://www.example.com"},
                           {"content-encoding", "gzip"},
                           {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

// Decoder and encoder live for all the blocks of a case, so a wrong table after one block also
// shows in the references of the next. The table is compared after each block to catch the error
// where it arises.
TEST(HpackDecoder, DecodesRfcExampleSequences) {
  // C.3 to C.6: three blocks on one decoder; each later block refers to the entries the earlier
  // ones added, and the responses (table size 256) evict.
  struct Step {
    const char* block;
    const Fields* fields;
    Fields table;
  };
  struct Case {
    const char* name;
    std::uint32_t tableSize;
    // Set only for C.3: our encoder writes strings without Huffman coding, and it leaves
    // `location` and `set-cookie` out of the table, which the response examples index.
    bool encoderAgrees;  // our encoder writes these very bytes
    std::vector<Step> steps;
  };
  const Fields requestTable1 = {{":authority", "www.example.com"}};
  // Newest first, so an entry's index grows as others are added: `:authority` is be (62) in the
  // second block, and bf (63) in the third, after `cache-control` has gone in ahead of it.
  const Fields requestTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
  const Fields requestTable3 = {
      {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};
  // These count 63 + 65 + 52 + 42 = 222 of the 256 bytes, each entry being 32 plus the lengths of
  // its name and value.
  const Fields responseTable1 = {{"location", "https://www.example.com"},
                                 {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                                 {"cache-control", "private"},
                                 {":status", "302"}};
  // The new `:status` counts 42, and 222 + 42 = 264 is over 256, so the oldest entry, `:status:
  // 302`, is evicted. The block's c1, c0 and bf are then indexes 65, 64 and 63, counted after the
  // insertion.
  const Fields responseTable2 = {{":status", "307"},
                                 {"location", "https://www.example.com"},
                                 {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                                 {"cache-control", "private"}};
  // The new date (65) evicts `cache-control`, leaving 235; `content-encoding` (52) evicts the old
  // date, leaving 222; `set-cookie` (98) evicts both `location` and `:status: 307`. What remains
  // is 98 + 52 + 65 = 215.
  const Fields responseTable3 = {{"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
                                 {"content-encoding", "gzip"},
                                 {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}};
  const Case cases[] = {
      {"C.3 requests without Huffman coding",
       4096,
       true,
       {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", &kRequest1, requestTable1},
        {"8286 84be 5808 6e6f 2d63 6163 6865", &kRequest2, requestTable2},
        {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", &kRequest3,
         requestTable3}}},
      {"C.4 requests with Huffman coding",
       4096,
       false,
       {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", &kRequest1, requestTable1},
        {"8286 84be 5886 a8eb 1064 9cbf", &kRequest2, requestTable2},
        {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", &kRequest3, requestTable3}}},
      {"C.5 responses without Huffman coding",
       256,
       false,
       {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 "
         "3a32 "
         "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
         &kResponse1, responseTable1},
        {"4803 3330 37c1 c0bf", &kResponse2, responseTable2},
        {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a "
         "6970 "
         "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 "
         "2d61 "
         "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
         &kResponse3, responseTable3}}},
      {"C.6 responses with Huffman coding",
       256,
       false,
       {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d "
         "29ad "
         "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
         &kResponse1, responseTable1},
        {"4883 640e ffc1 c0bf", &kResponse2, responseTable2},
        {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d "
         "d7f2 "
         "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
         &kResponse3, responseTable3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder(c.tableSize);
    Encoder encoder;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("block " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      Decoded d = decode(decoder, hex(step.block));
      // Stops the test at the first refusal, since a decoder that has refused a block accepts
      // nothing afterwards and the later steps would only repeat the failure.
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(printable(d.fields), printable(*step.fields));
      EXPECT_EQ(printable(dynamicTable(decoder)), printable(step.table));
      if (c.encoderAgrees) {
        std::string out;
        encoder.begin(out);
        // The encoder has to be given each block in turn, because the references it writes in the
        // second and third depend on what the earlier ones put in its own table.
        for (const auto& [name, value] : *step.fields) encoder.field(out, name, value);
        EXPECT_EQ(out, hex(step.block));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Decoder edge cases and errors

TEST(HpackDecoder, DecodesEdgeCases) {
  struct Case {
    const char* name;
    std::string block;
    Fields fields;
  };
  // A string length has a 7-bit prefix. 126 fits in it; 127 fills it, so a continuation byte must
  // follow even though it adds 0; 128 is 7f 01, that is 127 + 1.
  const std::string x127(127, 'x');
  const std::string x128(128, 'x');
  // In the Huffman cases 'a' is the five bits 00011, so 1f is one 'a' and three padding ones,
  // while "abd" takes 5 + 6 + 6 = 17 bits and leaves 7 to pad. The size update 3fe1 1f reads 31 +
  // 97 + 31 * 128 = 4096, the largest size accepted here, and 1f08 is name index 15 + 8 = 23.
  const Case cases[] = {
      {"empty block", "", {}},
      {"empty Huffman string", hex("0480"), {{":path", ""}}},
      {"Huffman padding of 7 bits", hex("0483 1c72 7f"), {{":path", "abd"}}},
      {"Huffman padding of 3 bits", hex("0481 1f"), {{":path", "a"}}},
      {"Huffman without padding", hex("0485 0000 0000 00"), {{":path", "00000000"}}},
      {"string of 126 bytes: length in the prefix",
       hex("0001 617e") + std::string(126, 'x'),
       {{"a", std::string(126, 'x')}}},
      {"string of 127 bytes: the prefix full, a zero continuation",
       hex("0001 617f 00") + x127,
       {{"a", x127}}},
      {"string of 128 bytes", hex("0001 617f 01") + x128, {{"a", x128}}},
      {"index 61, the last static entry", hex("bd"), {{"www-authenticate", ""}}},
      {"size updates at the start of the block", hex("20 3fe1 1f 82"), {{":method", "GET"}}},
      {"size update to the announced size", hex("3fe1 1f"), {}},
      {"name from the static table, never indexed", hex("1f08 0174"), {{"authorization", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder;
    Decoded d = decode(decoder, c.block);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(printable(d.fields), printable(c.fields));
  }
}

// Each block goes to a decoder of its own, because one refusal makes a decoder refuse everything
// after it and would hide whether the next case is detected by itself.
TEST(HpackDecoder, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    const char* block;
  };
  // Several cases lie just past a limit that the edge cases above meet: 3fe2 1f is a size of 4097,
  // and be is index 62 with nothing in the dynamic table. The six continuation bytes add up to a
  // size of only 31, so it is the length of the integer that is refused, not its value. The long
  // EOS case is four 'a', the 30 ones of EOS, eight 'a' and six bits of padding.
  const Case cases[] = {
      {"index 0", "80"},
      {"index past the static table, dynamic table empty", "be"},
      {"index far past the table", "ff80 01"},
      {"literal name index past the table", "7e01 61"},
      {"literal name index 0 with indexing, name missing", "40"},
      {"size update above the announced size", "3fe2 1f"},
      {"size update after a field", "8220"},
      {"size update between fields", "8220 82"},
      {"integer truncated after its prefix", "ff"},
      {"integer truncated in its continuation", "ff80"},
      // 2^32 + 1: taken modulo 2^32 it would read as a one-byte name
      {"string length above 32 bits", "007f 82ff ffff 0f61 0162"},
      {"six continuation bytes, leading zeros", "3f80 8080 8080 0082"},
      {"name longer than the block", "4005 6162"},
      {"value missing", "4001 61"},
      {"value longer than the block", "0403 61"},
      {"Huffman string longer than the block", "0485 1f"},
      {"Huffman EOS alone", "0484 ffff ffff"},
      {"Huffman EOS after a symbol", "0485 1fff ffff ff"},
      {"Huffman EOS inside a long string", "048c 18c6 3fff ffff c631 8c63 18ff"},
      {"Huffman padding of 8 bits", "0481 ff"},
      {"Huffman padding of 11 bits", "0482 1fff"},
      {"Huffman padding of zeros", "0481 18"},
      {"Huffman padding not all ones", "0481 1e"},
      {"Huffman string ending inside a code", "0481 fe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder;
    // 82 is a plain reference to static entry 2, accepted by any decoder still in use, so the
    // second refusal below can only come from the state the first one left.
    EXPECT_FALSE(decode(decoder, hex(c.block)).ok);
    // Unusable from then on: its table may be out of step with the peer's.
    EXPECT_FALSE(decode(decoder, hex("82")).ok);
  }
}

// One decoder goes through the whole test, so every step starts from the table the previous one
// left; reordering them changes the sums.
TEST(HpackDecoder, EvictsAsTheRfcCounts) {
  // A table of 64 bytes: "ab: cd" counts 36 (32 + 2 + 2).
  Decoder decoder;
  // 3f21 sets the size to 31 + 33 = 64, and the literal that follows adds the 36-byte entry.
  ASSERT_TRUE(decode(decoder, hex("3f21 4002 6162 0263 64")).ok);
  EXPECT_EQ(printable(dynamicTable(decoder)), printable({{"ab", "cd"}}));

  // RFC 7541 4.4: a new entry named after the entry it evicts keeps that name.
  Decoded d = decode(decoder, hex("7e1a") + std::string(26, 'x'));
  // The 7e names index 62 and 1a is a length of 26, so the new entry counts 32 + 2 + 26 = 60. With
  // the old 36 that is over 64: the entry holding the name is evicted by the very field that
  // refers to it, and a decoder that evicted before taking the name would lose it.
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(printable(d.fields), printable({{"ab", std::string(26, 'x')}}));
  EXPECT_EQ(printable(dynamicTable(decoder)), printable({{"ab", std::string(26, 'x')}}));

  // Two entries of 32 fill the table exactly; a third evicts the oldest.
  ASSERT_TRUE(decode(decoder, hex("4000 00 4000 00")).ok);
  // Both have an empty name and value and so count 32 each. The first already evicts the entry of
  // 60, as 60 + 32 is over 64.
  EXPECT_EQ(dynamicTable(decoder).size(), 2u);
  // This one counts 34. With one empty entry gone the sum is still 32 + 34 = 66, so the second
  // goes too and the new entry is left alone.
  ASSERT_TRUE(decode(decoder, hex("4001 6101 62")).ok);
  EXPECT_EQ(printable(dynamicTable(decoder)), printable({{"a", "b"}}));

  // An entry larger than the table empties it and is not added; the field still goes out.
  d = decode(decoder, hex("4001 6120") + std::string(32, 'y'));
  // The entry counts 32 + 1 + 32 = 65, one more than the whole table.
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.fields.size(), 1u);
  EXPECT_TRUE(dynamicTable(decoder).empty());

  // A smaller size evicts at once; a size of 0 empties the table.
  ASSERT_TRUE(decode(decoder, hex("3f81 01 4001 6101 62 4001 6301 64")).ok);  // 160 bytes
  // 34 is exactly the size of one of them, so the newer entry just fits and the older is evicted.
  ASSERT_TRUE(decode(decoder, hex("3f03")).ok);                               // 34
  EXPECT_EQ(printable(dynamicTable(decoder)), printable({{"c", "d"}}));
  // The 0 takes effect before the 4096 that follows in the same block: a decoder that looked only
  // at the final size would still hold `c: d`.
  ASSERT_TRUE(decode(decoder, hex("20 3fe1 1f")).ok);
  EXPECT_TRUE(dynamicTable(decoder).empty());
}

// ---------------------------------------------------------------------------------------
// Encoder: what goes on the wire

std::string encodeBlock(Encoder& encoder, const Fields& fields) {
  std::string out;
  // Has to come before the fields: it writes any pending table size updates, which HPACK permits
  // only at the start of a block.
  encoder.begin(out);
  for (const auto& [name, value] : fields) encoder.field(out, name, value);
  return out;
}

TEST(HpackEncoder, RepresentsFieldsAsNghttp2Does) {
  // Each field twice, in two blocks of a new encoder: the second shows whether the first
  // entered the dynamic table (then it is index 62, "be").
  struct Case {
    const char* name;
    const char* field;
    const char* value;
    const char* first;
    const char* second;
  };
  // The first byte shows the encoder's choice: 80 and above is a full table match, 40 to 7f a
  // literal that is indexed, 0x one that is not, 1x one never to be indexed. Static name indexes
  // of 15 or more do not fit the 4-bit prefix of the last two: 0f06 is 15 + 6 = 21 for `age`, and
  // 1f11 is 15 + 17 = 32 for `cookie`. In the 6-bit prefix of an indexed literal the same 32 fits,
  // giving 60.
  const Case cases[] = {
      {"static name and value", ":method", "GET", "82", "82"},
      {"static name and value, several of that name", ":scheme", "https", "87", "87"},
      {"static value of another field", "accept-encoding", "gzip, deflate", "90", "90"},
      {"static name, indexed", ":authority", "a.b", "4103 612e 62", "be"},
      {"last static name, indexed", "www-authenticate", "x", "7d01 78", "be"},
      {"new name, indexed", "x-token", "abc", "4007 782d 746f 6b65 6e03 6162 63", "be"},
      {"path not indexed", ":path", "/x", "0402 2f78", "0402 2f78"},
      {"path of the static table", ":path", "/", "84", "84"},
      {"age not indexed", "age", "1", "0f06 0131", "0f06 0131"},
      {"content-length not indexed", "content-length", "12", "0f0d 0231 32", "0f0d 0231 32"},
      {"etag not indexed", "etag", "x", "0f13 0178", "0f13 0178"},
      {"if-modified-since not indexed", "if-modified-since", "x", "0f19 0178", "0f19 0178"},
      {"if-none-match not indexed", "if-none-match", "x", "0f1a 0178", "0f1a 0178"},
      {"location not indexed", "location", "x", "0f1f 0178", "0f1f 0178"},
      {"set-cookie not indexed", "set-cookie", "x", "0f28 0178", "0f28 0178"},
      {"authorization never indexed", "authorization", "t", "1f08 0174", "1f08 0174"},
      {"empty authorization never taken from the static table", "authorization", "", "1f08 00", "1f08 00"},
      {"short cookie never indexed", "cookie", "a=b", "1f11 0361 3d62", "1f11 0361 3d62"},
      {"cookie of 20 bytes indexed", "cookie", "aaaaaaaaaaaaaaaaaaaa",
       "6014 6161 6161 6161 6161 6161 6161 6161 6161 6161 6161", "be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder encoder;
    EXPECT_EQ(encodeBlock(encoder, {{c.field, c.value}}), hex(c.first));
    // The same encoder and field as above; only the table left by the first block can make the
    // bytes differ.
    EXPECT_EQ(encodeBlock(encoder, {{c.field, c.value}}), hex(c.second));
  }
}

TEST(HpackEncoder, ReusesDynamicEntriesByNameAndValue) {
  Encoder encoder;
  // Fills the table; the bytes themselves are covered by the test above.
  encodeBlock(encoder, {{"x-a", "1"}, {"x-b", "2"}});  // x-b is 62, x-a 63
  // A full match is a reference; a name match names the newest entry of that name.
  EXPECT_EQ(encodeBlock(encoder, {{"x-a", "1"}, {"x-b", "2"}}), hex("bf be"));
  // The value is new, so only the name is a reference: index 63 fills the 6-bit prefix, hence 7f
  // and a zero continuation byte.
  EXPECT_EQ(encodeBlock(encoder, {{"x-a", "3"}}), hex("7f00 0133"));  // x-a: 3 becomes 62
  // The table now holds `x-a: 3` at 62, `x-b: 2` at 63 and `x-a: 1` at 64. Both 62 and 64 offer
  // the name, and 7e shows that 62 is chosen.
  EXPECT_EQ(encodeBlock(encoder, {{"x-a", "4"}}), hex("7e01 34"));
}

// An entry that takes up most of the table would evict nearly all the others, so the limit is
// pinned on both sides: 3072 and 3073 for a table of 4096, 75 and 76 for one of 100.
TEST(HpackEncoder, IndexesEntriesUpToThreeQuartersOfTheTable) {
  struct Case {
    const char* name;
    std::uint32_t peerTableSize;
    std::size_t entrySize;  // RFC 7541 4.1: 32 + name + value
    bool indexed;
  };
  const Case cases[] = {
      {"3/4 of 4096", 4096, 3072, true}, {"past 3/4 of 4096", 4096, 3073, false},
      {"3/4 of 100", 100, 75, true},     {"past 3/4 of 100", 100, 76, false},
      {"table of 0", 0, 33, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder encoder;
    encoder.setPeerMaxTableSize(c.peerTableSize);
    // 33 is the overhead of 32 plus the one-byte name, which leaves a value of 3039 bytes for an
    // entry of 3072 and an empty one for an entry of 33.
    Fields fields = {{"x", std::string(c.entrySize - 33, 'v')}};
    // The first block also carries the size update when the table is not 4096, so its bytes are
    // not compared. The second is be alone exactly when the first put the field in the table.
    encodeBlock(encoder, fields);
    EXPECT_EQ(encodeBlock(encoder, fields) == hex("be"), c.indexed);
  }
}

TEST(HpackEncoder, SignalsTableSizeChanges) {
  // The peer's settings between two blocks, and the size updates that open the next block:
  // the smallest size, then the final one if larger (RFC 7541 4.2); nothing when unchanged.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sizes;
    const char* updates;
  };
  // A size has a 5-bit prefix: 3f45 is 31 + 69 = 100, 3f13 is 31 + 19 = 50, and 3fa9 01 is 31 + 41
  // + 128 = 200. In "down, lower, up" the 100 is not sent, since the 50 that follows evicts at
  // least as much. In "down and back" the 0 must be sent although the final size is the old one,
  // because the encoder's table has been emptied.
  const Case cases[] = {
      {"none", {}, ""},
      {"unchanged", {4096}, ""},
      {"above 4096 is 4096", {65536}, ""},
      {"to 0", {0}, "20"},
      {"to 100", {100}, "3f45"},
      {"down and back", {0, 4096}, "20 3fe1 1f"},
      {"down, lower, up", {100, 50, 200}, "3f13 3fa9 01"},
      {"down twice to one size", {100, 100}, "3f45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder encoder;
    // No block is written between these calls, so the encoder has to remember the lowest size
    // along the way as well as the last.
    for (std::uint32_t size : c.sizes) encoder.setPeerMaxTableSize(size);
    EXPECT_EQ(encodeBlock(encoder, {{":method", "GET"}}), hex(c.updates) + hex("82"));
    EXPECT_EQ(encodeBlock(encoder, {{":method", "GET"}}), hex("82"));  // signalled once
  }
}

// ---------------------------------------------------------------------------------------
// Against nghttp2's HPACK

struct DeflaterDelete {
  void operator()(nghttp2_hd_deflater* d) const { nghttp2_hd_deflate_del(d); }
};
struct InflaterDelete {
  void operator()(nghttp2_hd_inflater* i) const { nghttp2_hd_inflate_del(i); }
};
using Deflater = std::unique_ptr<nghttp2_hd_deflater, DeflaterDelete>;
using Inflater = std::unique_ptr<nghttp2_hd_inflater, InflaterDelete>;

// 4096 is the most the deflater will use, whatever size it is told later. It equals the size our
// decoder accepts by default, so a change to 8192 does not lead to an update the decoder would
// refuse. Null when nghttp2 cannot create it; the tests assert on that.
Deflater newDeflater() {
  nghttp2_hd_deflater* d = nullptr;
  if (nghttp2_hd_deflate_new(&d, 4096) != 0) return nullptr;
  return Deflater(d);
}

Inflater newInflater() {
  nghttp2_hd_inflater* i = nullptr;
  if (nghttp2_hd_inflate_new(&i) != 0) return nullptr;
  return Inflater(i);
}

std::string nghttp2Deflate(nghttp2_hd_deflater* deflater, const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    // nghttp2_nv has non-const pointers although the deflater only reads through them. The entries
    // point into `fields`, which must stay unchanged until the call below is done.
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is an upper limit on the size of the block, so the buffer is large enough and is cut
  // to the bytes written afterwards.
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                 nva.data(), nva.size());
  if (n < 0) ADD_FAILURE() << "nghttp2_hd_deflate_hd: " << n;
  // An error has already failed the test; the empty block returned here keeps the negative count
  // from being turned into a huge size.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// nghttp2's reading of `block`; `neverIndexed` gets, per field, whether it came as never indexed.
bool nghttp2Inflate(nghttp2_hd_inflater* inflater, std::string_view block, Fields& fields,
                    std::vector<bool>* neverIndexed = nullptr) {
  auto in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // Each call takes part of the input and yields at most one field, hence the loop. The final 1
    // says that no more input follows this block, so that the end is reported.
    auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) return false;
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // The name and value belong to the inflater and hold only until its next call, so they are
      // copied now.
      fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (neverIndexed) neverIndexed->push_back((nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Makes the inflater ready for the next block; without it the same inflater could not be
      // used for the whole run.
      nghttp2_hd_inflate_end_headers(inflater);
      return true;
    }
    // The input is used up with neither a field nor the end reported, so the block is incomplete
    // and another round would make no progress. After a field with nothing left, one more round is
    // still needed to get the final flag.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return false;
  }
}

TEST(HpackDecoder, DecodesTheHuffmanCodeOfEveryByte) {
  // Each byte between runs of 'a' (5 bits each), so that nghttp2 chooses Huffman coding.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE("byte " + std::to_string(byte));
    Deflater deflater = newDeflater();
    ASSERT_TRUE(deflater);
    Fields fields = {{":path", std::string(16, 'a') + static_cast<char>(byte) + std::string(16, 'a')}};
    std::string block = nghttp2Deflate(deflater.get(), fields);
    // The 32 'a' take 160 bits and the longest code of a byte 30, so the string is at most 24
    // bytes coded against 33 plain. If this fails, the block does not exercise the Huffman
    // decoder.
    ASSERT_LT(block.size(), fields[0].second.size());  // Huffman-coded
    Decoder decoder;
    Decoded d = decode(decoder, block);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.fields, fields);
  }
}

// Random header blocks: names from a pool of real ones, values often repeated, sometimes long
// enough to evict or to exceed the indexing limit, sometimes with any byte but CR, LF and NUL.
class RandomBlocks {
 public:
  // A fixed seed gives the same sequence on every run with the same standard library, so the block
  // number in a failure message is enough to find it again.
  explicit RandomBlocks(std::uint32_t seed) : random_(seed) {}

  Fields next() {
    static const char* const names[] = {
        ":method",
        ":scheme",
        ":authority",
        ":path",
        "content-type",
        "content-length",
        "user-agent",
        "accept",
        "authorization",
        "cookie",
        "set-cookie",
        "x-access-token",
        "x-request-id",
        "date",
        "etag",
        "cache-control",
        "accept-encoding",
        "location",
        "age",
        "if-none-match",
        "server",
        "vary",
        "www-authenticate",
        "x-custom-header",
    };
    Fields fields;
    // 0 to 11 fields, so empty blocks occur as well. Pseudo-fields may repeat or follow ordinary
    // ones: HPACK codes a list of pairs and puts no rule on their order.
    std::size_t count = pick(12);
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = pick(20) == 0 ? "x-" + text(1 + pick(12), false) : names[pick(std::size(names))];
      fields.emplace_back(std::move(name), value());
    }
    return fields;
  }

  // Uniform over 0 to n - 1. `n` must be at least 1, because 0 - 1 wraps round to the largest
  // size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

 private:
  std::string value() {
    static const char* const common[] = {
        "GET",        "POST",      "https", "/", "api.example.com", "application/json", "gzip, deflate",
        "Bearer abc", "session=1", "200",   ""};
    // Two in six values come from the common list and one repeats a recent value, giving full
    // table matches; the other three are new. While nothing is recent yet, the third case makes a
    // new one too.
    switch (pick(6)) {
      case 0:
      case 1: return common[pick(std::size(common))];
      case 2:
        if (!recent_.empty()) return recent_[pick(recent_.size())];
        [[fallthrough]];
      default: {
        // One in ten is 200 to 3199 bytes long. With 32 and the name added, the longest pass 3072,
        // three quarters of a 4096-byte table, so both sides of the indexing limit are met; the
        // others have up to 39 bytes.
        std::size_t length = pick(10) == 0 ? 200 + pick(3000) : pick(40);
        std::string v = text(length, pick(4) == 0);
        // Holds at most 16 values. Once full, a random one is replaced, so some repeated values
        // are old enough to have been evicted from the dynamic table.
        if (recent_.size() < 16)
          recent_.push_back(v);
        else
          recent_[pick(recent_.size())] = v;
        return v;
      }
    }
  }

  std::string text(std::size_t length, bool anyByte) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_./=;, ";
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
      // About one character in eight is drawn from all 256 values, which brings in bytes with long
      // Huffman codes; the three excluded ones become '~'.
      if (anyByte && pick(8) == 0) {
        char c = static_cast<char>(pick(256));
        s.push_back(c == '\r' || c == '\n' || c == '\0' ? '~' : c);
      } else {
        s.push_back(alphabet[pick(alphabet.size())]);
      }
    }
    return s;
  }

  std::mt19937 random_;
  std::vector<std::string> recent_;
};

// The peer's SETTINGS_HEADER_TABLE_SIZE between blocks: usually unchanged, sometimes one or two
// new values, including the RFC's default and sizes that empty or crowd the table.
std::vector<std::uint32_t> tableSizeChanges(RandomBlocks& r) {
  static const std::uint32_t sizes[] = {0, 100, 4096, 256, 8192};
  std::vector<std::uint32_t> changes;
  // About one block in 25 has a change, and half of those have a second one before the block, so
  // the encoder must sometimes signal both a minimum and a final size.
  if (r.pick(25) == 0) {
    changes.push_back(sizes[r.pick(std::size(sizes))]);
    if (r.pick(2) == 0) changes.push_back(sizes[r.pick(std::size(sizes))]);
  }
  return changes;
}

TEST(HpackDecoder, DecodesWhatNghttp2Encodes) {
  Deflater deflater = newDeflater();
  ASSERT_TRUE(deflater);
  Decoder decoder;
  RandomBlocks r(7541);
  for (int block = 0; block < 3000; ++block) {
    for (std::uint32_t size : tableSizeChanges(r)) {
      // Only the deflater is told. The decoder learns of the change from the size update at the
      // start of the next block, as on a real connection.
      ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater.get(), size), 0);
    }
    Fields fields = r.next();
    Decoded d = decode(decoder, nghttp2Deflate(deflater.get(), fields));
    // Asserted rather than expected: both tables persist over the 3000 blocks, so after one
    // mismatch every later failure would be a consequence of it.
    ASSERT_TRUE(d.ok) << "block " << block;
    ASSERT_EQ(d.fields, fields) << "block " << block;
  }
}

TEST(HpackEncoder, EncodesWhatNghttp2Decodes) {
  Encoder encoder;
  Inflater inflater = newInflater();
  ASSERT_TRUE(inflater);
  RandomBlocks r(9113);
  for (int block = 0; block < 3000; ++block) {
    for (std::uint32_t size : tableSizeChanges(r)) {
      // Both sides are told before the block is written, since the inflater holds the encoder to
      // the new limit from the next block on. At 8192 the encoder stays at 4096, which the
      // inflater accepts.
      encoder.setPeerMaxTableSize(size);
      ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater.get(), size), 0);
    }
    Fields fields = r.next();
    Fields decoded;
    std::vector<bool> neverIndexed;
    ASSERT_TRUE(nghttp2Inflate(inflater.get(), encodeBlock(encoder, fields), decoded, &neverIndexed))
        << "block " << block;
    ASSERT_EQ(decoded, fields) << "block " << block;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The same rule as in the table of representations: `authorization` whatever its value, even
      // empty, and `cookie` up to 19 bytes. The equality asserted above guarantees that
      // `neverIndexed` has one flag per field, in the same order.
      bool sensitive =
          fields[i].first == "authorization" || (fields[i].first == "cookie" && fields[i].second.size() < 20);
      EXPECT_EQ(neverIndexed[i], sensitive) << "block " << block << ", " << fields[i].first;
    }
  }
}

}  // namespace
}  // namespace orvane::hpack
