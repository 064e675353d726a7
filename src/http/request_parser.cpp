#include "http/request_parser.h"

#include <cstring>

#include "http/ascii.h"
#include "http/header_map.h"

namespace orvane {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A request-target holds no white space or control bytes; obs-text is tolerated.
bool isTargetByte(unsigned char c) {
  return c > 0x20 && c != 0x7f;
}

// A line without its ending: LF, or CR LF (RFC 9112 2.2 lets a recipient accept a bare
// LF). A CR anywhere else is left in place and refused by the byte checks.
std::string_view withoutEnding(std::string_view line) {
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// field-line = field-name ":" OWS field-value OWS. A line that begins with white space
// is obsolete line folding (or white space after the request line): both are refused,
// since a peer that unfolds would frame the request differently (RFC 9112 5.2, 2.2).
bool isValidFieldLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isTchar(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return false;
  for (++i; i < line.size(); ++i) {
    if (!isFieldValueByte(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

}  // namespace

bool FieldLines::next(FieldLine& field) {
  if (rest_.empty()) return false;
  std::size_t end = rest_.find('\n');
  std::string_view line = withoutEnding(rest_.substr(0, end + 1));
  rest_.remove_prefix(end + 1);
  std::size_t colon = line.find(':');
  field.name = line.substr(0, colon);
  field.value = trimOws(line.substr(colon + 1));
  return true;
}

// request-line = method SP request-target SP HTTP-version
// HTTP-version = "HTTP/" DIGIT "." DIGIT
bool RequestHeadParser::checkRequestLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isTchar(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0 || i == line.size() || line[i] != ' ') return false;
  methodLength_ = static_cast<std::uint32_t>(i);
  std::size_t targetBegin = ++i;
  while (i < line.size() && isTargetByte(static_cast<unsigned char>(line[i]))) ++i;
  if (i == targetBegin || i == line.size() || line[i] != ' ') return false;
  targetLength_ = static_cast<std::uint32_t>(i - targetBegin);
  std::string_view version = line.substr(i + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7])) {
    return false;
  }
  versionMajor_ = version[5] - '0';
  versionMinor_ = version[7] - '0';
  return true;
}

RequestHeadParser::Status RequestHeadParser::parse(std::string_view buf) {
  if (headLength_ != 0) return Status::complete;
  for (;;) {
    const char* from = buf.data() + searchFrom_;
    const void* lf = searchFrom_ < buf.size() ? std::memchr(from, '\n', buf.size() - searchFrom_) : nullptr;
    if (lf == nullptr) {
      searchFrom_ = buf.size();
      // The head has not ended within the bytes allowed for it.
      if (buf.size() > kMaxHeadBytes) return fail(HttpError::headTooLarge);
      return Status::needMore;
    }
    std::size_t lineEnd = static_cast<const char*>(lf) - buf.data() + 1;
    if (lineEnd > kMaxHeadBytes) return fail(HttpError::headTooLarge);
    std::string_view line = withoutEnding(buf.substr(lineBegin_, lineEnd - lineBegin_));
    if (!haveRequestLine_) {
      // An empty line before the request line is refused like any other malformed one.
      if (!checkRequestLine(line)) return fail(HttpError::badRequest);
      if (versionMajor_ != 1) return fail(HttpError::versionNotSupported);
      haveRequestLine_ = true;
      fieldsBegin_ = lineEnd;
    } else if (line.empty()) {
      fieldsEnd_ = lineBegin_;
      headLength_ = lineEnd;
      return Status::complete;
    } else if (!isValidFieldLine(line)) {
      return fail(HttpError::badRequest);
    }
    lineBegin_ = searchFrom_ = lineEnd;
  }
}

RequestLine RequestHeadParser::requestLine(std::string_view buf) const {
  RequestLine line;
  line.method = buf.substr(0, methodLength_);
  line.target = buf.substr(methodLength_ + 1, targetLength_);
  line.versionMajor = versionMajor_;
  line.versionMinor = versionMinor_;
  return line;
}

FieldLines RequestHeadParser::fields(std::string_view buf) const {
  return FieldLines(buf.substr(fieldsBegin_, fieldsEnd_ - fieldsBegin_));
}

}  // namespace orvane
