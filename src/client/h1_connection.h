// One HTTP/1.1 connection to an origin: its byte stream, the bytes read and not yet used,
// and the buffer the request head is written from. It knows no request and no answer: the
// exchange that has it reads the answer from buffered() through its H1Reader, and the
// pool that keeps it idle hears through its H1ConnectionOwner when it closes.
//
// A read is armed whenever the connection is idle, so that a close by the peer (or bytes
// nobody asked for) takes it out of the pool without a system call per reuse.
#pragma once

#include <boost/intrusive/list.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/deadlines.h"
#include "client/stream.h"
#include "net/drained_read.h"

namespace orvane {

class H1Connection;
using H1ConnectionPtr = boost::intrusive_ptr<H1Connection>;

// The exchange that uses a connection: told when bytes arrived or the connection failed.
class H1Reader {
 public:
  // New bytes are in buffered().
  virtual void onInput() = 0;
  // The read failed or hit the end of the stream; what came before it is in buffered().
  virtual void onConnectionError(boost::system::error_code ec) = 0;

 protected:
  ~H1Reader() = default;
};

// The pool that keeps a connection idle.
class H1ConnectionOwner {
 public:
  // `c`, idle in the owner's list, closed or is going away: it leaves the list now.
  virtual void onIdleClosed(H1Connection& c) = 0;

 protected:
  ~H1ConnectionOwner() = default;
};

class H1Connection
    : public boost::intrusive_ref_counter<H1Connection, boost::thread_unsafe_counter>,
      public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  using Clock = std::chrono::steady_clock;

  H1Connection(H1ConnectionOwner& owner, Deadlines& deadlines, std::string poolKey, Stream stream);
  ~H1Connection();
  H1Connection(const H1Connection&) = delete;
  H1Connection& operator=(const H1Connection&) = delete;

  // The pool's key of its origin: scheme, host, port and proxy.
  const std::string& poolKey() const { return poolKey_; }
  Stream& stream() { return stream_; }
  // The request head being written, with a small body copied behind it. Once written, a
  // buffer that held a body is given back (headWritten), so that a connection waiting for
  // its answer or idle in the pool holds no copy of an item; one that held a head alone
  // keeps its capacity for the next request.
  std::string& headBuffer() { return head_; }
  void headWritten() {
    if (head_.capacity() > kKeptHeadCapacity) {
      std::string().swap(head_);
    } else {
      head_.clear();
    }
  }

  // The exchange that reads it now; none while idle.
  void setReader(H1Reader* reader) { reader_ = reader; }
  // Taken from the pool (rather than dialed) for the exchange that now uses it.
  bool reused() const { return reused_; }
  void setReused(bool reused) { reused_ = reused; }

  // Arms the read unless one is armed already.
  void armRead();
  // What arrived and was not yet used.
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Gives back a read buffer that a long answer grew, when it is empty.
  void shrink();

  // Idle from now until `until`, when it closes unless taken first.
  void idleUntil(Clock::time_point until) { deadlines_.set(idleDeadline_, until); }
  void takenFromIdle() { deadlines_.cancel(idleDeadline_); }

  void close();
  bool closed() const { return closed_; }
  // The endpoint shut the connection down: it takes no further request.
  bool peerGone() const { return plainRead_.peerGone(); }

 private:
  void onRead(boost::system::error_code ec, std::size_t n);
  // A plain read holds a reference to the connection, taken when it started.
  void readDone(const boost::system::error_code& ec, std::size_t n) {
    H1ConnectionPtr(this, false)->onRead(ec, n);
  }
  void readDropped() { H1ConnectionPtr(this, false); }
  static void idleExpired(void* self) { static_cast<H1Connection*>(self)->close(); }

  H1ConnectionOwner& owner_;
  Deadlines& deadlines_;
  const std::string poolKey_;
  Stream stream_;
  static constexpr std::size_t kKeptHeadCapacity = 1024;
  std::string head_;
  H1Reader* reader_ = nullptr;
  bool closed_ = false;
  bool reused_ = false;
  bool reading_ = false;
  Deadline idleDeadline_{&H1Connection::idleExpired, this};
  DrainedRead plainRead_ = DrainedRead::calling<&H1Connection::readDone, &H1Connection::readDropped>(
      this, DrainedRead::Watch::fromFirstRead);
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace orvane
