// One read at a time on a plain TCP socket that knows when the socket is drained.
//
// Asio takes a socket as drained only when a read returns nothing, so the read that
// follows any successful one first tries recv() and, on a socket whose bytes were just
// taken, gets EAGAIN: one wasted system call per request and per answer. A read that
// returns less than the room it was given has taken everything the kernel held; this one
// tells Asio's reactor so, and the next read waits for the next readiness event instead,
// which the socket's edge-triggered registration delivers without a system call.
//
// The catch: a short read may also have taken the peer's FIN (recv() returns the bytes,
// and only the next recv() returns 0), and no further event comes for it. So this read
// suits only a wait where an unnoticed FIN costs nothing but time, such as a kept-alive
// connection waiting for its next request: the peer's kernel answers the next TCP
// keep-alive probe with a reset, which is an event. In the middle of a message, try the
// socket first (a plain non-blocking read): after its EAGAIN, waiting here is safe.
//
// The operation lives inside its owner and is reused: one read outstanding at a time,
// no allocation per read. The owner must outlive a pending read (hold a reference from
// start() to the callback); closing the socket ends it with operation_aborted.
#pragma once

#include <sys/socket.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstddef>

namespace orvane {

namespace detail {
// A socket object's implementation, reached through a member pointer taken in a class
// derived from it (the implementation is a protected member).
template <typename Socket>
struct SocketAccess : Socket {
  static constexpr auto impl = &SocketAccess::impl_;
};
}  // namespace detail

class DrainedRead : private boost::asio::detail::reactor_op {
 public:
  // Called once per start(), from the socket's io_context: the bytes read into the buffer
  // given to start(), or eof, or the failure.
  using Callback = void (*)(void* owner, const boost::system::error_code& ec, std::size_t n);
  // Called instead when the io_context is destroyed with the read pending, as Asio destroys
  // a handler it will never call (the owner drops the reference it took for the read).
  using Drop = void (*)(void* owner);

  DrainedRead(void* owner, Callback callback, Drop drop)
      : reactor_op(boost::system::error_code(), &performRead, &completeRead),
        owner_(owner),
        callback_(callback),
        drop_(drop) {}
  DrainedRead(const DrainedRead&) = delete;
  DrainedRead& operator=(const DrainedRead&) = delete;

  // `socket` is a plain TCP socket of Asio's (any executor). It must not be read by anyone
  // else while this read is pending.
  template <typename Socket>
  void start(Socket& socket, void* data, std::size_t size) {
    auto& impl = (socket.*detail::SocketAccess<Socket>::impl).get_implementation();
    ec_ = boost::system::error_code();
    bytes_transferred_ = 0;
    fd_ = impl.socket_;
    data_ = data;
    size_ = size;
    auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    if ((impl.state_ & boost::asio::detail::socket_ops::non_blocking) == 0) {
      boost::asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, ec_);
    }
    if (ec_) {
      reactor.post_immediate_completion(this, false);
      return;
    }
    reactor.start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false,
                     true);
  }

 private:
  static status performRead(reactor_op* base) {
    auto* self = static_cast<DrainedRead*>(base);
    for (;;) {
      const ssize_t n = ::recv(self->fd_, self->data_, self->size_, 0);
      if (n > 0) {
        self->bytes_transferred_ = static_cast<std::size_t>(n);
        return self->bytes_transferred_ < self->size_ ? done_and_exhausted : done;
      }
      if (n == 0) {
        self->ec_ = self->size_ == 0 ? boost::system::error_code() : boost::asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      self->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
  }

  static void completeRead(void* owner, boost::asio::detail::operation* base,
                           const boost::system::error_code&, std::size_t) {
    auto* self = static_cast<DrainedRead*>(static_cast<reactor_op*>(base));
    // Without an owner the io_context is being destroyed with the read still queued.
    if (owner == nullptr) {
      self->drop_(self->owner_);
      return;
    }
    self->callback_(self->owner_, self->ec_, self->bytes_transferred_);
  }

  void* owner_;
  Callback callback_;
  Drop drop_;
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvane
