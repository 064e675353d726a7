// One read at a time on a plain TCP socket that knows when the socket is drained.
//
// Asio takes a socket as drained only when a read returns nothing, so the read that
// follows any successful one first tries recv() and, on a socket whose bytes were just
// taken, gets EAGAIN: one wasted system call per request and per answer. A read that
// returns less than the room it was given has taken everything the kernel held; this one
// tells Asio's reactor so, and the next read waits for the next readiness event instead,
// which the socket's edge-triggered registration delivers without a system call.
//
// The catch: a short read may also have taken the last bytes before the peer's FIN
// (recv() returns the bytes; only the next recv() returns 0), and when the FIN came with
// the readiness event that the bytes came with, no further event comes for it. So after
// the first short read the socket is handed to its thread's FinWatcher, which hears of
// the peer's shutdown through an epoll set of its own. From then on:
//  - a read pending when the shutdown is reported is taken back from the reactor and done
//    at once, so it ends with the bytes still there or with eof;
//  - every later read goes straight to the socket, and no short read counts as drained.
// Where the watcher cannot take the socket, every wait tries the socket first, as Asio's
// own reads do. TLS streams never come here: their reads go through Asio.
//
// The operation lives inside its owner and is reused: one read outstanding at a time, on
// one socket for the operation's whole life, no allocation per read. The owner must
// outlive a pending read (hold a reference from start() to the callback); closing the
// socket or cancelling its operations ends it with operation_aborted.
#pragma once

#include <sys/socket.h>

#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "net/fin_watcher.h"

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

  // When the socket goes to the watcher.
  enum class Watch : std::uint8_t {
    // At the first read: a FIN that comes with any bytes is reported in the same turn of the
    // event loop, for a connection that must not be used again once its peer is gone.
    fromFirstRead,
    // After the first short read, when a FIN left behind would go unnoticed: a connection
    // that reads once and closes never costs the watcher a system call.
    afterShortRead,
  };

  DrainedRead(void* owner, Callback callback, Drop drop, Watch watch)
      : reactor_op(boost::system::error_code(), &performRead, &completeRead),
        owner_(owner),
        callback_(callback),
        drop_(drop),
        state_(watch == Watch::fromFirstRead ? State::unwatched : State::fresh) {
    cancellation_key_ = this;
  }
  // The same, calling members of `owner`'s class: `Done(ec, n)` and `Dropped()`.
  template <auto Done, auto Dropped, typename Owner>
  static DrainedRead calling(Owner* owner, Watch watch) {
    return DrainedRead(
        owner,
        [](void* o, const boost::system::error_code& ec, std::size_t n) {
          (static_cast<Owner*>(o)->*Done)(ec, n);
        },
        [](void* o) { (static_cast<Owner*>(o)->*Dropped)(); }, watch);
  }
  ~DrainedRead();
  DrainedRead(const DrainedRead&) = delete;
  DrainedRead& operator=(const DrainedRead&) = delete;

  // `socket` is a plain TCP socket of Asio's (any executor), always the same one. It must
  // not be read by anyone else while this read is pending.
  template <typename Socket>
  void start(Socket& socket, void* data, std::size_t size) {
    auto& impl = (socket.*detail::SocketAccess<Socket>::impl).get_implementation();
    if (reactor_ == nullptr) {
      const auto executor = socket.get_executor();
      reactor_ = &boost::asio::use_service<boost::asio::detail::reactor>(
          boost::asio::query(executor, boost::asio::execution::context));
      ioContext_ = ioContextOf(executor);
    }
    impl_ = &impl;
    data_ = data;
    size_ = size;
    begin();
  }

  // Whether the watcher reported that the peer shut down (or reset the connection).
  bool peerGone() const { return state_ == State::peerGone; }

 private:
  enum class State : std::uint8_t {
    fresh,      // no read was short yet: no wait can miss the peer's FIN
    unwatched,  // the watcher takes the socket at the next read
    watched,    // the watcher reports the peer's shutdown; short reads count as drained
    refused,    // the watcher could not take the socket: every wait tries the socket first
    peerGone,   // the peer shut down: every read goes to the socket at once
  };

  // Only an io_context has a FinWatcher; every socket of ours runs on one.
  template <typename Executor>
  static boost::asio::io_context* ioContextOf(const Executor& executor) {
    using Plain = boost::asio::io_context::executor_type;
    if constexpr (std::is_same_v<Executor, Plain>) {
      return &executor.context();
    } else if constexpr (requires { executor.template target<Plain>(); }) {
      const Plain* plain = executor.template target<Plain>();
      return plain != nullptr ? &plain->context() : nullptr;
    } else {
      return nullptr;
    }
  }

  void begin();
  void watch();
  static void onPeerShutDown(void* self);
  static status performRead(reactor_op* base);
  static void completeRead(void* owner, boost::asio::detail::operation* base,
                           const boost::system::error_code&, std::size_t);

  void* owner_;
  Callback callback_;
  Drop drop_;
  boost::asio::io_context* ioContext_ = nullptr;  // none: the socket is never watched
  boost::asio::detail::reactor* reactor_ = nullptr;
  boost::asio::detail::reactive_socket_service_base::base_implementation_type* impl_ = nullptr;
  FinWatcher* watcher_ = nullptr;
  FinWatcher::Handle watch_;
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  State state_ = State::fresh;
  bool pending_ = false;  // started and not yet completed
  bool retake_ = false;   // taken back from the reactor to be done at once (onPeerShutDown)
};

}  // namespace orvane
