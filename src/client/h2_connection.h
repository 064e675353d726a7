// One HTTP/2 connection: the session's bytes moved to and from the stream, and its
// liveness. One read is always armed; what the session has to send goes out in one write
// per event-loop turn, so every stream opened, window update and reset of a turn shares
// it. The streams' answers go from the session to each exchange's H2StreamSink; the pool
// hears through H2ConnectionOwner when the connection can take more streams, takes no
// more, or closed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/deadlines.h"
#include "client/h2_session.h"
#include "client/stream.h"

namespace orvane {

class H2Connection;
using H2ConnectionPtr = boost::intrusive_ptr<H2Connection>;

// The pool that holds a connection among its origin's.
class H2ConnectionOwner {
 public:
  // `c` takes no new streams (a GOAWAY either way); its open streams run on.
  virtual void onGoingAway(H2Connection& c) = 0;
  // `c` may open streams for exchanges that wait for one.
  virtual void onStreamsAvailable(H2Connection& c) = 0;
  // `c` closed; its streams have ended.
  virtual void onClosed(H2Connection& c) = 0;

 protected:
  ~H2ConnectionOwner() = default;
};

class H2Connection : public boost::intrusive_ref_counter<H2Connection, boost::thread_unsafe_counter> {
 public:
  using Clock = std::chrono::steady_clock;

  H2Connection(H2ConnectionOwner& owner, boost::asio::io_context::executor_type executor,
               Deadlines& deadlines, std::string poolKey, std::unique_ptr<Stream> stream);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Sends the preface and our SETTINGS and starts reading.
  void start();
  const std::string& poolKey() const { return poolKey_; }
  // Streams it can open now.
  std::size_t available() const { return closed_ || writeFailure_ ? 0 : session_.availableStreams(); }
  bool processedAny() const { return session_.processedAny(); }

  // The stream calls, each followed by a write within the turn (see H2Session).
  boost::system::result<std::int32_t> submit(const H2Request& req, H2StreamSink* sink);
  void consumed(std::int32_t id, std::size_t n);
  void cancel(std::int32_t id);
  void resumeBody(std::int32_t id);

  // Ends the connection: open streams end with `ec` (or peerClosed), and those whose
  // request never left are refused as retryable.
  void close(boost::system::error_code ec);

 private:
  static constexpr std::size_t kReadBuffer = 16 * 1024;
  // A connection silent this long is asked for a PING; one that does not answer it in
  // kPingAnswer is taken for dead (a peer gone without a FIN or RST).
  static constexpr auto kQuietLimit = std::chrono::seconds(30);
  static constexpr auto kPingAnswer = std::chrono::seconds(10);
  static void livenessExpired(void* self) { static_cast<H2Connection*>(self)->checkLiveness(); }
  static void idleExpired(void* self) { static_cast<H2Connection*>(self)->close({}); }
  void checkLiveness();
  void armRead();
  void onRead(boost::system::error_code ec, std::size_t n);
  void flushSoon();
  void flush();
  // After the session took or gave bytes: its place in the pool, waiting exchanges, idleness.
  void settle();

  H2ConnectionOwner& owner_;
  boost::asio::io_context::executor_type executor_;
  Deadlines& deadlines_;
  const std::string poolKey_;
  std::unique_ptr<Stream> stream_;
  H2Session session_;
  std::vector<char> in_;
  std::string out_;
  bool reading_ = false;
  bool writing_ = false;
  bool flushPosted_ = false;
  bool closed_ = false;
  // A write that failed: the connection reads on until the peer's end, and only then
  // closes with this failure, so that a GOAWAY already on its way is still read.
  boost::system::error_code writeFailure_;
  Deadline idleDeadline_{&H2Connection::idleExpired, this};
  Deadline liveness_{&H2Connection::livenessExpired, this};
  Clock::time_point lastRead_;
  bool pinged_ = false;
};

}  // namespace orvane
