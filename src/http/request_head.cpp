#include "http/request_head.h"

#include <limits>

#include "http/ascii.h"

namespace orvane {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
std::size_t schemeLength(std::string_view target) {
  if (target.empty() || !isAlpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return i < target.size() && target[i] == ':' ? i : 0;
}

void splitPathAndQuery(std::string_view rest, RequestHead& head) {
  std::size_t q = rest.find('?');
  head.path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    head.hasQuery = true;
    head.query = rest.substr(q + 1);
  }
}

}  // namespace

bool parseContentLength(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  out = value;
  return true;
}

bool hasToken(const HeaderMap::Values* values, std::string_view token) {
  if (values == nullptr) return false;
  for (const std::string& value : *values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (equalsIgnoreCase(trimOws(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

boost::system::result<RequestHead> interpretRequestHead(const RequestLine& line, FieldLines fields) {
  RequestHead head;
  head.method = line.method;
  head.target = line.target;
  head.versionMajor = line.versionMajor;
  head.versionMinor = line.versionMinor;
  const bool http11 = head.atLeastHttp11();  // HTTP/1.2 and later minors read as 1.1

  // request-target = origin-form / absolute-form / authority-form / asterisk-form
  std::string_view target = line.target;
  bool authorityFromTarget = false;
  if (target == "*") {
    head.targetForm = TargetForm::asterisk;
  } else if (line.method == "CONNECT" && target.front() != '/') {
    // authority-form: only CONNECT uses it; a CONNECT with a path is routed as usual.
    head.targetForm = TargetForm::authority;
    head.host = target;
    authorityFromTarget = true;
  } else if (target.front() == '/') {
    splitPathAndQuery(target, head);
  } else {
    // absolute-form = absolute-URI; its authority replaces the Host field (RFC 9112 3.2.2).
    std::size_t scheme = schemeLength(target);
    if (scheme == 0) return HttpError::badRequest;
    head.targetForm = TargetForm::absolute;
    std::string_view rest = target.substr(scheme + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, end);
      std::size_t at = authority.rfind('@');
      if (at != std::string_view::npos) authority.remove_prefix(at + 1);  // userinfo is not the host
      head.host = authority;
      authorityFromTarget = true;
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    splitPathAndQuery(rest, head);
  }

  int hostLines = 0;
  int transferEncodingLines = 0;
  FieldLine field;
  while (fields.next(field)) {
    if (equalsIgnoreCase(field.name, "Host")) {
      if (++hostLines == 1 && !authorityFromTarget) head.host = field.value;
      continue;
    }
    if (equalsIgnoreCase(field.name, "Transfer-Encoding")) ++transferEncodingLines;
    head.header.add(field.name, std::string(field.value));
  }
  // RFC 9112 3.2: an HTTP/1.1 request needs exactly one Host field line.
  if (http11 && hostLines == 0) return HttpError::missingHost;
  if (hostLines > 1) return HttpError::duplicateHost;

  // Message body length, RFC 9112 6.1 and 6.3.
  if (const HeaderMap::Values* te = head.header.find("Transfer-Encoding")) {
    const bool chunked = transferEncodingLines == 1 && equalsIgnoreCase(te->front(), "chunked");
    head.header.erase("Transfer-Encoding");
    if (!http11) {
      // HTTP/1.0 has no transfer codings: the framing is suspect, so the connection
      // closes after this request (RFC 9112 6.1).
      head.closeAfter = true;
    } else if (!chunked) {
      // Only a lone, final "chunked" gives a length we can trust.
      return HttpError::unsupportedTransferEncoding;
    } else {
      head.body = BodyFraming::chunked;
      if (head.header.has("Content-Length")) {
        // Both framings present: chunked wins, and the connection must not be reused
        // (RFC 9112 6.3 item 3).
        head.header.erase("Content-Length");
        head.closeAfter = true;
      }
      head.header.erase("Trailer");
    }
  }
  if (head.body != BodyFraming::chunked) {
    if (const HeaderMap::Values* cl = head.header.find("Content-Length")) {
      // Repeated lines with the same value count once; differing values, lists and
      // anything but digits are refused (RFC 9112 6.3 item 5).
      for (const std::string& value : *cl) {
        if (value != cl->front()) return HttpError::badContentLength;
      }
      if (!parseContentLength(cl->front(), head.contentLength)) return HttpError::badContentLength;
      if (cl->size() > 1) head.header.set("Content-Length", std::string(cl->front()));
      if (head.contentLength > 0) head.body = BodyFraming::length;
    }
  }

  // RFC 9112 9.3: HTTP/1.1 keeps the connection unless "close"; HTTP/1.0 closes it
  // unless "keep-alive".
  const HeaderMap::Values* connection = head.header.find("Connection");
  if (http11) {
    if (hasToken(connection, "close")) head.closeAfter = true;
  } else {
    head.http10KeepAlive = hasToken(connection, "keep-alive") && !hasToken(connection, "close");
    if (!head.http10KeepAlive) head.closeAfter = true;
  }

  // RFC 9110 10.1.1: "100-continue" is honoured on HTTP/1.1 requests with a body and
  // ignored on HTTP/1.0; any other expectation cannot be met.
  if (const HeaderMap::Values* expect = head.header.find("Expect")) {
    if (hasToken(expect, "100-continue")) {
      head.expectContinue = http11 && head.body != BodyFraming::none;
    } else {
      for (const std::string& value : *expect) {
        if (!value.empty()) head.expectationFailed = true;
      }
    }
  }

  // "Pragma: no-cache" stands for "Cache-Control: no-cache" when the latter is absent
  // (RFC 9111 5.4).
  if (head.header.first("Pragma") == "no-cache" && !head.header.has("Cache-Control")) {
    head.header.set("Cache-Control", "no-cache");
  }
  return head;
}

}  // namespace orvane
