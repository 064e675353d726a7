/*
 * Drives the incremental head parser with whole, split and byte-by-byte input and checks status,
 * error code, head length and the parts it returns. Every parse call gets the bytes from the very
 * start of the head, not just the newly arrived ones, and the same parser object is kept between
 * calls so that it can resume. The request line and the fields are read only after complete, from
 * the same bytes. Size tests then probe both sides of the limit.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using Status = RequestHeadParser::Status;

// Holds copies of the parts, so a result can be compared after its parser is gone. The error means
// something only when status is error, and the remaining members keep their defaults unless the
// head is complete.
struct Parsed {
  Status status = Status::needMore;
  HttpError error = HttpError::badRequest;
  std::size_t length = 0;
  std::string method, target;
  int major = 0, minor = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

Parsed parseAll(std::string_view bytes) {
  RequestHeadParser p;
  Parsed out;
  out.status = p.parse(bytes);
  if (out.status == Status::error) out.error = p.error();
  // An unfinished or refused head has no parts to read, so the accessors below are reached only
  // after complete.
  if (out.status != Status::complete) return out;
  out.length = p.headLength();
  RequestLine line = p.requestLine(bytes);
  out.method = line.method;
  out.target = line.target;
  out.major = line.versionMajor;
  out.minor = line.versionMinor;
  FieldLines fields = p.fields(bytes);
  // One FieldLine is reused: next fills it and returns false after the last line, and the loop
  // copies name and value out before the following call overwrites them.
  FieldLine f;
  while (fields.next(f)) out.fields.emplace_back(f.name, f.value);
  return out;
}

// Feeds the bytes one at a time, as a slow client would send them.
Parsed parseByteByByte(std::string_view bytes) {
  RequestHeadParser p;
  Parsed out;
  // Passes growing prefixes, so the third call for "GET / HTTP/1.1" sees "GET". Empty input makes
  // no call and stays at needMore.
  for (std::size_t n = 1; n <= bytes.size(); ++n) {
    out.status = p.parse(bytes.substr(0, n));
    // Stops at the first final status, which for a malformed head may come well before the last
    // byte. The parser is not called again after that.
    if (out.status != Status::needMore) break;
  }
  if (out.status == Status::error) out.error = p.error();
  if (out.status == Status::complete) out.length = p.headLength();
  return out;
}

// Only the syntax is judged here: an HTTP/1.1 head without Host is complete, and it is the
// interpreter that refuses it. A well-formed version with another major number gives
// versionNotSupported, while a malformed one such as "HTTP/1.10" gives badRequest like the other
// errors. A bare LF may end a line, but a CR without LF may not.
TEST(RequestHeadParser, Outcomes) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that a row can contain a NUL. That row passes its
    // size by hand: 16 bytes of request line, 6 of field and 4 of line ends make 26, and it has to
    // be recounted if the text changes.
    std::string bytes;
    Status status;
    // Rows that expect badRequest leave this out. For complete and needMore it is never compared.
    HttpError error = HttpError::badRequest;
  } cases[] = {
      {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::complete},
      {"bare LF endings", "GET / HTTP/1.1\nHost: a\n\n", Status::complete},
      {"mixed endings", "GET / HTTP/1.1\r\nHost: a\n\r\n", Status::complete},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", Status::complete},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", Status::complete},
      {"custom method", "PURGE-ALL / HTTP/1.1\r\n\r\n", Status::complete},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", Status::complete},
      {"obs-text in value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", Status::complete},
      {"obs-text in target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", Status::complete},
      {"empty value", "GET / HTTP/1.1\r\nX:\r\n\r\n", Status::complete},
      {"tab in value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", Status::complete},
      {"head not ended", "GET / HTTP/1.1\r\nHost: a\r\n", Status::needMore},
      {"request line not ended", "GET / HTTP/1.1", Status::needMore},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Status::error, HttpError::versionNotSupported},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", Status::error, HttpError::versionNotSupported},
      {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", Status::error},
      {"HTTP/1", "GET / HTTP/1\r\n\r\n", Status::error},
      {"lower-case version", "GET / http/1.1\r\n\r\n", Status::error},
      {"no version", "GET /\r\n\r\n", Status::error},
      {"leading CRLF", "\r\nGET / HTTP/1.1\r\n\r\n", Status::error},
      {"double blank", "GET  / HTTP/1.1\r\n\r\n", Status::error},
      {"blank in target", "GET /a b HTTP/1.1\r\n\r\n", Status::error},
      {"tab separator", "GET\t/ HTTP/1.1\r\n\r\n", Status::error},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", Status::error},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\n\r\n", Status::error},
      {"bad method byte", "GE(T / HTTP/1.1\r\n\r\n", Status::error},
      {"empty method", " / HTTP/1.1\r\n\r\n", Status::error},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Status::error},
      {"paren in name", "GET / HTTP/1.1\r\nX(a): b\r\n\r\n", Status::error},
      {"empty name", "GET / HTTP/1.1\r\n: b\r\n\r\n", Status::error},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Status::error},
      {"control byte in value", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", Status::error},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), Status::error},
      {"DEL in value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", Status::error},
      {"bare CR in value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Status::error},
      {"bare CR ending a line", "GET / HTTP/1.1\r\nX: a\r\rY: b\r\n\r\n", Status::error},
      {"CR CR LF after request line", "GET / HTTP/1.1\r\r\n\r\n", Status::error},
      {"obs-fold", "GET / HTTP/1.1\r\nX: one\r\n two\r\n\r\n", Status::error},
      {"tab fold", "GET / HTTP/1.1\r\nX: one\r\n\ttwo\r\n\r\n", Status::error},
      {"blank before first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", Status::error},
      {"CR CR LF as end", "GET / HTTP/1.1\r\nX: a\r\n\r\r\n", Status::error},
  };
  for (const Case& c : cases) {
    Parsed whole = parseAll(c.bytes);
    EXPECT_EQ(whole.status, c.status) << c.name;
    if (c.status == Status::error) {
      EXPECT_EQ(whole.error, c.error) << c.name;
    }
    // The same bytes arriving one at a time give the same outcome.
    Parsed slow = parseByteByByte(c.bytes);
    EXPECT_EQ(slow.status, c.status) << c.name << " (byte by byte)";
    if (c.status == Status::error) {
      EXPECT_EQ(slow.error, c.error) << c.name << " (byte by byte)";
    }
    if (c.status == Status::complete) {
      // The byte-by-byte run reports complete on the prefix that ends the head, so equal lengths
      // show that neither run counted too much or too little.
      EXPECT_EQ(slow.length, whole.length) << c.name;
    }
  }
}

TEST(RequestHeadParser, PartsOfTheHead) {
  // Mixes a value without text, one padded with blanks and tabs on both sides, a line ended by a
  // bare LF with no blank after its colon, and a repeated name, followed by four body bytes.
  std::string bytes =
      "POST /a/b?x=1 HTTP/1.2\r\nHost: example.com\r\nX-Empty:\r\nX-Pad: \t padded value \t\r\n"
      "x-lower:v\nSet: 1\r\nSet: 2\r\n\r\nBODY";
  Parsed p = parseAll(bytes);
  ASSERT_EQ(p.status, Status::complete);
  EXPECT_EQ(p.length, bytes.size() - 4);  // the body is not part of the head
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.target, "/a/b?x=1");
  EXPECT_EQ(p.major, 1);
  EXPECT_EQ(p.minor, 2);
  // The parser trims the padding but keeps names as sent and repeated fields apart, in order.
  // Uniform spelling and merging happen later, in the header map.
  std::vector<std::pair<std::string, std::string>> want{
      {"Host", "example.com"}, {"X-Empty", ""}, {"X-Pad", "padded value"},
      {"x-lower", "v"},        {"Set", "1"},    {"Set", "2"}};
  EXPECT_EQ(p.fields, want);
}

TEST(RequestHeadParser, HeadSizeLimit) {
  const std::size_t limit = RequestHeadParser::kMaxHeadBytes;
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  // The start takes 19 bytes and the ending 4, so headOf(70000) has a value of 69977 bytes. A
  // total below 23 would wrap the unsigned subtraction.
  auto headOf = [&](std::size_t total) {
    // A head of exactly `total` bytes, ending in CRLF CRLF.
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // The limit is inclusive and counts the closing blank line: exactly limit bytes pass, one more
  // fails.
  EXPECT_EQ(parseAll(headOf(limit)).status, Status::complete);
  Parsed over = parseAll(headOf(limit + 1));
  EXPECT_EQ(over.status, Status::error);
  EXPECT_EQ(over.error, HttpError::headTooLarge);
  // A head that has not ended within the limit is refused before it ends.
  Parsed unended = parseAll(start + std::string(limit, 'a'));
  EXPECT_EQ(unended.status, Status::error);
  EXPECT_EQ(unended.error, HttpError::headTooLarge);
  // Exactly limit bytes without an end is still needMore; the refusal comes only with the byte
  // after that.
  EXPECT_EQ(parseAll(start + std::string(limit - start.size(), 'a')).status, Status::needMore);
  // One value longer than 64 KiB is fine while the head stays within the limit.
  EXPECT_EQ(parseAll(headOf(70000)).status, Status::complete);
}

TEST(RequestHeadParser, ResumesWhereItStopped) {
  // Large pieces, as reads deliver them: the result does not depend on the split.
  std::string bytes = "GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(10000, 'v') + "\r\n\r\n";
  // The request line ends at 17, the Host line at 26, and the long value runs from 34 to 10034. So
  // the splits fall inside the method, between "/" and "x", right after a line end, one byte into
  // a field name, within the next name, within the value, and at 10035 between a CR and its LF.
  for (std::size_t split : {1u, 5u, 17u, 18u, 30u, 5000u, 10035u}) {
    RequestHeadParser p;
    ASSERT_EQ(p.parse(std::string_view(bytes).substr(0, split)), Status::needMore) << split;
    // The second call passes the whole buffer again, not the rest after the split.
    ASSERT_EQ(p.parse(bytes), Status::complete) << split;
    EXPECT_EQ(p.headLength(), bytes.size());
    EXPECT_EQ(p.requestLine(bytes).target, "/x");
  }
}

}  // namespace
}  // namespace orvane
