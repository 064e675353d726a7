// The connections of one thread's transport, by origin, and where each exchange goes.
//
// An origin is a pool key: scheme, host, port and proxy. Each has its idle HTTP/1.1
// connections, its HTTP/2 connections that may still open streams, and the exchanges
// that wait for one of those streams. The pool knows no protocol beyond what a connection
// tells it: an HTTP/2 connection says how many streams it may still open (available()),
// an https origin's first connection says through ALPN which protocol the origin speaks.
// Until that first connection tells, one exchange dials and the others wait for it.
//
// Exchanges reach the pool from above (admit, connected, release their connection); the
// pool calls back up only through PoolWaiter. All of it runs on the transport's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/deadlines.h"
#include "client/h1_connection.h"
#include "client/h2_connection.h"
#include "client/stream.h"

namespace orvane {

struct OnTheWireTag;
struct WaitingTag;
using OnTheWireHook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<OnTheWireTag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using WaitingHook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<WaitingTag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// An exchange as the pool sees it. It is on the wire from begin to end (and abandoned if
// the pool shuts down first), and may wait in its origin's queue for an HTTP/2 stream or
// for the dial that tells the origin's protocol.
class PoolWaiter : public OnTheWireHook, public WaitingHook {
 public:
  // It ended meanwhile: whatever it waited for, it takes nothing more.
  virtual bool ended() const = 0;
  // The HTTP/2 connection that refused its last stream, which it does not go back to;
  // only compared, the connection may be gone.
  virtual const H2Connection* refusedBy() const = 0;
  // Where the pool sends it: an idle HTTP/1.1 connection, a stream to open on an HTTP/2
  // connection, or a new connection to dial (for its https origin when `forOrigin`: the
  // others wait for what it finds). Each is called at most once per admit().
  virtual void useConnection(H1ConnectionPtr c) = 0;
  virtual void openStream(H2Connection& c) = 0;
  virtual void dial(bool forOrigin) = 0;
  // What it waited for failed: the dial for its origin.
  virtual void onPoolFailure(boost::system::error_code ec) = 0;
  // The pool shuts down: it stops where it is, without a word to its caller.
  virtual void abandon() = 0;

 protected:
  ~PoolWaiter() = default;
};

class OriginPool final : public H1ConnectionOwner, public H2ConnectionOwner {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OriginPool(boost::asio::io_context& ioc);
  ~OriginPool();
  OriginPool(const OriginPool&) = delete;
  OriginPool& operator=(const OriginPool&) = delete;

  boost::asio::io_context::executor_type executor() const { return executor_; }
  Deadlines& deadlines() { return deadlines_; }
  boost::asio::ip::tcp::resolver& resolver() { return resolver_; }
  bool stopped() const { return stopped_; }

  // An exchange goes on the wire, and off it.
  void enter(PoolWaiter& x);
  void leave(PoolWaiter& x);

  // Sends `x` where it can go now (see PoolWaiter), or has it wait for its origin's dial.
  void admit(PoolWaiter& x, const std::string& key, bool https);
  // The connection `x` dialed for `key`, or why there is none. It goes to `x` unless `x`
  // ended meanwhile; an HTTP/2 one also serves those waiting.
  void connected(PoolWaiter& x, const std::string& key, bool https, bool forOrigin,
                 boost::system::result<std::unique_ptr<Stream>> stream);
  // Keeps `c` for the next exchange to its origin, or closes it when the pool is full.
  void putIdle(H1ConnectionPtr c);

  // Shuts down: every exchange is abandoned and every connection closed.
  void shutdown();

  // Read from other threads, for tests.
  std::size_t runningExchanges() const { return running_.load(); }
  std::size_t idleConnections() const { return idleGauge_.load(std::memory_order_relaxed); }

 private:
  template <typename Hook>
  using ListOf = boost::intrusive::list<PoolWaiter, boost::intrusive::base_hook<Hook>,
                                        boost::intrusive::constant_time_size<false>>;
  using WaitingList = ListOf<WaitingHook>;

  struct Origin {
    boost::intrusive::list<H1Connection, boost::intrusive::constant_time_size<false>>
        idle;  // most recent first
    // What an https origin answered ALPN with.
    enum class Protocol : std::uint8_t { unknown, http1, http2 } protocol = Protocol::unknown;
    bool dialing = false;           // a connection that may speak HTTP/2 is being opened
    std::vector<H2Connection*> h2;  // its HTTP/2 connections that may still open streams
    WaitingList waiting;            // for a stream of one of them, oldest first
  };

  // A connection to `key`'s origin from the pool, or none.
  H1ConnectionPtr takeIdle(const std::string& key);
  // An HTTP/2 connection of `o` other than `avoid` that can take one more stream, or none.
  H2Connection* pickH2(Origin& o, const H2Connection* avoid);
  // Streams opened up on an HTTP/2 connection of `o`: waiting exchanges take them.
  void admitWaiting(const std::string& key, Origin& o);
  void countInFlight(int delta);

  void onIdleClosed(H1Connection& c) override;
  void onGoingAway(H2Connection& c) override;
  void onStreamsAvailable(H2Connection& c) override;
  void onClosed(H2Connection& c) override;

  boost::asio::io_context::executor_type executor_;
  Deadlines deadlines_;
  boost::asio::ip::tcp::resolver resolver_;
  ListOf<OnTheWireHook> onTheWire_;
  std::unordered_map<std::string, Origin> origins_;
  std::size_t idle_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t peakInFlight_ = 0;
  Clock::time_point peakAt_;
  bool stopped_ = false;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> idleGauge_{0};
};

}  // namespace orvane
