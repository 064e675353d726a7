// The HTTP/1.1 client codec as data: request heads out, answers in. Every answer is fed
// whole, cut in two at each position, and byte by byte, with unconsumed bytes kept in
// front of the next read as a connection keeps them; all must read the same.
#include "client/h1_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"

namespace orvane {
namespace {

using Framing = AnswerParser::Framing;
using Status = AnswerParser::Status;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------
// Request heads

TEST(RequestHead, LinesInTheirOrder) {
  // The parts keep a pointer to the field list and not a copy, so both lists must live until the
  // heads have been written.
  const FieldList fields{{"Accept", "*/*"}, {"X-Empty", ""}, {"X-Two", "1"}, {"X-Two", "2"}};
  const FieldList none;
  struct Case {
    const char* name;
    RequestHeadParts parts;
    const char* head;
  };
  // Fills in what the cases share. The body, User-Agent and proxy settings keep their defaults,
  // and a case that leaves them alone expects no line for them.
  auto makeParts = [](std::string_view method, std::string_view target, const FieldList* f) {
    RequestHeadParts s;
    s.method = method;
    s.target = target;
    s.host = "example.test:8080";
    s.fields = f;
    return s;
  };
  RequestHeadParts everything = makeParts("POST", "/api/1/item/?a=b", &fields);
  everything.userAgent = "orvane-http-client/1.1";
  everything.proxyAuthorization = "Basic dTpw";
  everything.hasBody = true;
  everything.contentLength = 1234;
  // Only hasBody is set and the length keeps its default, which must give "Content-Length: 0". The
  // flag, not the number, decides whether the line is written.
  RequestHeadParts emptyBody = makeParts("POST", "/", &none);
  emptyBody.hasBody = true;
  // The target is written as given, so the absolute form needs no mode of its own, and Host is
  // still sent. The null list means that there are no fields.
  RequestHeadParts absolute = makeParts("GET", "http://example.test:8080/x", nullptr);
  absolute.proxyAuthorization = "Basic dTpw";

  // The expected heads are exact bytes. An empty value is written as "X-Empty:" with no space
  // after the colon, and repeats stay on separate lines in the order of the list.
  const Case cases[] = {
      {"request line, Host, fields as given (empty value, repeats), User-Agent, "
       "Proxy-Authorization, Content-Length",
       everything,
       "POST /api/1/item/?a=b HTTP/1.1\r\n"
       "Host: example.test:8080\r\n"
       "Accept: */*\r\n"
       "X-Empty:\r\n"
       "X-Two: 1\r\n"
       "X-Two: 2\r\n"
       "User-Agent: orvane-http-client/1.1\r\n"
       "Proxy-Authorization: Basic dTpw\r\n"
       "Content-Length: 1234\r\n"
       "\r\n"},
      {"no body: no Content-Length", makeParts("GET", "/", &none),
       "GET / HTTP/1.1\r\nHost: example.test:8080\r\n\r\n"},
      {"an empty body has Content-Length 0", emptyBody,
       "POST / HTTP/1.1\r\nHost: example.test:8080\r\nContent-Length: 0\r\n\r\n"},
      {"absolute form to a proxy, no field list", absolute,
       "GET http://example.test:8080/x HTTP/1.1\r\nHost: example.test:8080\r\n"
       "Proxy-Authorization: Basic dTpw\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";  // appended to, never replaced
    writeRequestHead(out, c.parts);
    EXPECT_EQ(out, std::string("kept:") + c.head) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Answers

struct Reading {
  std::vector<int> interims;
  int status = 0;
  std::string fields;  // "Name: v1|v2\n" per field, in the map's order
  Framing framing = Framing::none;
  bool keepAlive = false;
  std::string body;
  bool done = false;
  error_code error;
  std::string rest;  // bytes after the answer, left for the connection (when done)

  // Every member takes part in the comparison, so an expectation also has to state what must be
  // missing, such as interims, error or rest. The != used in expectReading comes from this
  // operator too.
  bool operator==(const Reading&) const = default;
};

// Lets a failed comparison print the readings in readable form. The framing is printed as its
// number.
std::ostream& operator<<(std::ostream& os, const Reading& r) {
  os << "{interims:";
  for (int i : r.interims) os << i << ",";
  return os << " status:" << r.status << " fields:\"" << r.fields
            << "\" framing:" << static_cast<int>(r.framing) << " keepAlive:" << r.keepAlive << " body:\""
            << r.body << "\" done:" << r.done << " error:" << r.error.message() << " rest:\"" << r.rest
            << "\"}";
}

// The defaults describe an answer to a request other than HEAD, with the normal head limit, on a
// connection that stays open. Cases that write {} rely on this.
struct Feed {
  bool headRequest = false;
  std::size_t maxHead = kMaxAnswerHead;
  bool eof = false;  // the peer closes after the last byte
};

// Turns the field map into one string that can be compared and printed. Two X-Two fields with the
// values 1 and 2 become the line "X-Two: 1|2".
std::string render(const HeaderMap& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    out += name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? " " : "|") + values[i];
    out += "\n";
  }
  return out;
}

// Reads `in` cut at `cuts` (ascending positions), as a connection does: each read appends
// to what the parser left, and the parser is called until it needs more.
Reading read(std::string_view in, const std::vector<std::size_t>& cuts, const Feed& feed,
             std::size_t maxData) {
  AnswerParser parser(feed.headRequest, feed.maxHead);
  Reading r;
  // Holds the bytes the parser has not consumed yet. A line cut in the middle is offered again
  // from its start once the next piece has been appended.
  std::string pending;
  std::size_t from = 0;
  bool ended = false;  // done or failed: the connection reads no further for this answer
  // There is one piece more than there are cuts, the last one running to the end of the input. For
  // 10 bytes cut at 4, the pieces are [0, 4) and [4, 10).
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
    pending.append(in.substr(from, to - from));
    from = to;
    while (!ended) {
      // The step's data is a view into these bytes, so it has to be copied into the body before
      // the erase below moves or removes them.
      const std::string_view offered = pending;
      AnswerParser::Step step = parser.parse(offered, maxData);
      // This has to be ruled out first, because the pointer check and the erase below rely on
      // consumed lying within the offered bytes.
      if (step.consumed > offered.size()) {
        ADD_FAILURE() << "consumed " << step.consumed << " of " << offered.size();
        return r;
      }
      if (step.status == Status::data) {
        // The data lies at the end of the consumed bytes.
        if (step.data.empty() || step.consumed == 0) {
          ADD_FAILURE() << "a data step without data";
          return r;
        }
        // The cap limits one run of data, not the body. With maxData 3, "hello" takes at least two
        // steps.
        EXPECT_LE(step.data.size(), maxData);
        EXPECT_EQ(step.data.data() + step.data.size(), offered.data() + step.consumed);
        r.body.append(step.data);
      }
      pending.erase(0, step.consumed);
      // A continue here acts on the while loop and asks the parser for the next step. A break
      // leaves only the switch, and the break after it then ends the loop until another piece
      // arrives.
      switch (step.status) {
        case Status::needMore: break;
        case Status::interim: r.interims.push_back(parser.interimStatus()); continue;
        // These values are recorded when the head completes. If the body fails later they stay in
        // the reading, which is why a malformed chunk still expects status 200, its fields and its
        // framing.
        case Status::head:
          r.status = parser.status();
          r.fields = render(parser.fields());
          r.framing = parser.framing();
          r.keepAlive = parser.keepAlive();
          continue;
        case Status::data: continue;
        // Parsing stops here, but the outer loop goes on appending the remaining pieces. That
        // makes rest the same wherever the input was cut.
        case Status::done: ended = r.done = true; continue;
        case Status::error:
          ended = true;
          r.error = step.error;
          continue;
      }
      break;  // needMore
    }
  }
  // The close matters only to an answer still in progress. It completes a body framed by the
  // close, and it is an error inside a head, a counted body or a chunked one.
  if (!ended && feed.eof) {
    AnswerParser::Step step = parser.eof();
    if (step.status == Status::done) r.done = true;
    if (step.status == Status::error) r.error = step.error;
  }
  // After a failure the leftover bytes are not recorded, so rest stays empty and the reading does
  // not depend on how much had arrived by then.
  if (r.done) r.rest = pending;
  // The parser's own done() has to agree with the steps it returned, also after errors and for
  // unfinished answers.
  EXPECT_EQ(r.done, parser.done());
  return r;
}

// Checks `in` read whole, in two pieces cut at every position and byte by byte, each with
// body runs of any length and of at most one and three bytes.
void expectReading(const char* name, std::string_view in, const Feed& feed, const Reading& want) {
  // SIZE_MAX leaves the runs unlimited, while 1 and 3 force a body to be handed out in small
  // parts. The collected body has to be the same each time.
  for (std::size_t maxData : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
    EXPECT_EQ(read(in, {}, feed, maxData), want) << name << ", whole, maxData " << maxData;
    // Both ends are included: a cut at 0 offers an empty first piece and a cut at the full size an
    // empty last one. The parser must cope with a read that brings nothing new.
    for (std::size_t at = 0; at <= in.size(); ++at) {
      Reading r = read(in, {at}, feed, maxData);
      if (r != want) {
        ADD_FAILURE() << name << ", cut at " << at << ", maxData " << maxData << "\n got: " << r
                      << "\nwant: " << want;
        // The first wrong cut is reported and the rest are skipped, since one mistake would
        // otherwise repeat at many positions.
        return;
      }
    }
    std::vector<std::size_t> bytewise;
    // Cuts at 1 to size - 1 give pieces of one byte: "abc" is cut at 1 and 2. An empty input gets
    // no cuts and is read as one empty piece.
    for (std::size_t at = 1; at < in.size(); ++at) bytewise.push_back(at);
    EXPECT_EQ(read(in, bytewise, feed, maxData), want) << name << ", byte by byte, maxData " << maxData;
  }
}

// The expectation for an answer that completes: no error and no interim answers. A case with
// interims adds them to the result afterwards.
Reading answered(int status, std::string fields, Framing framing, bool keepAlive, std::string body,
                 std::string rest = {}) {
  Reading r;
  r.status = status;
  r.fields = std::move(fields);
  r.framing = framing;
  r.keepAlive = keepAlive;
  r.body = std::move(body);
  r.done = true;
  r.rest = std::move(rest);
  return r;
}

// The expectation for an answer that fails, with done left false. The defaults fit a failure
// before the head is complete, when nothing has been recorded; a failure in the body names the
// head's values and the bytes delivered before it.
Reading failed(ClientError e, int status = 0, std::string fields = {}, Framing framing = Framing::none,
               bool keepAlive = false, std::string body = {}) {
  Reading r;
  r.status = status;
  r.fields = std::move(fields);
  r.framing = framing;
  r.keepAlive = keepAlive;
  r.body = std::move(body);
  r.error = e;
  return r;
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct AnswerCase {
  const char* name;
  std::string in;
  Feed feed;
  Reading want;
};

void expectAll(const std::vector<AnswerCase>& cases) {
  for (const auto& c : cases) expectReading(c.name, c.in, c.feed, c.want);
}

// Transfer-Encoding outranks Content-Length, and it is the last coding that counts. "x, CHUNKED"
// is read as chunks, whereas "chunked, gzip" runs to the close even beside Content-Length: 2. In
// "6;ext=1" the size is 6, for " world", and the extension is ignored. Faulty lengths fail before
// the head is reported, so those cases expect status 0 and no fields.
TEST(AnswerParser, BodyFraming) {
  const Feed eof{.eof = true};
  expectAll({
      {"Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {},
       answered(200, "Content-Length: 5\n", Framing::length, true, "hello")},
      {"equal Content-Length repeats count once",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       {},
       answered(200, "Content-Length: 5|5\n", Framing::length, true, "hello")},
      {"differing Content-Length values",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       {},
       failed(ClientError::malformedAnswer)},
      {"Content-Length that is no number",
       "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
       {},
       failed(ClientError::malformedAnswer)},
      {"Content-Length 0",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Content-Length: 0\n", Framing::length, true, "")},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n",
       {},
       answered(200, "Trailer: X-Sum\nTransfer-Encoding: chunked\n", Framing::chunked, true, "hello world")},
      {"malformed chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n",
       {},
       failed(ClientError::malformedAnswer, 200, "Transfer-Encoding: chunked\n", Framing::chunked, true,
              "hello")},
      {"chunked beside Content-Length: chunked frames it, the connection is not kept",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {},
       answered(200, "Content-Length: 100\nTransfer-Encoding: chunked\n", Framing::chunked, false, "ok")},
      {"chunked in any letter case, last of several codings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: x, "
       "CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {},
       answered(200, "Transfer-Encoding: gzip|x, CHUNKED\n", Framing::chunked, true, "ok")},
      {"a coding other than chunked last: until the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nabc", eof,
       answered(200, "Content-Length: 2\nTransfer-Encoding: chunked, gzip\n", Framing::close, false, "abc")},
      {"no length: until the close", "HTTP/1.1 200 OK\r\n\r\nall of it\r\n\r\n", eof,
       answered(200, "", Framing::close, false, "all of it\r\n\r\n")},
      {"until the close, not closed yet",
       "HTTP/1.1 200 OK\r\n\r\nsome",
       {},
       [] {
         Reading r = answered(200, "", Framing::close, false, "some");
         // The bytes so far are delivered, but with the connection still open the parser cannot
         // know that the body is over. The same input with eof set would be done.
         r.done = false;
         return r;
       }()},
      {"closed before the counted end", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", eof,
       failed(ClientError::peerClosed, 200, "Content-Length: 9\n", Framing::length, true, "hello")},
      {"closed inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       eof,
       failed(ClientError::peerClosed, 200, "Transfer-Encoding: chunked\n", Framing::chunked, true, "hello")},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Len", eof, failed(ClientError::peerClosed)},
      {"closed before any byte", "", eof, failed(ClientError::peerClosed)},
  });
}

TEST(AnswerParser, AnswersWithoutBody) {
  // Nothing in the answer's bytes tells that it belongs to a HEAD request, so the parser has to be
  // told beforehand.
  const Feed head{.headRequest = true};
  // Here the framing is none although a length or a coding is announced, and those fields stay
  // visible. Bytes after the head are not taken as a body: the "HTTP/1.1" after the 204 goes to
  // rest, as do the seven bytes after the 101, whose connection is also not kept for HTTP.
  expectAll({
      {"HEAD with Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", head,
       answered(200, "Content-Length: 5\n", Framing::none, true, "")},
      {"HEAD with chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", head,
       answered(200, "Transfer-Encoding: chunked\n", Framing::none, true, "")},
      {"204 with Content-Length; what follows is not its body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1",
       {},
       answered(204, "Content-Length: 5\n", Framing::none, true, "", "HTTP/1.1")},
      {"304 with Content-Length",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
       {},
       answered(304, "Content-Length: 5\n", Framing::none, true, "")},
      {"101: final, no body, the connection is another protocol's",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nContent-Length: 3\r\n\r\n\x01\x02\x03more",
       {},
       answered(101, "Content-Length: 3\nUpgrade: x\n", Framing::none, false, "", "\x01\x02\x03more")},
  });
}

// The version sets the default, kept for HTTP/1.1 and not for HTTP/1.0, and Connection can change
// it. Its tokens are matched in any letter case, within one value or across repeated fields, and
// close wins over keep-alive.
TEST(AnswerParser, KeepAlive) {
  expectAll({
      {"HTTP/1.1 by default",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Content-Length: 0\n", Framing::length, true, "")},
      {"HTTP/1.1 with close",
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Connection: Close\nContent-Length: 0\n", Framing::length, false, "")},
      {"HTTP/1.1 with close among other tokens",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Connection: keep-alive, close\nContent-Length: 0\n", Framing::length, false, "")},
      {"HTTP/1.0 by default",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Content-Length: 0\n", Framing::length, false, "")},
      {"HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Connection: Keep-Alive\nContent-Length: 0\n", Framing::length, true, "")},
      {"HTTP/1.0 with keep-alive and close",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Connection: keep-alive|close\nContent-Length: 0\n", Framing::length, false, "")},
      {"HTTP/1.0 interim, HTTP/1.1 final",
       "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {},
       [] {
         // The final answer's version decides. If the HTTP/1.0 of the interim head carried over,
         // keepAlive would be false here.
         Reading r = answered(200, "Content-Length: 0\n", Framing::length, true, "");
         r.interims = {100};
         return r;
       }()},
  });
}

TEST(AnswerParser, InterimAnswers) {
  // The Content-Length of 4 must not be followed by a body. If the parser took one, it would
  // swallow the first four bytes of the next head and the sequence would fall apart.
  const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nContent-Length: 4\r\n\r\n";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Reading five = answered(200, "Content-Length: 2\n", Framing::length, true, "ok");
  // One 100 and four 103 answers make exactly the number that is let through.
  five.interims = {100, 103, 103, 103, 103};
  // The sixth interim head gives the error instead of an interim step, so the list still ends at
  // five. The final answer behind it is never reached, which leaves the status at 0.
  Reading sixth = failed(ClientError::tooManyInterim);
  sixth.interims = five.interims;
  expectAll({
      {"five pass, with Content-Length and no body",
       "HTTP/1.1 100 Continue\r\n\r\n" + repeated(early, 4) + final,
       {},
       five},
      {"a sixth fails", "HTTP/1.1 100 Continue\r\n\r\n" + repeated(early, 5) + final, {}, sixth},
  });
}

TEST(AnswerParser, HeadLines) {
  // The continuation lines " two" and "\t three " are trimmed and joined by single spaces. The
  // field after them must begin afresh, so X-Next shows that folding ends with the next ordinary
  // line.
  Reading folded =
      answered(200, "Content-Length: 2\nX-Folded: one two three\nX-Next: n\n", Framing::length, true, "ok");
  // Line ends may be a bare LF and the reason phrase may be empty. Otherwise the head is strict:
  // an HTTP/1.x status line must come first, without a blank line before it and with a three-digit
  // code, and each later line needs a colon or a field to continue.
  expectAll({
      {"obs-fold continues the previous value",
       "HTTP/1.1 200 OK\r\nX-Folded: one\r\n two\r\n\t three \r\nX-Next: n\r\nContent-Length: 2\r\n\r\nok",
       {},
       folded},
      {"obs-fold before any field",
       "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
       {},
       failed(ClientError::malformedAnswer)},
      {"bare LF line ends",
       "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       {},
       answered(200, "Content-Length: 2\n", Framing::length, true, "ok")},
      {"reason phrase may be empty",
       "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n",
       {},
       answered(200, "Content-Length: 0\n", Framing::length, true, "")},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", {}, failed(ClientError::malformedAnswer)},
      {"HTTP/2.0 status line", "HTTP/2.0 200 OK\r\n\r\n", {}, failed(ClientError::malformedAnswer)},
      {"not HTTP at all", "ICY 200 OK\r\n\r\n", {}, failed(ClientError::malformedAnswer)},
      {"status code of two digits", "HTTP/1.1 20 OK\r\n\r\n", {}, failed(ClientError::malformedAnswer)},
      {"status code that is no number",
       "HTTP/1.1 abc nonsense\r\n\r\n",
       {},
       failed(ClientError::malformedAnswer)},
      {"field line without a colon",
       "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n",
       {},
       failed(ClientError::malformedAnswer)},
      {"blank line before the status line",
       "\r\nHTTP/1.1 200 OK\r\n\r\n",
       {},
       failed(ClientError::malformedAnswer)},
  });
}

TEST(AnswerParser, HeadSizeLimit) {
  // 64 bytes: the status line (17), "X: " and 40 filler bytes with CR LF (45), CR LF (2).
  const std::string atLimit = "HTTP/1.1 200 OK\r\nX: " + std::string(40, 'v') + "\r\n\r\n";
  ASSERT_EQ(atLimit.size(), 64u);
  const std::string over = "HTTP/1.1 200 OK\r\nX: " + std::string(41, 'v') + "\r\n\r\n";
  // Also 64 bytes: the status line has 26, "X: " with 31 filler bytes and CR LF has 36, and the
  // empty line has 2.
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nX: " + std::string(31, 'v') + "\r\n\r\n";
  ASSERT_EQ(interim.size(), 64u);
  // The peer closes at the end because these heads announce no length, so a body can be completed
  // only by the close.
  const Feed small{.maxHead = 64, .eof = true};
  Reading afterInterim = answered(200, "X: " + std::string(40, 'v') + "\n", Framing::close, false, "body");
  afterInterim.interims = {103};
  // The limit covers the head alone, so "body" after 64 bytes does no harm. The endless line has
  // to fail while it is still incomplete: 120 bytes arrive without a line end, and waiting for one
  // would end in peerClosed instead. Two heads of 64 bytes in a row pass because the count starts
  // again after the interim one.
  expectAll({
      {"a head of the limit", atLimit + "body", small,
       answered(200, "X: " + std::string(40, 'v') + "\n", Framing::close, false, "body")},
      {"a head one byte over", over + "body", small, failed(ClientError::headTooLarge)},
      {"a head line that never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'v'), small,
       failed(ClientError::headTooLarge)},
      {"each interim head has the limit of its own", interim + atLimit + "body", small, afterInterim},
  });
}

// On a kept connection the following bytes belong to the next answer, so the parser must stop
// exactly at the end of this one. The second head has to come back whole in rest, even when it
// arrived in the same read.
TEST(AnswerParser, BytesAfterTheAnswerAreLeft) {
  const std::string next = "HTTP/1.1 200 OK\r\n\r\n";
  expectAll({
      {"after a counted body",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + next,
       {},
       answered(200, "Content-Length: 2\n", Framing::length, true, "ok", next)},
      {"after a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + next,
       {},
       answered(200, "Transfer-Encoding: chunked\n", Framing::chunked, true, "ok", next)},
      {"after an empty body",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + next,
       {},
       answered(200, "Content-Length: 0\n", Framing::length, true, "", next)},
  });
}

TEST(AnswerParser, StartedWithTheFirstByte) {
  AnswerParser parser;
  EXPECT_FALSE(parser.started());
  // An empty read asks for more and does not count as the start of an answer.
  EXPECT_EQ(parser.parse("").status, Status::needMore);
  EXPECT_FALSE(parser.started());
  // One byte is enough to count as started, although no line is complete and the parser still
  // needs more.
  EXPECT_EQ(parser.parse("H").status, Status::needMore);
  EXPECT_TRUE(parser.started());
}

}  // namespace
}  // namespace orvane
