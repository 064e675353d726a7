/*
 * Feeds raw HTTP request heads to the parser, hands the result to the interpreter, and checks what
 * comes out: a refusal code, or the target, host, body framing, connection flags and header map.
 * The tests are tables in which a row pairs the bytes of a head with its expected outcome, and
 * each row gets a parser of its own, so rows do not affect one another. Parsing has to reach
 * complete before the request line and fields are read. A helper flattens the values of one field
 * into a string, so absence, order and repeats are compared in one step.
 */
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// Any status other than complete comes back as badRequest, needMore included, so a row that lacks
// its closing blank line looks like a malformed head. The same string must go to parse,
// requestLine and fields. Some callers pass a temporary and read the header map after it is gone,
// so the map has to own its text.
boost::system::result<RequestHead> interpret(const std::string& head) {
  RequestHeadParser p;
  if (p.parse(head) != RequestHeadParser::Status::complete) return HttpError::badRequest;
  return interpretRequestHead(p.requestLine(head), p.fields(head));
}

// A missing field gives "<absent>", which keeps it apart from a field that is present with an
// empty value. Values are joined in stored order, so "1" and "2" give "1|2", and a field that
// should have been merged into one value but was not shows up as "5|5".
std::string joined(const HeaderMap& h, std::string_view name) {
  const HeaderMap::Values* v = h.find(name);
  if (v == nullptr) return "<absent>";
  std::string out;
  for (const std::string& s : *v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Host may occur once only, even when both lines agree, while equal Content-Length lines are
// accepted in the Framing test. Lengths are compared as written: 5 and 05 clash although they are
// the same number. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. On
// HTTP/1.1 a coding other than a single "chunked" is refused even when a usable length stands
// beside it, so the length is no fallback.
TEST(InterpretRequestHead, Refusals) {
  struct Case {
    const char* name;
    std::string head;
    HttpError error;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", HttpError::missingHost},
      {"absolute form still needs Host", "GET http://a/ HTTP/1.1\r\n\r\n", HttpError::missingHost},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HttpError::duplicateHost},
      {"two Host lines on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", HttpError::duplicateHost},
      {"target neither path nor URI", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", HttpError::badRequest},
      {"scheme with bad byte", "GET ht_tp://a/ HTTP/1.1\r\nHost: a\r\n\r\n", HttpError::badRequest},
      {"different lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       HttpError::badContentLength},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n",
       HttpError::badContentLength},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n",
       HttpError::badContentLength},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", HttpError::badContentLength},
      {"hex length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n",
       HttpError::badContentLength},
      {"length past 63 bits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
       HttpError::badContentLength},
      {"same digits written differently",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
       HttpError::badContentLength},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       HttpError::unsupportedTransferEncoding},
      {"gzip coding with a length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
       HttpError::unsupportedTransferEncoding},
      {"chunked not alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HttpError::unsupportedTransferEncoding},
      {"chunked twice in one line",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       HttpError::unsupportedTransferEncoding},
      {"two coding lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HttpError::unsupportedTransferEncoding},
      {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n",
       HttpError::unsupportedTransferEncoding},
  };
  for (const Case& c : cases) {
    auto r = interpret(c.head);
    // A failed ASSERT returns from the whole test body, so the rows after the first wrongly
    // accepted head are not run.
    ASSERT_FALSE(r.has_value()) << c.name;
    // The result carries an error_code, so the enum value is converted before the two are
    // compared; this checks the category as well as the number.
    EXPECT_EQ(r.error(), make_error_code(c.error)) << c.name;
  }
}

TEST(InterpretRequestHead, TargetAndHost) {
  struct Case {
    const char* name;
    std::string head;
    TargetForm form;
    // Empty both for an HTTP/1.0 request without Host and for an HTTP/1.1 request whose Host line
    // has no value; neither is refused. Userinfo is cut off, so "u:p@other" leaves "other".
    const char* host;
    // The path stays as sent: "/a%2Fb//c" keeps its escape and its double slash, since cleaning is
    // left to routing. It is empty, not "/", for an absolute target without a path, for a CONNECT
    // authority and for "*".
    const char* path;
    const char* query;
    // Needed because "/a?" and "/a" both have an empty query string; only this flag tells them
    // apart.
    bool hasQuery;
  } cases[] = {
      {"origin form", "GET /a/b?x=1&y HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", TargetForm::origin,
       "example.com:8080", "/a/b", "x=1&y", true},
      {"empty query", "GET /a? HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::origin, "h", "/a", "", true},
      {"escapes untouched", "GET /a%2Fb//c?q=%20 HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::origin, "h",
       "/a%2Fb//c", "q=%20", true},
      {"absolute form overrides Host", "GET http://other:81/p?q HTTP/1.1\r\nHost: h\r\n\r\n",
       TargetForm::absolute, "other:81", "/p", "q", true},
      {"absolute form without path", "GET https://other HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::absolute,
       "other", "", "", false},
      {"absolute form, query only", "GET http://other?q HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::absolute,
       "other", "", "q", true},
      {"userinfo is not the host", "GET http://u:p@other/x HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::absolute,
       "other", "/x", "", false},
      {"absolute form on 1.0 without Host", "GET http://other/x HTTP/1.0\r\n\r\n", TargetForm::absolute,
       "other", "/x", "", false},
      {"CONNECT authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::authority,
       "example.com:443", "", "", false},
      {"CONNECT with a path", "CONNECT //item HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::origin, "h", "//item",
       "", false},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", TargetForm::asterisk, "h", "", "", false},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", TargetForm::origin, "", "/", "", false},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", TargetForm::origin, "", "/", "", false},
  };
  for (const Case& c : cases) {
    auto r = interpret(c.head);
    // The arrow operator on a result that holds an error yields a null pointer, so the checks
    // below may only run once this one has passed.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->targetForm, c.form) << c.name;
    EXPECT_EQ(r->host, c.host) << c.name;
    EXPECT_EQ(r->path, c.path) << c.name;
    EXPECT_EQ(r->query, c.query) << c.name;
    EXPECT_EQ(r->hasQuery, c.hasQuery) << c.name;
    // The host is reported in its own member and taken out of the header map, even when the target
    // overrode the field.
    EXPECT_FALSE(r->header.has("Host")) << c.name;
  }
}

// Covers how the end of the body is found. With both framings on HTTP/1.1 the order of the two
// lines makes no difference, and the length is not even validated: "Content-Length: x" beside
// chunked passes, though on its own it would be refused. On HTTP/1.0 a coding is ignored for
// framing, which is why gzip passes here but is refused on 1.1.
TEST(InterpretRequestHead, Framing) {
  struct Case {
    const char* name;
    std::string head;
    // A declared length of 0 gives none, not length, so a caller that sees length knows there are
    // bytes to read.
    BodyFraming body;
    // Nonzero only when the body is framed by length. A chunked body reports 0 because its size is
    // not known from the head.
    std::uint64_t length;
    // True in the rows where framing is in doubt: a length beside chunked, or any coding on
    // HTTP/1.0. In the gzip row on 1.0 this overrides the client's keep-alive.
    bool closeAfter;
    const char* contentLength;  // the field as the handler sees it
    // Trailer is taken out of the map when the body is chunked and left alone otherwise: "X-Sum"
    // disappears in the chunked row, while "X" stays in the row without a body.
    const char* trailer;
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", BodyFraming::none, 0, false, "<absent>", "<absent>"},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 42\r\n\r\n", BodyFraming::length, 42, false,
       "42", "<absent>"},
      {"zero length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", BodyFraming::none, 0, false,
       "0", "<absent>"},
      {"repeated equal lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", BodyFraming::length, 5,
       false, "5", "<absent>"},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n",
       BodyFraming::chunked, 0, false, "<absent>", "<absent>"},
      {"chunked in capitals", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
       BodyFraming::chunked, 0, false, "<absent>", "<absent>"},
      // Both framings: chunked wins, the length goes, and the connection is not reused.
      {"length then chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       BodyFraming::chunked, 0, true, "<absent>", "<absent>"},
      {"chunked then length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       BodyFraming::chunked, 0, true, "<absent>", "<absent>"},
      {"chunked with a broken length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n",
       BodyFraming::chunked, 0, true, "<absent>", "<absent>"},
      // HTTP/1.0 knows no transfer codings: the length frames, and the connection closes.
      {"coding on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       BodyFraming::length, 5, true, "5", "<absent>"},
      {"gzip coding on 1.0", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
       BodyFraming::none, 0, true, "<absent>", "<absent>"},
      {"trailer without chunked", "POST / HTTP/1.1\r\nHost: a\r\nTrailer: X\r\n\r\n", BodyFraming::none, 0,
       false, "<absent>", "X"},
  };
  for (const Case& c : cases) {
    auto r = interpret(c.head);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->contentLength, c.length) << c.name;
    EXPECT_EQ(r->closeAfter, c.closeAfter) << c.name;
    // The zero-length row still shows "0" here although its framing is none. The row with two
    // equal lines must show "5" and not "5|5", which proves that they were merged.
    EXPECT_EQ(joined(r->header, "Content-Length"), c.contentLength) << c.name;
    EXPECT_EQ(joined(r->header, "Trailer"), c.trailer) << c.name;
    // Holds for the HTTP/1.0 rows as well, where the coding was ignored, so a handler never sees a
    // coding that was not applied.
    EXPECT_FALSE(r->header.has("Transfer-Encoding")) << c.name;
  }
}

// HTTP/1.1 keeps the connection unless a close token is present, and HTTP/1.0 closes it unless
// keep-alive is asked for. Tokens match in any letter case. In "foo bar, close" the first list
// item is not a valid token, yet the close after it still counts. Version 1.2 behaves as 1.1.
TEST(InterpretRequestHead, ConnectionAndExpectation) {
  struct Case {
    const char* name;
    std::string head;
    bool closeAfter;
    // Set only for an HTTP/1.0 request that asked for keep-alive; a 1.1 connection that stays open
    // leaves it false.
    bool keepAlive10;
    // Needs HTTP/1.1 or later and a body still to come. A GET without a body leaves it false,
    // because there is nothing to tell the client to go on with.
    bool expectContinue;
    // An expectation other than 100-continue does not make the interpretation fail; the head is
    // still returned, with this flag raised for the caller to act on. An empty Expect value raises
    // nothing.
    bool expectationFailed;
  } cases[] = {
      {"1.1 keeps", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false, false},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", true, false, false, false},
      {"close among tokens", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo bar, close\r\n\r\n", true, false,
       false, false},
      {"1.2 reads as 1.1", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", false, false, false, false},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", true, false, false, false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, true, false, false},
      {"100-continue with a body",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", false, false, true,
       false},
      {"100-continue with chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", false,
       false, true, false},
      {"100-continue without a body", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false,
       false, false, false},
      {"100-continue on 1.0 is ignored",
       "POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", true, false, false, false},
      {"other expectation", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 200-ok\r\n\r\n",
       false, false, false, true},
      {"empty expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect:\r\n\r\n", false, false, false, false},
  };
  for (const Case& c : cases) {
    auto r = interpret(c.head);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->closeAfter, c.closeAfter) << c.name;
    EXPECT_EQ(r->http10KeepAlive, c.keepAlive10) << c.name;
    EXPECT_EQ(r->expectContinue, c.expectContinue) << c.name;
    EXPECT_EQ(r->expectationFailed, c.expectationFailed) << c.name;
  }
}

// Field names that differ only in letter case share one entry under one spelling, with the values
// in order of arrival. The fields that were interpreted, such as Expect and Content-Length, stay
// readable in the map, while Host does not.
TEST(InterpretRequestHead, FieldsAsHandlersSeeThem) {
  auto r = interpret(
      "POST /x HTTP/1.1\r\nhost: a\r\nx-custom: 1\r\nX-CUSTOM: 2\r\nContent-Length: 3\r\nExpect: "
      "100-continue\r\n"
      "Pragma: no-cache\r\nauthorization: A\r\nauthorization: B\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(joined(r->header, "X-Custom"), "1|2");
  // Authorization arrived last and in lower case. Finding it first, and capitalised, shows that
  // the map iterates in name order and not in arrival order.
  EXPECT_EQ(r->header.begin()->first, "Authorization");
  EXPECT_EQ(joined(r->header, "Authorization"), "A|B");
  EXPECT_EQ(joined(r->header, "Expect"), "100-continue");
  EXPECT_EQ(joined(r->header, "Cache-Control"), "no-cache");
  EXPECT_EQ(joined(r->header, "Content-Length"), "3");
  EXPECT_FALSE(r->header.has("Host"));

  struct PragmaCase {
    const char* fields;
    const char* cacheControl;
  } pragmas[] = {
      {"Pragma: no-cache\r\n", "no-cache"},
      {"Pragma: no-cache\r\nCache-Control: max-age=0\r\n", "max-age=0"},
      {"Pragma: No-Cache\r\n", "<absent>"},
      {"Pragma: no-cache, x\r\n", "<absent>"},
      {"Pragma: x\r\nPragma: no-cache\r\n", "<absent>"},
  };
  for (const PragmaCase& c : pragmas) {
    // The case holds complete field lines with their line ends, so the single CRLF added here is
    // the blank line that closes the head.
    auto p = interpret(std::string("GET / HTTP/1.1\r\nHost: a\r\n") + c.fields + "\r\n");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(joined(p->header, "Cache-Control"), c.cacheControl) << c.fields;
  }
}

}  // namespace
}  // namespace orvane
