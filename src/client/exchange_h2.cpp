// An exchange on a stream of an HTTP/2 connection: the request handed to the session,
// the stream's events from it, and the whole request sent again on another connection
// after a refusal.
#include <boost/asio/post.hpp>

#include "client/client_error.h"
#include "client/exchange.h"
#include "client/upstream_fields.h"

namespace orvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// Refusals after which the exchange fails rather than trying yet another connection: in
// all, and by connections that never processed a stream.
constexpr int kMaxRefusals = 64;
constexpr int kMaxRefusalsUnprocessed = 5;
}  // namespace

void Exchange::openStream(H2Connection& c) {
  if (hop_.refusedOnHttp2) {
    fail(ClientError::h2ConnectionField);
    return;
  }
  H2Request req;
  req.method = hop_.method;
  req.scheme = "https";
  req.authority = hop_.hostField;
  req.path = hop_.target;
  req.fields = hop_.fields;
  static const FieldList defaultUserAgent{{"User-Agent", std::string(kDefaultUserAgentToken) + "2.0"}};
  if (hop_.defaultUserAgent) req.moreFields = defaultUserAgent;
  req.body = hop_.body;
  req.deferBody = expectContinue_;
  state_ = State::waiting;
  auto id = c.submit(req, this);
  if (!id) {
    fail(id.error());
    return;
  }
  h2_ = H2ConnectionPtr(&c);
  streamId_ = *id;
  streamOpened_ = true;
  if (expectContinue_) {
    request_ = Request::awaitingContinue;
    pool_.deadlines().set(requestDeadline_, Clock::now() + kContinueWait);
  } else {
    request_ = Request::sent;
  }
}

void Exchange::onInterim(int status) {
  if (status == 100 && request_ == Request::awaitingContinue) {
    request_ = Request::sent;
    pool_.deadlines().cancel(requestDeadline_);
    h2_->resumeBody(streamId_);
  }
}

void Exchange::onHead(int status, HeaderMap fields) {
  finalHead(status, std::move(fields));
}

void Exchange::onData(std::string_view bytes) {
  if (state_ != State::body) return;
  if (body_ == Body::discarding) {
    discarded_ += bytes.size();
    if (discarded_ > kDiscardLimit) {
      release(false);  // resets the stream
      return;
    }
    h2_->consumed(streamId_, bytes.size());
    return;
  }
  piece_.append(bytes);
  wake();
}

void Exchange::onClose(const H2StreamEnd& end) {
  streamId_ = 0;
  if (state_ == State::ended) return;
  if (!end.error) {
    body_ = Body::ended;
    release(false);
    return;
  }
  // A connection that processed streams and then refuses more is ending its turn (a GOAWAY
  // after so many requests, a stream limit reached in passing): going elsewhere is always
  // right, and the exchange's own deadline bounds it. Only refusals by connections that
  // never processed anything count against the attempts, so that a peer refusing every
  // stream does not get a new connection per refusal without end.
  const bool counted = h2_ == nullptr || !h2_->processedAny();
  if (end.retryable && state_ != State::body && ++resends_.h2Refusals <= kMaxRefusals &&
      (!counted || ++resends_.h2RefusalsUnprocessed <= kMaxRefusalsUnprocessed)) {
    // Refused before the endpoint processed it (REFUSED_STREAM, or above a GOAWAY's last
    // stream): the whole request goes again, on another connection.
    resends_.refusedBy = h2_.get();
    streamOpened_ = false;
    h2_.reset();
    request_ = Request::unsent;
    pool_.deadlines().cancel(requestDeadline_);
    state_ = State::dialing;
    asio::post(pool_.executor(), [self = shared_from_this()] {
      if (!self->ended()) self->pool_.admit(*self, self->key(), self->hop_.https);
    });
    return;
  }
  fail(end.error);
}

}  // namespace orvane
