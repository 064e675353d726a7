// An exchange on an HTTP/1.1 connection: the request written (with its body, or the body
// after 100 Continue), the answer parsed from the connection's buffer as the caller takes
// it, and the request sent again when a kept connection turned out to be closed.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include "client/client_error.h"
#include "client/connector.h"
#include "client/exchange.h"
#include "client/upstream_fields.h"

namespace orvane {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes gathered into one piece for the caller before reading stops until it takes them.
constexpr std::size_t kPieceTarget = 16 * 1024;
// A small body is copied behind the head so that both go out in one send() of one buffer
// (cheaper in the kernel than sendmsg() of two), and over TLS in one record.
constexpr std::size_t kCopyLimit = 16 * 1024;
constexpr std::size_t kHeadRoom = 512;

bool isPeerGone(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == ClientError::peerClosed;
}

bool hasField(const FieldList& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

}  // namespace

void Exchange::useConnection(H1ConnectionPtr c) {
  conn_ = std::move(c);
  conn_->setReader(this);
  state_ = State::waiting;
  writeRequest();
  conn_->armRead();
}

void Exchange::writeRequest() {
  std::string& out = conn_->headBuffer();
  out.clear();
  RequestHeadParts parts;
  parts.method = hop_.method;
  parts.target = hop_.target;
  parts.host = hop_.hostField;
  std::string absolute;
  std::string proxyAuthorization;
  if (forwardsToProxy(proxy(), hop_.https)) {
    // absolute-form = absolute-URI (RFC 9112 3.2.2), without user info or fragment.
    absolute = "http://" + hop_.hostField + hop_.target;
    parts.target = absolute;
    if (proxy().hasCredentials()) {
      proxyAuthorization = basicProxyAuthorization(proxy().user, proxy().password);
      parts.proxyAuthorization = proxyAuthorization;
    }
  }
  parts.fields = &hop_.fields;
  static const std::string agent = std::string(kDefaultUserAgentToken) + "1.1";
  if (hop_.defaultUserAgent) parts.userAgent = agent;
  parts.hasBody = hop_.body != nullptr;
  parts.contentLength = hop_.body ? hop_.body->size() : 0;
  const bool body = hop_.body && !hop_.body->empty() && !expectContinue_;
  const bool copyBody = body && hop_.body->size() <= kCopyLimit;
  // Room for a head of the usual size and the body behind it, allocated once.
  out.reserve(kHeadRoom + (copyBody ? hop_.body->size() : 0));
  writeRequestHead(out, parts);
  request_ = Request::writingHead;
  auto done = [self = shared_from_this(), c = conn_, headOnly = expectContinue_,
               attempt = resends_.connectionAttempt](error_code ec, std::size_t n) {
    c->headWritten();
    if (attempt == self->resends_.connectionAttempt) self->onWritten(ec, n, headOnly);
  };
  Stream& stream = conn_->stream();
  if (!body) {
    stream.write(asio::buffer(out), std::move(done));
  } else if (copyBody) {
    out += *hop_.body;
    stream.write(asio::buffer(out), std::move(done));
  } else {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(*hop_.body)};
    stream.write(buffers, std::move(done));
  }
}

void Exchange::writeBody() {
  pool_.deadlines().cancel(requestDeadline_);
  if (!conn_ || state_ == State::ended) {
    request_ = Request::interrupted;
    return;
  }
  request_ = Request::writingBody;
  conn_->stream().write(asio::buffer(*hop_.body),
                        [self = shared_from_this(), c = conn_, attempt = resends_.connectionAttempt](
                            error_code ec, std::size_t n) {
                          if (attempt == self->resends_.connectionAttempt) self->onWritten(ec, n, false);
                        });
}

void Exchange::onWritten(error_code ec, std::size_t n, bool headOnly) {
  bytesWritten_ += n;
  if (state_ == State::ended || !conn_ || ec) {
    request_ = Request::interrupted;
    if (ec && state_ != State::ended && conn_) onConnectionError(ec);
    return;
  }
  if (headOnly) {
    if (parser_.headDone()) {  // a final answer came first: the body is never sent
      request_ = Request::withheld;
      if (body_ == Body::ended) release(false);
      return;
    }
    request_ = Request::awaitingContinue;
    pool_.deadlines().set(requestDeadline_, Clock::now() + kContinueWait);
    return;
  }
  request_ = Request::sent;
  if (body_ == Body::ended) release(reusable());
}

// Uses what the connection has buffered; reads more only while the caller (or the
// discard) wants it.
void Exchange::onInput() {
  while (conn_ && state_ != State::ended && body_ != Body::ended) {
    const bool discarding = body_ == Body::discarding;
    if (state_ == State::body && !discarding && piece_.size() >= kPieceTarget) return;  // until taken
    std::string_view in = conn_->buffered();
    std::size_t room = discarding ? SIZE_MAX : kPieceTarget - std::min(kPieceTarget, piece_.size());
    AnswerParser::Step step = parser_.parse(in, room);
    conn_->consume(step.consumed);
    switch (step.status) {
      case AnswerParser::Status::needMore: conn_->armRead(); return;
      case AnswerParser::Status::interim:
        if (parser_.interimStatus() == 100 && request_ == Request::awaitingContinue) writeBody();
        break;
      case AnswerParser::Status::head: finalHead(parser_.status(), std::move(parser_.fields())); break;
      case AnswerParser::Status::data:
        if (discarding) {
          discarded_ += step.data.size();
          if (discarded_ > kDiscardLimit) {
            release(false);
            return;
          }
        } else {
          piece_.append(step.data);
          wake();
        }
        break;
      case AnswerParser::Status::done: break;
      case AnswerParser::Status::error: fail(step.error); return;
    }
    if (state_ == State::body && parser_.done()) {
      onAnswerEnd();
      return;
    }
  }
}

void Exchange::onAnswerEnd() {
  body_ = Body::ended;
  wake();
  if (writingNow()) {
    // The request is still going out (its completion may just not have run yet): the
    // connection is settled when it has, or closed if that takes long.
    pool_.deadlines().set(requestDeadline_, Clock::now() + kContinueWait);
    return;
  }
  release(reusable());
}

// Reusable only when the request went out whole, the answer ended by its framing and
// allows it, and nothing follows the answer.
bool Exchange::reusable() const {
  return parser_.done() && parser_.keepAlive() && request_ == Request::sent && conn_ &&
         conn_->buffered().empty();
}

bool Exchange::mayResend(const error_code& ec) const {
  if (resends_.h1Resent || !conn_ || !conn_->reused() || parser_.started() || !isPeerGone(ec)) return false;
  // While a write is in flight, how much of it the kernel took is not known yet.
  if (bytesWritten_ == 0 && !writingNow()) return true;
  const std::string& m = hop_.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" ||
         hasField(hop_.fields, "Idempotency-Key") || hasField(hop_.fields, "X-Idempotency-Key");
}

void Exchange::onConnectionError(error_code ec) {
  if (state_ == State::ended || !conn_) return;
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    AnswerParser::Step step = parser_.eof();
    if (step.status == AnswerParser::Status::done && parser_.headDone()) {
      // A body that runs to the close has ended.
      if (writingNow()) request_ = Request::interrupted;  // nothing more can be written either
      body_ = Body::ended;
      release(false);
      wake();
      return;
    }
    ec = step.error ? step.error : ec;
  }
  if (mayResend(ec)) {
    // The endpoint closed the kept connection before this request reached it, or the
    // request may safely be sent twice: once more, on a new connection.
    resends_.h1Resent = true;
    ++resends_.connectionAttempt;
    leftBefore_ = leftBefore_ || bytesWritten_ > 0 || writingNow();
    H1ConnectionPtr old = std::move(conn_);
    old->setReader(nullptr);
    old->close();
    parser_ = AnswerParser(isHead());
    bytesWritten_ = 0;
    request_ = Request::unsent;
    connect();
    return;
  }
  fail(ec);
}

}  // namespace orvane
