// Tells the reader of a socket that its peer has shut its sending side down (or reset the
// connection), for the readers whose own reads cannot see it (see drained_read.h).
//
// One per io_context, as an Asio service: an epoll set of its own, whose descriptor waits
// for readiness through the io_context like any socket. A socket is added once, for
// EPOLLRDHUP only, edge-triggered; data arriving on it wakes nothing here, so the watcher
// costs a system call per watched socket and per shutdown it reports, none per read.
//
// An entry names its owner by a slot and the slot's generation, never by a pointer or a
// descriptor number: an event still on its way for a socket that has been closed, whose
// descriptor may meanwhile name another socket, finds the generation changed and is
// dropped. Closing a socket takes it out of this set only when its last descriptor is
// closed; until then the entry stays, pointing at a slot that no longer answers to it.
//
// All of it runs on the io_context's one thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <vector>

namespace orvane {

class FinWatcher : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  // Called on the io_context's thread once the peer of a watched socket shut down, also
  // when that happened before the socket was watched, and again for a later reset.
  using Notify = void (*)(void* target);
  // A watched socket, as watch() gave it; the default one watches nothing.
  struct Handle {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;  // 0: no socket
    explicit operator bool() const { return generation != 0; }
  };

  explicit FinWatcher(boost::asio::io_context& ioc);
  ~FinWatcher() override;

  // Watches the connected socket `fd` until forget(). Fails when the kernel refuses it or
  // the io_context is shutting down: the caller must then learn of a shutdown otherwise.
  Handle watch(int fd, Notify notify, void* target, boost::system::error_code& ec);
  // Stops telling `target`; its socket may already be closed (and its number reused).
  void forget(Handle handle);

  // Sockets being watched.
  std::size_t watched() const { return watched_; }

 private:
  struct Slot {
    Notify notify = nullptr;
    void* target = nullptr;
    std::uint32_t generation = 1;
  };

  void shutdown() override;
  void arm();
  void onReady(const boost::system::error_code& ec);
  const Slot* live(std::uint64_t key) const;

  int epollFd_ = -1;
  boost::system::error_code openError_;
  boost::asio::posix::stream_descriptor descriptor_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;   // slots of forgotten sockets, for reuse
  std::vector<std::uint64_t> fired_;  // the keys one wake-up reported, kept for its capacity
  std::size_t watched_ = 0;
  bool waiting_ = false;  // a wait for the set's readiness is pending
  bool stopped_ = false;
};

}  // namespace orvane
