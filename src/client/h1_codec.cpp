#include "client/h1_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "client/client_error.h"
#include "http/ascii.h"
#include "http/request_head.h"

namespace orvane {

namespace {

// Copies pieces into a region sized for them beforehand.
class Writer {
 public:
  // No bounds check is made: the region must hold the sum of all pieces written.
  explicit Writer(char* at) : at_(at) {}
  Writer& operator<<(std::string_view s) {
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
    return *this;
  }

 private:
  char* at_;
};

// An empty value is written as "Name:" with no trailing space. Measuring and copying both call
// this, so the two passes agree on the length.
std::string_view separator(const std::string& value) {
  return value.empty() ? ":" : ": ";
}

}  // namespace

// request-line = method SP request-target SP HTTP-version
// The head is measured first and then copied into place, in one growth of `out`.
void writeRequestHead(std::string& out, const RequestHeadParts& parts) {
  constexpr std::string_view kVersionAndHost = " HTTP/1.1\r\nHost: ";
  constexpr std::string_view kCrLf = "\r\n";
  constexpr std::string_view kUserAgent = "User-Agent: ";
  constexpr std::string_view kProxyAuthorization = "Proxy-Authorization: ";
  constexpr std::string_view kContentLength = "Content-Length: ";
  // The 20 digits of the largest 64-bit number fit, so the result of to_chars needs no error
  // check.
  char digits[24];
  std::string_view length;
  if (parts.hasBody) {
    const char* end = std::to_chars(digits, digits + sizeof digits, parts.contentLength).ptr;
    length = std::string_view(digits, static_cast<std::size_t>(end - digits));
  }

  // The 1 is the space after the method; the two CRLFs end the Host line and the whole head. For
  // GET, target "/" and host "a" this gives 3 + 1 + 1 + 17 + 1 + 4 = 27 bytes.
  std::size_t size = parts.method.size() + 1 + parts.target.size() + kVersionAndHost.size() +
                     parts.host.size() + kCrLf.size() * 2;
  if (parts.fields != nullptr) {
    for (const auto& [name, value] : *parts.fields)
      size += name.size() + separator(value).size() + value.size() + kCrLf.size();
  }
  if (!parts.userAgent.empty()) size += kUserAgent.size() + parts.userAgent.size() + kCrLf.size();
  if (!parts.proxyAuthorization.empty())
    size += kProxyAuthorization.size() + parts.proxyAuthorization.size() + kCrLf.size();
  // Depends on hasBody and not on the length, so an empty body still announces "Content-Length:
  // 0".
  if (parts.hasBody) size += kContentLength.size() + length.size() + kCrLf.size();

  const std::size_t start = out.size();
  out.resize(start + size);
  // The pointer is taken after the resize, which may have moved the buffer. From here on the
  // conditions must mirror the measuring pass, or the writes miss the reserved size.
  Writer w(out.data() + start);
  w << parts.method << " " << parts.target << kVersionAndHost << parts.host << kCrLf;
  if (parts.fields != nullptr) {
    for (const auto& [name, value] : *parts.fields) w << name << separator(value) << value << kCrLf;
  }
  if (!parts.userAgent.empty()) w << kUserAgent << parts.userAgent << kCrLf;
  if (!parts.proxyAuthorization.empty()) w << kProxyAuthorization << parts.proxyAuthorization << kCrLf;
  if (parts.hasBody) w << kContentLength << length << kCrLf;
  w << kCrLf;
}

// Failure is permanent: later parse() calls land in the failed state and report malformedAnswer,
// whatever the first error was.
AnswerParser::Step AnswerParser::fail(boost::system::error_code ec, std::size_t consumed) {
  state_ = State::failed;
  Step step;
  step.status = Status::error;
  step.consumed = consumed;
  step.error = ec;
  return step;
}

AnswerParser::Step AnswerParser::parse(std::string_view in, std::size_t maxData) {
  if (!in.empty()) started_ = true;
  switch (state_) {
    case State::head: {
      std::size_t used = 0;
      for (;;) {
        std::string_view rest = in.substr(used);
        // Resumes where the last search stopped: if 10 bytes of a line had no LF and 15 are
        // offered now, only the last 5 are searched. The subtraction relies on the caller offering
        // the unconsumed bytes again.
        const void* lf = std::memchr(rest.data() + scanned_, '\n', rest.size() - scanned_);
        if (lf == nullptr) {
          // The unfinished line counts too, so a peer that never sends LF cannot make the caller
          // buffer without limit.
          if (headBytes_ + rest.size() > maxHead_) return fail(ClientError::headTooLarge, used);
          scanned_ = rest.size();
          return Step{Status::needMore, used, {}, {}};
        }
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1;
        scanned_ = 0;
        headBytes_ += length;
        if (headBytes_ > maxHead_) return fail(ClientError::headTooLarge, used);
        std::string_view line = rest.substr(0, length);
        if (atLineStart_) {
          // HTTP-version = "HTTP/" DIGIT "." DIGIT; only 1.x is spoken here.
          if (!line.starts_with("HTTP/1.")) return fail(ClientError::malformedAnswer, used);
          http10_ = line.starts_with("HTTP/1.0");
          atLineStart_ = false;
        }
        used += length;
        switch (head_.line(line)) {
          case AnswerHeadReader::Step::more: break;
          case AnswerHeadReader::Step::interimEnd:
            interimStatus_ = head_.status();
            atLineStart_ = true;
            // Every interim head starts with a fresh budget, and the next line must again be a
            // status line.
            headBytes_ = 0;
            return Step{Status::interim, used, {}, {}};
          case AnswerHeadReader::Step::tooManyInterim: return fail(ClientError::tooManyInterim, used);
          case AnswerHeadReader::Step::malformed: return fail(ClientError::malformedAnswer, used);
          case AnswerHeadReader::Step::finalEnd: return finishHead(used);
        }
      }
    }
    case State::length: {
      // The smallest of three limits, so bytes beyond the body stay unconsumed. The last run is
      // returned as data, and the following call reports done.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size(), maxData}));
      if (n == 0) return Step{Status::needMore, 0, {}, {}};
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::done;
      return Step{Status::data, n, in.substr(0, n), {}};
    }
    case State::chunked: {
      // A maxData of 0 becomes 1 here, while the length and close states answer it with needMore.
      ChunkedDecoder::Step s = chunked_.decode(in, std::max<std::size_t>(maxData, 1));
      if (chunked_.failed()) return fail(ClientError::malformedAnswer, s.consumed);
      if (chunked_.done()) state_ = State::done;
      if (!s.data.empty()) return Step{Status::data, s.consumed, s.data, {}};
      if (state_ == State::done) return Step{Status::done, s.consumed, {}, {}};
      return Step{Status::needMore, s.consumed, {}, {}};
    }
    case State::close: {
      std::size_t n = std::min(in.size(), maxData);
      if (n == 0) return Step{Status::needMore, 0, {}, {}};
      return Step{Status::data, n, in.substr(0, n), {}};
    }
    case State::done: return Step{Status::done, 0, {}, {}};
    case State::failed: return fail(ClientError::malformedAnswer);
  }
  return fail(ClientError::malformedAnswer);
}

// RFC 9112 6.3: the framing of a response, in order of precedence.
AnswerParser::Step AnswerParser::finishHead(std::size_t consumed) {
  const int code = head_.status();
  HeaderMap& fields = head_.fields();
  const HeaderMap::Values* connection = fields.find("Connection");
  keepAlive_ = http10_ ? hasToken(connection, "keep-alive") && !hasToken(connection, "close")
                       : !hasToken(connection, "close");
  if (code == 101) keepAlive_ = false;  // the connection now speaks another protocol
  const HeaderMap::Values* te = fields.find("Transfer-Encoding");
  const HeaderMap::Values* cl = fields.find("Content-Length");
  if (headRequest_ || code < 200 || code == 204 || code == 304) {
    framing_ = Framing::none;
  } else if (te != nullptr) {
    // A final "chunked" frames the body; any other coding runs to the close. With a
    // Content-Length beside it, the connection is not trusted again.
    std::string_view last = te->empty() ? std::string_view() : std::string_view(te->back());
    auto comma = last.rfind(',');
    if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
    HeaderMap::Values lastOnly{std::string(trimOws(last))};
    framing_ = hasToken(&lastOnly, "chunked") ? Framing::chunked : Framing::close;
    if (cl != nullptr) keepAlive_ = false;
  } else if (cl != nullptr) {
    // Repeated equal values count once; differing ones are malformed (RFC 9112 6.3 item 5).
    for (const std::string& value : *cl) {
      if (value != cl->front()) return fail(ClientError::malformedAnswer, consumed);
    }
    if (!parseContentLength(cl->front(), remaining_)) return fail(ClientError::malformedAnswer, consumed);
    framing_ = Framing::length;
  } else {
    framing_ = Framing::close;
  }
  if (framing_ == Framing::close) keepAlive_ = false;
  switch (framing_) {
    case Framing::none: state_ = State::done; break;
    case Framing::length: state_ = remaining_ == 0 ? State::done : State::length; break;
    case Framing::chunked: state_ = State::chunked; break;
    case Framing::close: state_ = State::close; break;
  }
  return Step{Status::head, consumed, {}, {}};
}

// A counted or chunked body cut short, or an unfinished head, is peerClosed. Once done, repeated
// calls keep answering done.
AnswerParser::Step AnswerParser::eof() {
  if (state_ == State::close) {
    state_ = State::done;
    return Step{Status::done, 0, {}, {}};
  }
  if (state_ == State::done) return Step{Status::done, 0, {}, {}};
  return fail(ClientError::peerClosed);
}

}  // namespace orvane
