/*
 * Builds response heads from a description of the response and the handler's fields, and compares
 * them byte for byte, together with the returned plan for the body: its framing, its length and
 * whether the connection closes. One helper makes inputs whose body is already complete, another
 * fixes the date and runs the builder. Table rows leave out the version, the Date line and the
 * closing blank line, and the loop adds these before comparing. Since the output is compared
 * whole, field order and spelling are under test too.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// A fixed value, because the expected heads are compared exactly; the loop inserts the same
// constant.
constexpr const char* kDate = "Tue, 15 Dec 2026 07:00:00 GMT";

struct Built {
  ResponsePlan plan;
  std::string head;
};

// Works on copies of both arguments, so setting the date or changes to the fields by the builder
// do not reach the table row.
Built build(ResponseHeadInput in, HeaderMap fields = {}) {
  in.date = kDate;
  Built b;
  b.plan = buildResponseHead(in, fields, b.head);
  return b;
}

// Marks the held bytes as the entire body. That is what lets the builder work out a length itself:
// "hello" yields "Content-Length: 5" with no field from the handler.
ResponseHeadInput complete(int status, std::string_view body) {
  ResponseHeadInput in;
  in.status = status;
  in.heldBody = body;
  in.bodyComplete = true;
  return in;
}

// The framing follows from what is known. A complete body gets a computed length, an unfinished
// one uses the declared length if there is one, and failing that it is chunked on HTTP/1.1 or
// ended by closing on HTTP/1.0. HEAD, 204 and 304 never have a body to send.
TEST(BuildResponseHead, HeadsAndFraming) {
  // Exactly as many bytes as are held back before the head must be written, 512 going by the
  // table. Complete, they get a length; unfinished, the same bytes lead to chunked.
  const std::string held(kHeldBodyBytes, 'x');
  struct Case {
    const char* name;
    ResponseHeadInput in;
    HeaderMap fields;
    const char* head;  // without the status line's "HTTP/1.1 " and the Date line
    ResponseBody body;
    // What is to be sent, not what the head says: the HEAD row with 40 bytes in hand writes
    // "Content-Length: 40" yet expects 0 here.
    std::uint64_t length;
    // Can be true although the input did not ask for it, either because the body ends with the
    // connection or because the handler itself set "Connection: Close".
    bool closeAfter;
  };
  auto fields = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    HeaderMap h;
    // Uses add so that a repeated name keeps both values, which the rows with two Content-Length
    // or two Set-Cookie entries rely on.
    for (const auto& [n, v] : list) h.add(n, v);
    return h;
  };
  // Leaves bodyComplete unset, so the held bytes are only the beginning of the body. The status is
  // not set either, and the rows expect 200. The copies made below inherit both.
  ResponseHeadInput longBody11;
  longBody11.heldBody = held;
  ResponseHeadInput longBody10 = longBody11;
  // Chunked is not available to an HTTP/1.0 client, so the end of the body has to be shown by
  // closing the connection.
  longBody10.requestAtLeast11 = false;
  ResponseHeadInput headLong = longBody11;
  headLong.headRequest = true;
  const std::string message(40, 'e');
  ResponseHeadInput head40 = complete(400, message);
  head40.headRequest = true;
  // The row for this input expects no Content-Length at all. Writing 0 would claim that the
  // matching GET has an empty body, which a HEAD handler that wrote nothing has not said.
  ResponseHeadInput headEmpty = complete(200, "");
  headEmpty.headRequest = true;
  ResponseHeadInput closing = complete(200, "");
  // Replaces a keep-alive set by the handler, so the head cannot promise what the server will not
  // do.
  closing.closeAfter = true;
  ResponseHeadInput keep10 = complete(200, "hi");
  keep10.requestAtLeast11 = false;
  // HTTP/1.0 closes by default, so keeping the connection has to be announced with a Connection
  // line of its own.
  keep10.http10KeepAlive = true;
  ResponseHeadInput plain10 = complete(200, "hi");
  plain10.requestAtLeast11 = false;
  // Here no Connection line is written, since closing is what an HTTP/1.0 client expects, and a
  // keep-alive from the handler is dropped.
  plain10.closeAfter = true;

  // The fields in a row's head are listed in name order and in the map's spelling, so "ETag" is
  // expected as "Etag". A declared length that does not parse, such as "3x", is replaced by the
  // computed one. In "a\r\nInjected: 1" the CR and the LF each turn into a blank, which keeps the
  // value on one line.
  Case cases[] = {
      {"nothing written",
       complete(200, ""),
       {},
       "200 OK\r\nContent-Length: 0\r\n",
       ResponseBody::length,
       0,
       false},
      {"short body, sniffed",
       complete(200, "hello"),
       {},
       "200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n",
       ResponseBody::length,
       5,
       false},
      {"own type kept", complete(200, "<html>"), fields({{"content-type", "application/json"}}),
       "200 OK\r\nContent-Length: 6\r\nContent-Type: application/json\r\n", ResponseBody::length, 6, false},
      {"encoded body not sniffed", complete(200, "\x1f\x8b"), fields({{"Content-Encoding", "gzip"}}),
       "200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n", ResponseBody::length, 2, false},
      {"exactly the held bytes",
       complete(200, held),
       {},
       "200 OK\r\nContent-Length: 512\r\nContent-Type: text/plain; charset=utf-8\r\n",
       ResponseBody::length,
       512,
       false},
      {"longer body, HTTP/1.1",
       longBody11,
       {},
       "200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n",
       ResponseBody::chunked,
       0,
       false},
      {"longer body, HTTP/1.0",
       longBody10,
       {},
       "200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n",
       ResponseBody::untilClose,
       0,
       true},
      {"declared length holds", longBody11, fields({{"Content-Length", "600"}}),
       "200 OK\r\nContent-Length: 600\r\nContent-Type: text/plain; charset=utf-8\r\n", ResponseBody::length,
       600, false},
      {"repeated declared length", complete(200, "abc"),
       fields({{"Content-Length", "3"}, {"Content-Length", "3"}}),
       "200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n", ResponseBody::length, 3,
       false},
      {"unusable declared length", complete(200, "abc"), fields({{"Content-Length", "3x"}}),
       "200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n", ResponseBody::length, 3,
       false},
      {"handler's coding replaced", longBody11, fields({{"Transfer-Encoding", "gzip"}}),
       "200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n",
       ResponseBody::chunked, 0, false},
      {"204 carries no length", complete(204, ""),
       fields({{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}}),
       "204 No Content\r\nContent-Type: text/plain\r\n", ResponseBody::none, 0, false},
      {"304 carries no type either", complete(304, ""),
       fields({{"Content-Length", "5"}, {"Content-Type", "text/plain"}, {"ETag", "\"1\""}}),
       "304 Not Modified\r\nEtag: \"1\"\r\n", ResponseBody::none, 0, false},
      {"HEAD with the body in hand", head40, fields({{"Content-Type", "text/plain; charset=utf-8"}}),
       "400 Bad Request\r\nContent-Length: 40\r\nContent-Type: text/plain; charset=utf-8\r\n",
       ResponseBody::none, 0, false},
      {"HEAD that wrote nothing", headEmpty, {}, "200 OK\r\n", ResponseBody::none, 0, false},
      {"HEAD with a longer body",
       headLong,
       {},
       "200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n",
       ResponseBody::none,
       0,
       false},
      {"HEAD keeps a declared length", headLong, fields({{"Content-Length", "9000"}}),
       "200 OK\r\nContent-Length: 9000\r\nContent-Type: text/plain; charset=utf-8\r\n", ResponseBody::none, 0,
       false},
      {"server closes",
       closing,
       {},
       "200 OK\r\nConnection: close\r\nContent-Length: 0\r\n",
       ResponseBody::length,
       0,
       true},
      {"closing replaces keep-alive", closing, fields({{"Connection", "keep-alive"}}),
       "200 OK\r\nConnection: close\r\nContent-Length: 0\r\n", ResponseBody::length, 0, true},
      {"handler closes", complete(200, ""), fields({{"Connection", "Close"}}),
       "200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n", ResponseBody::length, 0, true},
      {"HTTP/1.0 keep-alive",
       keep10,
       {},
       "200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n",
       ResponseBody::length,
       2,
       false},
      {"HTTP/1.0 without keep-alive", plain10, fields({{"Connection", "keep-alive"}}),
       "200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n", ResponseBody::length, 2,
       true},
      {"code without a phrase",
       complete(299, ""),
       {},
       "299 status code 299\r\nContent-Length: 0\r\n",
       ResponseBody::length,
       0,
       false},
      {"306 has no phrase",
       complete(306, ""),
       {},
       "306 status code 306\r\nContent-Length: 0\r\n",
       ResponseBody::length,
       0,
       false},
      {"413 phrase",
       complete(413, ""),
       {},
       "413 Request Entity Too Large\r\nContent-Length: 0\r\n",
       ResponseBody::length,
       0,
       false},
      {"own date kept", complete(200, ""), fields({{"Date", "yesterday"}}),
       "200 OK\r\nContent-Length: 0\r\nDate: yesterday\r\n", ResponseBody::length, 0, false},
      // Field lines a client could misread are not written as they stand.
      {"bad name dropped, line breaks blanked", complete(200, ""),
       fields({{"Bad Name", "x"}, {"X-Split", "a\r\nInjected: 1"}, {"X-Pad", "  v  "}}),
       "200 OK\r\nContent-Length: 0\r\nX-Pad: v\r\nX-Split: a  Injected: 1\r\n", ResponseBody::length, 0,
       false},
      {"repeated values on lines of their own", complete(200, ""),
       fields({{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}),
       "200 OK\r\nContent-Length: 0\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n", ResponseBody::length, 0,
       false},
  };
  for (Case& c : cases) {
    Built b = build(c.in, c.fields);
    std::string want = std::string("HTTP/1.1 ") + c.head;
    // Date sorts after the fields above it and before the rest; put it where it belongs.
    if (std::string(c.head).find("Date: ") == std::string::npos) {
      // Date goes at the end unless a later name is found, as for "hello", where both fields sort
      // before it.
      std::size_t at = want.size();
      // Skips the status line, which is not part of the sorted fields.
      std::size_t pos = want.find("\r\n") + 2;
      while (pos < want.size()) {
        std::size_t end = want.find("\r\n", pos);
        // Compares the whole line, which works because names differ from "Date" early on. In the
        // 304 row the status line takes 27 bytes and "Etag" sorts after "Date", so Date is
        // inserted at 27.
        if (want.compare(pos, end - pos, "Date") > 0) {
          at = pos;
          break;
        }
        // Every line in the row ends in CRLF, so pos lands exactly on the size of the text after
        // the last one and ends the loop.
        pos = end + 2;
      }
      want.insert(at, std::string("Date: ") + kDate + "\r\n");
    }
    // Added only after the insertion; with the blank line already in place, a Date that belongs at
    // the end would land behind it.
    want += "\r\n";
    EXPECT_EQ(b.head, want) << c.name;
    EXPECT_EQ(b.plan.body, c.body) << c.name;
    EXPECT_EQ(b.plan.contentLength, c.length) << c.name;
    EXPECT_EQ(b.plan.closeAfter, c.closeAfter) << c.name;
  }
}

}  // namespace
}  // namespace orvane
