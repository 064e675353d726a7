#include "client/h1_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/client_error.h"
#include "http/request_head.h"

namespace orvane {

namespace {

void append(std::string& out, std::string_view a, std::string_view b, std::string_view c) {
  out.append(a);
  out.append(b);
  out.append(c);
}

}  // namespace

// request-line = method SP request-target SP HTTP-version
void writeRequestHead(std::string& out, const RequestHeadParts& parts) {
  append(out, parts.method, " ", parts.target);
  out.append(" HTTP/1.1\r\nHost: ");
  append(out, parts.host, "\r\n", {});
  if (parts.fields != nullptr) {
    for (const auto& [name, value] : *parts.fields) {
      append(out, name, value.empty() ? ":" : ": ", value);
      out.append("\r\n");
    }
  }
  if (!parts.userAgent.empty()) append(out, "User-Agent: ", parts.userAgent, "\r\n");
  if (!parts.proxyAuthorization.empty())
    append(out, "Proxy-Authorization: ", parts.proxyAuthorization, "\r\n");
  if (parts.hasBody) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%zu", parts.contentLength);
    append(out, "Content-Length: ", std::string_view(digits, static_cast<std::size_t>(n)), "\r\n");
  }
  out.append("\r\n");
}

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
        const void* lf = std::memchr(rest.data() + scanned_, '\n', rest.size() - scanned_);
        if (lf == nullptr) {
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
            headBytes_ = 0;
            return Step{Status::interim, used, {}, {}};
          case AnswerHeadReader::Step::tooManyInterim: return fail(ClientError::tooManyInterim, used);
          case AnswerHeadReader::Step::malformed: return fail(ClientError::malformedAnswer, used);
          case AnswerHeadReader::Step::finalEnd: return finishHead(used);
        }
      }
    }
    case State::length: {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size(), maxData}));
      if (n == 0) return Step{Status::needMore, 0, {}, {}};
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::done;
      return Step{Status::data, n, in.substr(0, n), {}};
    }
    case State::chunked: {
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
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    HeaderMap::Values lastOnly{std::string(last)};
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

AnswerParser::Step AnswerParser::eof() {
  if (state_ == State::close) {
    state_ = State::done;
    return Step{Status::done, 0, {}, {}};
  }
  if (state_ == State::done) return Step{Status::done, 0, {}, {}};
  return fail(ClientError::peerClosed);
}

}  // namespace orvane
