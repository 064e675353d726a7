#include "client/h2_connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "client/client_error.h"
#include "metrics/counters.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;

H2Connection::H2Connection(H2ConnectionOwner& owner, asio::io_context::executor_type executor,
                           Deadlines& deadlines, std::string poolKey, std::unique_ptr<Stream> stream)
    : owner_(owner),
      executor_(executor),
      deadlines_(deadlines),
      poolKey_(std::move(poolKey)),
      stream_(std::move(stream)),
      in_(kReadBuffer) {
  if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(1);
}

H2Connection::~H2Connection() {
  if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(-1);
}

void H2Connection::start() {
  lastRead_ = Clock::now();
  deadlines_.set(liveness_, lastRead_ + kQuietLimit);
  armRead();
  flushSoon();  // the preface and our SETTINGS
}

result<std::int32_t> H2Connection::submit(const H2Request& req, H2StreamSink* sink) {
  auto id = session_.submit(req, sink);
  deadlines_.cancel(idleDeadline_);
  flushSoon();
  return id;
}

void H2Connection::consumed(std::int32_t id, std::size_t n) {
  session_.consumed(id, n);
  flushSoon();
}

void H2Connection::cancel(std::int32_t id) {
  session_.cancel(id);
  flushSoon();
}

void H2Connection::resumeBody(std::int32_t id) {
  session_.resumeBody(id);
  flushSoon();
}

void H2Connection::armRead() {
  if (reading_ || closed_) return;
  reading_ = true;
  stream_->readSome(asio::buffer(in_),
                    [self = H2ConnectionPtr(this)](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void H2Connection::onRead(error_code ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    close(writeFailure_ ? writeFailure_ : ec);
    return;
  }
  H2ConnectionPtr keep(this);
  lastRead_ = Clock::now();
  if (error_code rec = session_.receive(std::string_view(in_.data(), n))) {
    flush();  // the GOAWAY that says why, if the write still goes
    close(rec);
    return;
  }
  if (!writeFailure_) settle();
  armRead();
}

void H2Connection::checkLiveness() {
  if (closed_) return;
  const auto now = Clock::now();
  if (pinged_) {
    if (session_.pingOutstanding()) {
      close(ClientError::noPingAnswer);
      return;
    }
    pinged_ = false;
  }
  if (now - lastRead_ >= kQuietLimit) {
    session_.ping();
    pinged_ = true;
    flushSoon();
    deadlines_.set(liveness_, now + kPingAnswer);
    return;
  }
  deadlines_.set(liveness_, lastRead_ + kQuietLimit);
}

void H2Connection::flushSoon() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(executor_, [self = H2ConnectionPtr(this)] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void H2Connection::flush() {
  if (writing_ || closed_ || writeFailure_) return;
  out_.clear();
  session_.produce(out_);
  if (out_.empty()) {
    settle();
    return;
  }
  writing_ = true;
  stream_->write(asio::buffer(out_), [self = H2ConnectionPtr(this)](error_code ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      // A peer that sent GOAWAY and then closed while our next streams were on the way
      // resets the connection; its GOAWAY, which says which of those streams it never
      // saw, may still be unread. A write failing is handled before a read in the same
      // turn, so the read decides.
      self->writeFailure_ = ec;
      if (!self->reading_) self->close(ec);
      return;
    }
    self->settle();
    if (self->session_.wantsWrite()) self->flushSoon();
  });
}

void H2Connection::settle() {
  if (closed_) return;
  if (session_.finished() && !writing_) {
    close({});
    return;
  }
  if (session_.goingAway()) owner_.onGoingAway(*this);
  if (session_.activeStreams() == 0) {
    if (!idleDeadline_.pending()) deadlines_.set(idleDeadline_, Clock::now() + kIdleLifetime);
  }
  if (available() > 0) owner_.onStreamsAvailable(*this);
  if (session_.wantsWrite()) flushSoon();
}

void H2Connection::close(error_code ec) {
  if (closed_) return;
  H2ConnectionPtr keep(this);
  closed_ = true;
  deadlines_.cancel(idleDeadline_);
  deadlines_.cancel(liveness_);
  owner_.onGoingAway(*this);
  // Streams still open end now; those whose request never left are sent again elsewhere.
  session_.abort(ec ? ec : make_error_code(ClientError::peerClosed));
  stream_->close();
  owner_.onClosed(*this);
}

}  // namespace orvane
