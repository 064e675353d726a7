/*
 * Feeds chunked bodies to ChunkedDecoder and checks the decoded data, the number of input bytes
 * taken and whether the decoder ends as done or failed. A helper plays the part of a connection:
 * it hands input over piece by piece, keeps what a step left unconsumed and offers it again. The
 * tests run on that helper, except for one direct call that looks at a single step.
 */
#include "http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// With done and failed both false, the input ran out in the middle of a body.
struct Decoded {
  bool done = false;
  bool failed = false;
  std::string body;
  // Counts framing as well as data: size lines, line ends and trailer.
  std::size_t consumed = 0;
};

// Decodes `in` handed over in pieces of `piece` bytes, taking at most `maxData` body
// bytes per step, as the server's body reader does.
Decoded decodeInPieces(std::string_view in, std::size_t piece, std::size_t maxData = 4096) {
  // Needs a piece of at least 1: with 0, pending would stay empty and the loop would not advance.
  ChunkedDecoder d;
  Decoded out;
  std::string pending;
  std::size_t next = 0;
  while (!d.done() && !d.failed()) {
    // New input is fetched only once pending is empty, so each step must consume something or
    // finish; otherwise the loop would spin.
    if (pending.empty()) {
      if (next >= in.size()) break;
      pending = in.substr(next, piece);
      next += pending.size();
    }
    ChunkedDecoder::Step step = d.decode(pending, maxData);
    // Appended before the erase below, so the data is still intact should it refer to bytes in
    // pending.
    out.body.append(step.data);
    out.consumed += step.consumed;
    pending.erase(0, step.consumed);
  }
  out.done = d.done();
  out.failed = d.failed();
  return out;
}

TEST(ChunkedDecoder, Bodies) {
  struct Case {
    const char* name;
    std::string in;
    const char* body;  // nullptr: malformed
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd"},
      {"empty body", "0\r\n\r\n", ""},
      {"hex digits either case", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", "01234567890123456789"},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"},
      {"extension", "5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"quoted extension", "5 ; a=\"b c\"\r\nhello\r\n0\r\n\r\n", "hello"},
      {"blank after size", "5 \r\nhello\r\n0\r\n\r\n", "hello"},
      {"trailer fields dropped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "hello"},
      {"CRLF in data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
      {"bare LF after size", "5\nhello\r\n0\r\n\r\n", nullptr},
      {"bare LF after data", "5\r\nhello\n0\r\n\r\n", nullptr},
      {"data longer than size", "5\r\nhelloX\r\n0\r\n\r\n", nullptr},
      {"no size", "\r\nhello\r\n0\r\n\r\n", nullptr},
      {"blank before size", " 5\r\nhello\r\n0\r\n\r\n", nullptr},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", nullptr},
      {"sign", "+5\r\nhello\r\n0\r\n\r\n", nullptr},
      {"digit after blank", "5 5\r\nhello\r\n0\r\n\r\n", nullptr},
      {"size overflow", "10000000000000000\r\nx\r\n", nullptr},
      {"huge size", "ffffffffffffffffff\r\nx\r\n", nullptr},
      {"control byte in extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", nullptr},
      {"bare LF in extension", "5;a\nhello\r\n0\r\n\r\n", nullptr},
      {"bare LF in trailer", "0\r\nX: 1\n\r\n", nullptr},
      {"bare LF at end", "0\r\n\n", nullptr},
      {"trailer line folded", "0\r\nX: 1\r\n 2\r\n\r\n", nullptr},
      {"extension too long", "5;" + std::string(ChunkedDecoder::kMaxSizeLine, 'a') + "\r\nhello\r\n0\r\n\r\n",
       nullptr},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split every CR from its LF and every size between its digits, so state
    // has to survive from call to call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.in.size()}) {
      Decoded d = decodeInPieces(c.in, piece);
      // Only the failure is checked here, since data ahead of the fault may already have been
      // delivered.
      if (c.body == nullptr) {
        EXPECT_TRUE(d.failed) << c.name << " piece " << piece;
      } else {
        EXPECT_TRUE(d.done) << c.name << " piece " << piece;
        EXPECT_EQ(d.body, c.body) << c.name << " piece " << piece;
        EXPECT_EQ(d.consumed, c.in.size()) << c.name << " piece " << piece;
      }
    }
  }
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBody) {
  // What follows the body is the next pipelined request: it is not consumed.
  std::string in = "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  Decoded d = decodeInPieces(in, in.size());
  EXPECT_TRUE(d.done);
  // That is 15 bytes: 3 for the size line, 7 for the data and its CRLF, 5 for the last chunk and
  // the blank line.
  EXPECT_EQ(d.consumed, in.find("GET"));
}

TEST(ChunkedDecoder, DataInStepsOfAtMostMaxData) {
  ChunkedDecoder d;
  std::string in = "a\r\n0123456789\r\n0\r\n\r\n";
  ChunkedDecoder::Step s = d.decode(in, 4);
  EXPECT_EQ(s.data, "0123");
  // Three bytes of size line plus four of data.
  EXPECT_EQ(s.consumed, 7u);
  // Starts again from the first byte with a fresh decoder; it does not continue d.
  Decoded rest = decodeInPieces(in, in.size(), 4);
  EXPECT_EQ(rest.body, "0123456789");
}

TEST(ChunkedDecoder, LongTrailerRefused) {
  std::string in = "0\r\n";
  while (in.size() <= ChunkedDecoder::kMaxTrailer) in += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  in += "\r\n";
  // The trailer is well formed and complete, so its length is the only ground for refusal.
  EXPECT_TRUE(decodeInPieces(in, 65536).failed);
}

}  // namespace
}  // namespace orvane
