#include "net/drained_read.h"

#include <boost/asio/io_context.hpp>

#include <cerrno>

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;

DrainedRead::~DrainedRead() {
  if (watch_) watcher_->forget(watch_);
}

void DrainedRead::begin() {
  ec_ = error_code();
  bytes_transferred_ = 0;
  fd_ = impl_->socket_;
  pending_ = true;
  if ((impl_->state_ & asio::detail::socket_ops::non_blocking) == 0) {
    asio::detail::socket_ops::set_internal_non_blocking(impl_->socket_, impl_->state_, true, ec_);
  }
  if (ec_ || size_ == 0) {  // an empty read completes at once, as Asio's own do
    reactor_->post_immediate_completion(this, false);
    return;
  }
  // After a short read the reactor waits for the socket's next readiness event, which a
  // FIN taken in with the last bytes never brings: the watcher has to take the socket now.
  if (state_ == State::unwatched) watch();
  // Without the watcher, or once the peer is gone, the socket is asked first: the reactor
  // would not ask it before its next event.
  const bool now = state_ == State::refused || state_ == State::peerGone;
  if (now && performRead(this) != not_done) {
    reactor_->post_immediate_completion(this, false);
    return;
  }
  reactor_->start_op(asio::detail::reactor::read_op, impl_->socket_, impl_->reactor_data_, this, false, true);
}

void DrainedRead::watch() {
  if (ioContext_ != nullptr) {
    watcher_ = &asio::use_service<FinWatcher>(*ioContext_);
    error_code ec;
    watch_ = watcher_->watch(fd_, &DrainedRead::onPeerShutDown, this, ec);
  }
  state_ = watch_ ? State::watched : State::refused;
}

void DrainedRead::onPeerShutDown(void* self) {
  auto& r = *static_cast<DrainedRead*>(self);
  r.state_ = State::peerGone;
  // Nothing to take back when no read waits in the reactor: none was started, its result
  // is on its way (ec_ set by a failure or by the owner's cancel), or the socket closed.
  if (!r.pending_ || r.retake_ || r.ec_ || r.impl_->socket_ != r.fd_) return;
  r.reactor_->cancel_ops_by_key(r.fd_, r.impl_->reactor_data_, asio::detail::reactor::read_op, &r);
  // The reactor marks the operation it gave back; one it had already done keeps its result.
  r.retake_ = r.ec_ == asio::error::operation_aborted;
}

asio::detail::reactor_op::status DrainedRead::performRead(reactor_op* base) {
  auto* self = static_cast<DrainedRead*>(base);
  for (;;) {
    const ssize_t n = ::recv(self->fd_, self->data_, self->size_, 0);
    if (n > 0) {
      self->bytes_transferred_ = static_cast<std::size_t>(n);
      if (self->bytes_transferred_ == self->size_) return done;  // more may be waiting
      switch (self->state_) {
        case State::fresh: self->state_ = State::unwatched; return done_and_exhausted;
        case State::unwatched:
        case State::watched: return done_and_exhausted;
        case State::refused:
        case State::peerGone: return done;
      }
      return done;
    }
    if (n == 0) {
      self->ec_ = asio::error::eof;
      return done_and_exhausted;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    self->ec_ = error_code(errno, asio::error::get_system_category());
    return done;
  }
}

void DrainedRead::completeRead(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
  auto* self = static_cast<DrainedRead*>(static_cast<reactor_op*>(base));
  const bool retaken = self->retake_;
  self->retake_ = false;
  // Without an owner the io_context is being destroyed with the read still queued.
  if (owner == nullptr) {
    self->pending_ = false;
    self->drop_(self->owner_);
    return;
  }
  // Taken back by onPeerShutDown: the read happens now, and cannot find the socket empty
  // (it returns what came before the FIN, or eof), unless the socket was closed meanwhile.
  if (retaken && self->impl_->socket_ == self->fd_) {
    self->ec_ = error_code();
    self->bytes_transferred_ = 0;
    if (performRead(self) == not_done) {
      self->reactor_->start_op(asio::detail::reactor::read_op, self->impl_->socket_,
                               self->impl_->reactor_data_, self, true, true);
      return;
    }
  }
  self->pending_ = false;
  self->callback_(self->owner_, self->ec_, self->bytes_transferred_);
}

}  // namespace orvane
