// One exchange: one request and its answer on the wire (one hop of a redirect chain), on
// an HTTP/1.1 connection (exchange_h1.cpp) or a stream of an HTTP/2 one (exchange_h2.cpp).
//
// It does not belong to its caller: a caller that leaves (closes the exchange) before the
// answer has ended leaves it to run on, read the answer away and keep the connection when
// that costs little, or close it. The caller's waits end through posted completions,
// never inside the transport's own handlers. Everything but the caller's calls runs on
// the transport's thread; a caller on another thread has its calls run there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/deadlines.h"
#include "client/h1_codec.h"
#include "client/h1_connection.h"
#include "client/h2_connection.h"
#include "client/h2_session.h"
#include "client/hop.h"
#include "client/origin_pool.h"
#include "client/proxy_codec.h"
#include "net/stored_handler.h"

namespace orvane {

class Exchange final : public HopExchange,
                       public PoolWaiter,
                       public H1Reader,
                       public H2StreamSink,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(OriginPool& pool, HopRequest hop);
  ~Exchange() override = default;

  // The caller's side.
  boost::asio::awaitable<boost::system::result<HopHead>> head() override;
  boost::asio::awaitable<boost::system::result<std::string>> piece() override;
  std::optional<boost::system::result<std::string>> pieceNow() override;
  bool drained() const override;
  void close() override;
  bool requestMayHaveLeft() const override;

  // Puts the exchange on the wire; on the transport's thread.
  void begin();

  // What the pool calls.
  bool ended() const override { return state_ == State::ended; }
  const H2Connection* refusedBy() const override { return resends_.refusedBy; }
  void useConnection(H1ConnectionPtr c) override;
  void openStream(H2Connection& c) override;
  void dial(bool forOrigin) override;
  void onPoolFailure(boost::system::error_code ec) override { fail(ec); }
  void abandon() override;

 private:
  // The exchange as a whole.
  enum class State : std::uint8_t {
    dialing,  // waiting for a connection or a stream
    waiting,  // the request is going out; waiting for the final head
    body,     // the final head arrived; reading the body
    ended,    // the answer ended or the exchange failed; no connection
  };
  // The request on its connection (one attempt; a resend starts again at unsent).
  enum class Request : std::uint8_t {
    unsent,            // nothing of it written yet
    writingHead,       // the head is being written, with the body unless it waits for 100
    awaitingContinue,  // the head went out; the body waits for 100 Continue or kContinueWait
    writingBody,       // the body held back for 100 Continue is being written
    sent,              // all of it went out (on HTTP/2: handed to the session)
    withheld,          // a final answer came before the body went out: it never will
    interrupted,       // a write failed, or the connection ended under it
  };
  // The final answer's body.
  enum class Body : std::uint8_t {
    passing,     // pieces go to the caller as it takes them
    discarding,  // read and dropped: a followed redirect, nobody to read it, a caller gone
    ended,       // the answer ended by its framing
  };
  // The caller.
  enum class Caller : std::uint8_t {
    awaitingHead,  // the final head is not there yet
    headReady,     // the head, or the failure, is there to be taken
    readingBody,   // it took the head and takes the body piece by piece
    left,          // it closed the exchange, which runs on without it
  };
  // What sending the request again allows: once more on a new connection after a kept
  // HTTP/1.1 connection failed it, or whole on another connection after each HTTP/2
  // refusal, within bounds.
  struct Resends {
    bool h1Resent = false;
    unsigned connectionAttempt = 0;  // which connection the write completions belong to
    int h2Refusals = 0;              // all refusals; the request went again whole after each
    int h2RefusalsUnprocessed = 0;   // refusals by connections that never processed a stream
    const H2Connection* refusedBy = nullptr;
  };

  // The most bytes of an answer body read and dropped to keep its connection for reuse (a
  // followed redirect, an exchange left by its caller); beyond that the connection is closed.
  static constexpr std::size_t kDiscardLimit = 64 * 1024;
  // How long a body waits for 100 Continue before it goes anyway, and how long the answer,
  // once ended, waits for the request to finish going out.
  static constexpr auto kContinueWait = std::chrono::seconds(1);

  bool onThread() const { return pool_.executor().running_in_this_thread(); }
  bool isHead() const { return hop_.method == "HEAD"; }
  bool writingNow() const { return request_ == Request::writingHead || request_ == Request::writingBody; }
  // Of the pool: one per (proxy, target). Built once.
  const std::string& key();
  const ProxyRoute& proxy() const {
    static const ProxyRoute kDirect;
    return proxy_ ? *proxy_ : kDirect;
  }

  // Lifetime and the answer, whatever carries it (exchange.cpp).
  void connect();
  void onDialed(boost::system::result<std::unique_ptr<Stream>> s);
  void finalHead(int status, HeaderMap fields);
  void startDiscard();
  // Lets go of the connection (to the pool or closed) and of the exchange's hold on itself.
  void release(bool reusable);
  void fail(boost::system::error_code ec);
  static void headExpired(void* self);
  static void requestExpired(void* self);
  static void discardExpired(void* self);

  // HTTP/1.1 (exchange_h1.cpp).
  void writeRequest();
  void writeBody();
  void onWritten(boost::system::error_code ec, std::size_t n, bool headOnly);
  void onInput() override;
  void onConnectionError(boost::system::error_code ec) override;
  void onAnswerEnd();
  bool reusable() const;
  bool mayResend(const boost::system::error_code& ec) const;

  // HTTP/2 stream events (exchange_h2.cpp).
  void onInterim(int status) override;
  void onHead(int status, HeaderMap fields) override;
  void onData(std::string_view bytes) override;
  void onClose(const H2StreamEnd& end) override;

  // The caller's side (exchange.cpp).
  void wake();
  // Waits for wake(); false when the caller's wait was cancelled (the exchange runs on).
  boost::asio::awaitable<bool> wait();
  void closeHere();
  boost::asio::awaitable<boost::system::result<HopHead>> headHere();
  boost::asio::awaitable<boost::system::result<HopHead>> headFromElsewhere();
  boost::asio::awaitable<boost::system::result<std::string>> pieceHere();
  // The next piece, the body's end or its failure when one is here; nullopt: wait.
  std::optional<boost::system::result<std::string>> pieceReady();
  boost::asio::awaitable<boost::system::result<std::string>> pieceFromElsewhere();

  OriginPool& pool_;
  HopRequest hop_;
  std::string key_;
  // hop_.proxy, parsed when the exchange begins; none for a direct connection, so that the
  // exchange, allocated for every item, stays small.
  std::unique_ptr<ProxyRoute> proxy_;
  std::shared_ptr<Exchange> self_;  // holds the exchange while it is on the wire

  State state_ = State::dialing;
  Request request_ = Request::unsent;
  Body body_ = Body::passing;
  Caller caller_ = Caller::awaitingHead;
  bool expectContinue_ = false;  // the request has a body and asks for 100-continue
  bool dialsForOrigin_ = false;  // its dial tells its https origin's protocol; others wait for it
  bool waitCancelled_ = false;   // the caller's current wait was cancelled
  // Some of the request may have reached a peer: on an HTTP/1.1 connection before the one
  // it is on now, or on its HTTP/2 stream, until a refusal says it was never processed.
  bool leftBefore_ = false;
  bool streamOpened_ = false;
  Resends resends_;

  // What carries it: an HTTP/1.1 connection, or a stream of an HTTP/2 one.
  H1ConnectionPtr conn_;
  H2ConnectionPtr h2_;
  std::int32_t streamId_ = 0;  // of its stream on h2_ while the stream is open; 0: none

  AnswerParser parser_;
  std::size_t bytesWritten_ = 0;              // of the request, on the current connection
  std::size_t discarded_ = 0;                 // answer body bytes read and dropped
  StoredHandler<AwaitableHandler<>> waiter_;  // the caller, waiting for the head or a piece
  HopHead head_;
  std::string piece_;  // body bytes not yet taken
  boost::system::error_code failure_;
  Deadline headDeadline_{&Exchange::headExpired, this};
  // For the request's current wait: 100 Continue (awaitingContinue), or the request still
  // going out after the answer ended (writingHead, writingBody).
  Deadline requestDeadline_{&Exchange::requestExpired, this};
  Deadline discardDeadline_{&Exchange::discardExpired, this};
};

}  // namespace orvane
