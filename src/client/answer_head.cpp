/*
 * Turns the lines of an answer's head into a status and a field map, then adapts the fields for
 * the caller. The reader alternates between two states: outside a head it expects a status line,
 * inside one it takes fields until a blank line. A new status line discards the previous head's
 * fields, while the count of interim answers runs on across heads.
 */
#include "client/answer_head.h"

#include <string>

#include "http/ascii.h"

namespace orvane {
namespace {

// status-line = HTTP-version SP status-code SP [ reason-phrase ]; HTTP/2 heads rendered
// as lines ("HTTP/2 200 ") fit the same shape.
int parseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return -1;
  auto sp = line.find(' ');
  // The reason phrase and the space before it may be missing: "HTTP/2 200" has its space at 6 and
  // exactly 6 + 4 characters.
  if (sp == std::string_view::npos || line.size() < sp + 4) return -1;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  // Refuses a longer number such as "HTTP/1.1 2000".
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return -1;
  return code < 100 ? -1 : code;
}

}  // namespace

AnswerHeadReader::Step AnswerHeadReader::line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!inHead_) {
    int code = parseStatusLine(text);
    if (code < 0) return Step::malformed;
    status_ = code;
    fields_.clear();
    lastName_.clear();
    inHead_ = true;
    return Step::more;
  }
  if (text.empty()) {
    inHead_ = false;
    // 1xx answers but 101 are interim (RFC 9110 15.2); 101 ends the exchange's head too.
    if (status_ >= 100 && status_ < 200 && status_ != 101) {
      // The fifth interim answer gives 5 > 5, still interimEnd; the sixth gives tooManyInterim.
      return ++interim_ > kMaxInterimAnswers ? Step::tooManyInterim : Step::interimEnd;
    }
    return Step::finalEnd;
  }
  if (text.front() == ' ' || text.front() == '\t') {
    // obs-fold (RFC 9112 5.2): the line continues the previous field's value.
    if (lastName_.empty()) return Step::malformed;
    const auto* values = fields_.find(lastName_);
    if (values == nullptr || values->empty()) return Step::malformed;
    // Copied because the erase below destroys the stored values; adding them all back keeps the
    // earlier values of a repeated field.
    HeaderMap::Values copy = *values;
    std::string& last = copy.back();
    std::string_view more = trimOws(text);
    if (!more.empty()) {
      if (!last.empty()) last += ' ';
      last += more;
    }
    fields_.erase(lastName_);
    for (auto& v : copy) fields_.add(lastName_, std::move(v));
    return Step::more;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Step::malformed;
  std::string_view name = text.substr(0, colon);
  // As written: the map finds and files a name in any spelling.
  lastName_.assign(name);
  fields_.add(name, std::string(trimOws(text.substr(colon + 1))));
  return Step::more;
}

FinalFields finalFields(HeaderMap fields, bool gzipRequested) {
  FinalFields out;
  bool chunked = false;
  if (const auto* te = fields.find("Transfer-Encoding")) {
    for (const auto& value : *te) {
      if (asciiLower(value).find("chunked") != std::string::npos) chunked = true;
    }
    fields.erase("Transfer-Encoding");
  }
  if (chunked) {
    fields.erase("Content-Length");
    fields.erase("Trailer");
  }
  // Only a sole "gzip" matches; "gzip, br" leaves the body and its fields as they came.
  if (gzipRequested && asciiLower(trimOws(fields.first("Content-Encoding"))) == "gzip") {
    out.decodeGzip = true;
    fields.erase("Content-Encoding");
    // This length counts the compressed bytes, not the decoded ones the caller reads.
    fields.erase("Content-Length");
  }
  out.fields = std::move(fields);
  return out;
}

}  // namespace orvane
