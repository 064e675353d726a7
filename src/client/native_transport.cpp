#include "client/native_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>

#include "client/client_error.h"
#include "client/connector.h"
#include "client/deadlines.h"
#include "client/h1_codec.h"
#include "client/h2_session.h"
#include "client/redirect_policy.h"
#include "client/tls_context.h"
#include "client/upstream_fields.h"
#include "log/logger.h"
#include "memory/heap_trim.h"
#include "metrics/counters.h"
#include "net/drained_read.h"
#include "net/server_thread.h"
#include "net/stored_handler.h"

namespace orvane {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kInitialReadBuffer = 1024;
// Body bytes gathered into one piece for the caller before reading stops until it takes them.
constexpr std::size_t kPieceTarget = 16 * 1024;
// The most bytes of an answer body read and dropped to keep its connection for reuse (a
// followed redirect, an exchange left by its caller); beyond that the connection is closed.
constexpr std::size_t kDrainLimit = 64 * 1024;
// Idle connections kept beyond the most exchanges in flight within the idle lifetime.
constexpr std::size_t kIdleConnections = 100;
constexpr auto kIdleLifetime = std::chrono::seconds(90);
constexpr auto kContinueWait = std::chrono::seconds(1);
// How long an answer body may take to be read away for reuse before its connection is
// closed instead.
constexpr auto kDrainTime = std::chrono::seconds(2);
// A small body is copied behind the head so that both go out in one TLS record.
constexpr std::size_t kTlsCopyLimit = 16 * 1024;

bool isPeerGone(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == ClientError::peerClosed;
}

bool hasField(const FieldList& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

}  // namespace

class NativeExchange;
class H2Connection;
using H2Ptr = boost::intrusive_ptr<H2Connection>;

// One HTTP/1.1 connection to an origin. Its read buffer holds what arrived and was not
// yet used; a read is armed whenever the connection is idle, so that a close by the peer
// (or bytes nobody asked for) takes it out of the pool without a system call per reuse.
class H1Connection
    : public boost::intrusive_ref_counter<H1Connection, boost::thread_unsafe_counter>,
      public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  H1Connection(NativeTransport::Impl& t, std::string key, Stream stream);
  ~H1Connection();

  // Arms the read unless one is armed already.
  void armRead();
  // Gives back a read buffer that a long answer grew, when it is empty.
  void shrink() {
    if (!reading_ && begin_ == end_ && buf_.size() > kInitialReadBuffer) {
      buf_.resize(kInitialReadBuffer);
      buf_.shrink_to_fit();
    }
  }
  void close();
  // The endpoint shut the connection down: it takes no further request.
  bool peerGone() const { return plainRead_.peerGone(); }
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  NativeTransport::Impl& t_;
  const std::string key_;
  Stream stream_;
  std::string out_;  // the request head being written; its capacity is kept
  NativeExchange* user_ = nullptr;
  bool closed_ = false;
  bool reused_ = false;  // taken from the pool for the exchange that now uses it
  Deadline idleDeadline_;

 private:
  void onRead(error_code ec, std::size_t n);
  // A plain read holds a reference to the connection, taken when it started.
  void readDone(const error_code& ec, std::size_t n) {
    boost::intrusive_ptr<H1Connection>(this, false)->onRead(ec, n);
  }
  void readDropped() { boost::intrusive_ptr<H1Connection>(this, false); }
  DrainedRead plainRead_ = DrainedRead::calling<&H1Connection::readDone, &H1Connection::readDropped>(
      this, DrainedRead::Watch::fromFirstRead);
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool reading_ = false;
};

using ConnectionPtr = boost::intrusive_ptr<H1Connection>;

// An exchange on the wire, as the transport knows it.
class LiveExchange
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual void abandon() = 0;

 protected:
  ~LiveExchange() = default;
};

// ---------------------------------------------------------------------------------------

class NativeTransport::Impl {
 public:
  explicit Impl(asio::io_context& ioc)
      : ioc_(ioc), ex_(ioc.get_executor()), deadlines_(ex_), resolver_(ex_) {}
  ~Impl() { shutdown(); }

  struct Origin {
    boost::intrusive::list<H1Connection, boost::intrusive::constant_time_size<false>>
        idle;  // most recent first
    // What an https origin answered ALPN with; until the first connection tells, one
    // exchange dials and the others wait for it.
    enum class Protocol : std::uint8_t { unknown, http1, http2 } protocol = Protocol::unknown;
    bool dialing = false;           // a connection that may speak HTTP/2 is being opened
    std::vector<H2Connection*> h2;  // its HTTP/2 connections that may still open streams
    std::deque<std::shared_ptr<NativeExchange>> waiting;  // for a stream of one of them
  };

  // An HTTP/2 connection of `o` other than `avoid` that can take one more stream, or none.
  H2Connection* pickH2(Origin& o, const H2Connection* avoid = nullptr);
  // Streams opened up on an HTTP/2 connection of `o`: waiting exchanges take them.
  void admitWaiting(Origin& o);

  // A connection to `key`'s origin from the pool, or none.
  ConnectionPtr takeIdle(const std::string& key);
  // Keeps `c` for the next exchange to its origin, or closes it when the pool is full.
  void putIdle(ConnectionPtr c);
  void forgetIdle(H1Connection& c);
  void countInFlight(int delta);
  void shutdown();

  asio::io_context& ioc_;
  asio::io_context::executor_type ex_;
  boost::intrusive::list<LiveExchange, boost::intrusive::constant_time_size<false>> live_;  // on the wire
  Deadlines deadlines_;
  tcp::resolver resolver_;
  std::unordered_map<std::string, Origin> origins_;
  std::size_t idle_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t peakInFlight_ = 0;
  Clock::time_point peakAt_;
  bool stopped_ = false;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> idleGauge_{0};
};

// ---------------------------------------------------------------------------------------

H1Connection::H1Connection(NativeTransport::Impl& t, std::string key, Stream stream)
    : t_(t),
      key_(std::move(key)),
      stream_(std::move(stream)),
      idleDeadline_([](void* self) { static_cast<H1Connection*>(self)->close(); }, this),
      buf_(kInitialReadBuffer) {
  if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(1);
}

H1Connection::~H1Connection() {
  if (is_linked()) t_.forgetIdle(*this);
  // The pool sheds many at once after a burst: their memory goes back once it is quiet.
  HeapTrimmer::released();
  if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(-1);
}

void H1Connection::armRead() {
  if (reading_ || closed_) return;
  if (end_ == buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);  // a head longer than the buffer, or a fast body
    }
  }
  reading_ = true;
  if (!stream_.tls()) {
    intrusive_ptr_add_ref(this);  // given back by readDone or readDropped
    plainRead_.start(stream_.socket(), buf_.data() + end_, buf_.size() - end_);
    return;
  }
  stream_.readSome(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                   [self = ConnectionPtr(this)](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void H1Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (is_linked()) t_.forgetIdle(*this);
  t_.deadlines_.cancel(idleDeadline_);
  stream_.close();
}

class NativeExchange final : public HopExchange,
                             public LiveExchange,
                             public H2StreamSink,
                             public std::enable_shared_from_this<NativeExchange> {
 public:
  NativeExchange(NativeTransport::Impl& t, HopRequest hop) : t_(t), hop_(std::move(hop)), parser_(isHead()) {}
  ~NativeExchange() override = default;

  asio::awaitable<result<HopHead>> head() override;
  asio::awaitable<result<std::string>> piece() override;
  void close() override;

  void begin();
  // The transport's io_context ends: the exchange stops where it is, without a word to its
  // caller (whose coroutine ends with the io_context too).
  void abandon() override;
  // Where the transport sends it: an HTTP/1.1 connection, a stream of an HTTP/2 one, or a
  // new connection.
  void admit();
  // Opens the exchange's stream on `c`.
  void submitH2(H2Connection& c);
  void fail(error_code ec);
  bool ended() const { return state_ == State::ended; }
  // The connection that refused its last stream, which it does not go back to.
  const H2Connection* refusedBy() const { return refusedBy_; }
  void onInput();
  void onConnectionError(error_code ec);

 private:
  enum class State : std::uint8_t {
    dialing,  // waiting for a new connection
    waiting,  // the request is going out; waiting for the final head
    body,     // the final head arrived; reading the body as it is taken
    ended,    // the answer ended or the exchange failed; no connection
  };

  bool onThread() const { return t_.ex_.running_in_this_thread(); }
  bool isHead() const { return hop_.method == "HEAD"; }
  // Of the pool: one per (proxy, target). Built once.
  const std::string& key() {
    if (key_.empty()) {
      char port[8];
      char* portEnd = std::to_chars(port, port + sizeof port, hop_.port).ptr;
      key_.reserve(sizeof "https://" + hop_.host.size() + sizeof port + 1 + hop_.proxy.size());
      key_ += hop_.https ? "https://" : "http://";
      key_ += hop_.host;
      key_ += ':';
      key_.append(port, static_cast<std::size_t>(portEnd - port));
      if (!hop_.proxy.empty()) {
        key_ += ' ';
        key_ += hop_.proxy;
      }
    }
    return key_;
  }

  void connect();
  void onDialed(result<std::unique_ptr<Stream>> s);
  void attach(ConnectionPtr c);
  void writeRequest();
  void writeBody();
  void onWritten(error_code ec, std::size_t n, bool headOnly);
  void onFinalHead();
  void onAnswerEnd();
  bool reusable() const;
  void release(bool reusable);
  void finalHead(int status, HeaderMap fields);
  // HTTP/2 stream events.
  void onInterim(int status) override;
  void onHead(int status, HeaderMap fields) override;
  void onData(std::string_view bytes) override;
  void onClose(const H2StreamEnd& end) override;
  bool mayResend(const error_code& ec) const;
  void wake();
  // Waits for wake(); false when the caller's wait was cancelled (the exchange runs on).
  asio::awaitable<bool> wait();
  void closeHere();
  asio::awaitable<result<HopHead>> headHere();
  asio::awaitable<result<HopHead>> headFromElsewhere();
  asio::awaitable<result<std::string>> pieceHere();
  asio::awaitable<result<std::string>> pieceFromElsewhere();
  static void headExpired(void* self);
  static void continueExpired(void* self);
  static void drainExpired(void* self);
  void startDrain();

  NativeTransport::Impl& t_;
  HopRequest hop_;
  std::string key_;  // of the pool: scheme, host, port and proxy
  // hop_.proxy, parsed when the exchange begins; none for a direct connection, so that the
  // exchange, allocated for every item, stays within the allocator's per-thread cache.
  std::unique_ptr<ProxyRoute> proxy_;
  const ProxyRoute& proxy() const {
    static const ProxyRoute kDirect;
    return proxy_ ? *proxy_ : kDirect;
  }
  State state_ = State::dialing;
  AnswerParser parser_;
  ConnectionPtr conn_;
  std::shared_ptr<NativeExchange> self_;      // holds the exchange while it is on the wire
  StoredHandler<AwaitableHandler<>> waiter_;  // the caller, waiting for the head or a piece
  HopHead head_;
  bool headReady_ = false;  // the caller may take the head (or the failure)
  bool headTaken_ = false;
  bool waitCancelled_ = false;  // the caller's current wait was cancelled
  std::string piece_;           // body bytes not yet taken
  bool bodyEnded_ = false;
  error_code failure_;
  bool left_ = false;      // the caller closed it before the answer ended
  bool draining_ = false;  // the body is read and dropped (redirect, no reader, left)
  std::size_t drained_ = 0;
  bool expectContinue_ = false;
  bool awaitingContinue_ = false;  // the head went out; the body waits for 100 or 1 s
  bool writing_ = false;
  bool requestSent_ = false;
  std::size_t bytesWritten_ = 0;
  bool resent_ = false;
  bool dialer_ = false;  // opens a connection for its https origin, which others may wait for
  H2Ptr h2_;             // the HTTP/2 connection that carries its stream
  std::int32_t stream_ = 0;
  bool streamOpen_ = false;                  // the stream has not ended for us yet
  int h2Attempts_ = 0;                       // refusals by connections that never processed a stream
  int h2Refusals_ = 0;                       // all refusals; the request went again whole after each
  const H2Connection* refusedBy_ = nullptr;  // only compared: the connection may be gone
  unsigned attempt_ = 0;                     // which connection the write completions belong to
  Deadline headDeadline_{&NativeExchange::headExpired, this};
  Deadline continueDeadline_{&NativeExchange::continueExpired, this};
  Deadline drainDeadline_{&NativeExchange::drainExpired, this};
};

void H1Connection::onRead(error_code ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  end_ += n;
  if (user_ == nullptr) {
    // Idle: the peer closed, reset, or sent bytes that belong to no request.
    close();
    return;
  }
  if (ec) {
    user_->onConnectionError(ec);
  } else {
    user_->onInput();
  }
}

// ---------------------------------------------------------------------------------------
// One HTTP/2 connection: the session's bytes moved to and from the stream. One read is
// always armed; what the session has to send goes out in one write per event-loop turn,
// so every stream opened, window update and reset of a turn shares it.

class H2Connection : public boost::intrusive_ref_counter<H2Connection, boost::thread_unsafe_counter> {
 public:
  H2Connection(NativeTransport::Impl& t, std::string key, std::unique_ptr<Stream> stream)
      : t_(t), key_(std::move(key)), stream_(std::move(stream)), in_(kH2ReadBuffer) {
    if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(1);
  }
  ~H2Connection() {
    if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(-1);
  }

  void start() {
    lastRead_ = Clock::now();
    t_.deadlines_.set(liveness_, lastRead_ + kQuietLimit);
    armRead();
    flushSoon();  // the preface and our SETTINGS
  }
  // Streams it can open now.
  std::size_t available() const { return closed_ || writeFailure_ ? 0 : session_.availableStreams(); }
  bool processedAny() const { return session_.processedAny(); }
  result<std::int32_t> submit(const H2Request& req, H2StreamSink* sink) {
    auto id = session_.submit(req, sink);
    t_.deadlines_.cancel(idleDeadline_);
    flushSoon();
    return id;
  }
  void consumed(std::int32_t id, std::size_t n) {
    session_.consumed(id, n);
    flushSoon();
  }
  void cancel(std::int32_t id) {
    session_.cancel(id);
    flushSoon();
  }
  void resumeBody(std::int32_t id) {
    session_.resumeBody(id);
    flushSoon();
  }
  void close(error_code ec);

  NativeTransport::Impl& t_;
  const std::string key_;

 private:
  static constexpr std::size_t kH2ReadBuffer = 16 * 1024;
  // A connection silent this long is asked for a PING; one that does not answer it in
  // kPingAnswer is taken for dead (a peer gone without a FIN or RST).
  static constexpr auto kQuietLimit = std::chrono::seconds(30);
  static constexpr auto kPingAnswer = std::chrono::seconds(10);
  static void livenessExpired(void* self) { static_cast<H2Connection*>(self)->checkLiveness(); }
  void checkLiveness();
  void armRead();
  void onRead(error_code ec, std::size_t n);
  void flushSoon();
  void flush();
  // After the session took or gave bytes: its place in the pool, waiting exchanges, idleness.
  void settle();
  static void idleExpired(void* self) { static_cast<H2Connection*>(self)->close({}); }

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
  error_code writeFailure_;
  Deadline idleDeadline_{&H2Connection::idleExpired, this};
  Deadline liveness_{&H2Connection::livenessExpired, this};
  Clock::time_point lastRead_;
  bool pinged_ = false;
};

// ---------------------------------------------------------------------------------------
// Pool

ConnectionPtr NativeTransport::Impl::takeIdle(const std::string& key) {
  auto it = origins_.find(key);
  if (it == origins_.end()) return nullptr;
  auto& idle = it->second.idle;
  // One whose end was reported and whose read has not yet told it closes now, unused.
  while (!idle.empty() && idle.front().peerGone()) idle.front().close();
  if (idle.empty()) return nullptr;
  H1Connection& c = idle.front();
  idle.pop_front();
  --idle_;
  idleGauge_.store(idle_, std::memory_order_relaxed);
  deadlines_.cancel(c.idleDeadline_);
  c.reused_ = true;
  return ConnectionPtr(&c);
}

void NativeTransport::Impl::putIdle(ConnectionPtr c) {
  c->user_ = nullptr;
  c->reused_ = false;
  c->shrink();
  const std::size_t cap = kIdleConnections + peakInFlight_;
  if (stopped_ || c->closed_ || idle_ >= cap) {
    c->close();
    return;
  }
  origins_[c->key_].idle.push_front(*c);
  ++idle_;
  idleGauge_.store(idle_, std::memory_order_relaxed);
  deadlines_.set(c->idleDeadline_, Clock::now() + kIdleLifetime);
  c->armRead();  // holds the connection while it is idle
}

void NativeTransport::Impl::forgetIdle(H1Connection& c) {
  c.unlink();
  --idle_;
  idleGauge_.store(idle_, std::memory_order_relaxed);
}

void NativeTransport::Impl::countInFlight(int delta) {
  inFlight_ = static_cast<std::size_t>(static_cast<long>(inFlight_) + delta);
  const auto now = Clock::now();
  if (inFlight_ >= peakInFlight_ || now - peakAt_ > kIdleLifetime) {
    peakInFlight_ = inFlight_;
    peakAt_ = now;
  }
}

void NativeTransport::Impl::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  while (!live_.empty()) live_.front().abandon();
  for (auto& [key, origin] : origins_) {
    while (!origin.idle.empty()) origin.idle.front().close();
    origin.waiting.clear();
    auto h2 = origin.h2;
    for (H2Connection* c : h2) c->close({});
  }
  deadlines_.shutdown();
  resolver_.cancel();
}

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Exchange, transport side

void NativeExchange::begin() {
  if (t_.stopped_) return;
  self_ = shared_from_this();
  t_.live_.push_back(*this);
  ++t_.running_;
  t_.countInFlight(1);
  if (hop_.body && !hop_.body->empty()) {
    for (const auto& [name, value] : hop_.fields) {
      if (name == "Expect" && strcasecmp(value.c_str(), "100-continue") == 0) expectContinue_ = true;
    }
  }
  if (hop_.deadline != Clock::time_point::max()) {
    if (hop_.deadline <= Clock::now()) {
      fail(hop_.deadlineError);
      return;
    }
    t_.deadlines_.set(headDeadline_, hop_.deadline);
  }
  auto route = parseProxyRoute(hop_.proxy);
  if (!route) {
    fail(route.error());
    return;
  }
  if (route->kind != ProxyRoute::Kind::none) proxy_ = std::make_unique<ProxyRoute>(std::move(*route));
  admit();
}

void NativeExchange::connect() {
  state_ = State::dialing;
  auto target = std::make_unique<DialTarget>();  // lives until the dial ends
  target->host = hop_.host;
  target->port = hop_.port;
  target->https = hop_.https;
  target->proxy = proxy();
  if (hop_.https) target->alpn = std::string_view("\x02h2\x08http/1.1", 12);
  const DialTarget& t = *target;
  asio::co_spawn(t_.ex_, dialStream(t_.ex_, t_.deadlines_, t_.resolver_, t),
                 [self = shared_from_this(), target = std::move(target)](std::exception_ptr e,
                                                                         result<std::unique_ptr<Stream>> s) {
                   if (e) s = make_error_code(ClientError::transportFailure);
                   self->onDialed(std::move(s));
                 });
}

void NativeExchange::onDialed(result<std::unique_ptr<Stream>> s) {
  using Protocol = NativeTransport::Impl::Origin::Protocol;
  if (t_.stopped_) return;
  NativeTransport::Impl::Origin* o = hop_.https ? &t_.origins_[key()] : nullptr;
  const bool dialer = std::exchange(dialer_, false);
  if (o != nullptr && dialer) o->dialing = false;
  if (!s) {
    if (o != nullptr && dialer && o->h2.empty()) {
      // Those waiting for this connection have no other: they fail with it.
      auto waiting = std::move(o->waiting);
      for (auto& w : waiting) w->fail(s.error());
    }
    if (state_ == State::dialing) fail(s.error());
    return;
  }
  if ((*s)->alpn() == "h2") {
    o->protocol = Protocol::http2;
    H2Ptr c(new H2Connection(t_, key(), std::move(*s)));
    o->h2.push_back(c.get());
    c->start();
    if (state_ == State::dialing) submitH2(*c);
    t_.admitWaiting(*o);
    return;
  }
  if (o != nullptr) o->protocol = Protocol::http1;
  ConnectionPtr c(new H1Connection(t_, key(), std::move(**s)));
  if (state_ != State::dialing) {
    // The exchange ended meanwhile (its deadline passed): the connection serves the next one.
    t_.putIdle(std::move(c));
  } else {
    attach(std::move(c));
  }
  if (o != nullptr) t_.admitWaiting(*o);  // to HTTP/1.1: each dials its own
}

void NativeExchange::attach(ConnectionPtr c) {
  conn_ = std::move(c);
  conn_->user_ = this;
  state_ = State::waiting;
  writeRequest();
  conn_->armRead();
}

void NativeExchange::writeRequest() {
  std::string& out = conn_->out_;
  out.clear();
  RequestHeadParts parts;
  parts.method = hop_.method;
  parts.target = hop_.target;
  parts.host = hop_.hostField;
  std::string absolute;
  std::string proxyAuthorization;
  if (forwardsToProxy(proxy(), hop_.https)) {
    // absolute-form = absolute-URI (RFC 9112 3.2.2), without user info or fragment.
    absolute = "http://" + hop_.hostField + hop_.target;
    parts.target = absolute;
    if (proxy().hasCredentials()) {
      proxyAuthorization = basicProxyAuthorization(proxy().user, proxy().password);
      parts.proxyAuthorization = proxyAuthorization;
    }
  }
  parts.fields = &hop_.fields;
  static const std::string agent = std::string(kDefaultUserAgentToken) + "1.1";
  if (hop_.defaultUserAgent) parts.userAgent = agent;
  parts.hasBody = hop_.body != nullptr;
  parts.contentLength = hop_.body ? hop_.body->size() : 0;
  writeRequestHead(out, parts);
  writing_ = true;
  auto done = [self = shared_from_this(), c = conn_, headOnly = expectContinue_, attempt = attempt_](
                  error_code ec, std::size_t n) {
    if (attempt == self->attempt_) self->onWritten(ec, n, headOnly);
  };
  const bool body = hop_.body && !hop_.body->empty() && !expectContinue_;
  if (!body) {
    conn_->stream_.write(asio::buffer(out), std::move(done));
  } else if (conn_->stream_.tls() && hop_.body->size() <= kTlsCopyLimit) {
    out += *hop_.body;  // one TLS record, one write
    conn_->stream_.write(asio::buffer(out), std::move(done));
  } else {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(*hop_.body)};
    conn_->stream_.write(buffers, std::move(done));
  }
}

void NativeExchange::writeBody() {
  awaitingContinue_ = false;
  t_.deadlines_.cancel(continueDeadline_);
  if (!conn_ || state_ == State::ended) return;
  writing_ = true;
  conn_->stream_.write(asio::buffer(*hop_.body), [self = shared_from_this(), c = conn_, attempt = attempt_](
                                                     error_code ec, std::size_t n) {
    if (attempt == self->attempt_) self->onWritten(ec, n, false);
  });
}

void NativeExchange::onWritten(error_code ec, std::size_t n, bool headOnly) {
  writing_ = false;
  bytesWritten_ += n;
  if (state_ == State::ended || !conn_) return;
  if (ec) {
    onConnectionError(ec);
    return;
  }
  if (headOnly) {
    if (parser_.headDone()) {  // a final answer came first: the body is never sent
      if (bodyEnded_) release(false);
      return;
    }
    awaitingContinue_ = true;
    t_.deadlines_.set(continueDeadline_, Clock::now() + kContinueWait);
    return;
  }
  requestSent_ = true;
  if (bodyEnded_) release(reusable());
}

void NativeExchange::continueExpired(void* self) {
  auto& x = *static_cast<NativeExchange*>(self);
  if (x.awaitingContinue_ && x.h2_) {
    x.awaitingContinue_ = false;
    x.h2_->resumeBody(x.stream_);
  } else if (x.awaitingContinue_) {
    x.writeBody();
  } else if (x.bodyEnded_ && x.conn_) {
    x.release(false);  // the answer ended while the request was still going out, and it still is
  }
}

void NativeExchange::headExpired(void* self) {
  auto& x = *static_cast<NativeExchange*>(self);
  if (x.state_ == State::dialing || x.state_ == State::waiting) x.fail(x.hop_.deadlineError);
}

// Uses what the connection has buffered; reads more only while the caller (or the drain)
// wants it.
void NativeExchange::onInput() {
  while (conn_ && state_ != State::ended && !bodyEnded_) {
    if (state_ == State::body && !draining_ && piece_.size() >= kPieceTarget) return;  // until taken
    std::string_view in = conn_->buffered();
    std::size_t room = draining_ ? SIZE_MAX : kPieceTarget - std::min(kPieceTarget, piece_.size());
    AnswerParser::Step step = parser_.parse(in, room);
    conn_->consume(step.consumed);
    switch (step.status) {
      case AnswerParser::Status::needMore: conn_->armRead(); return;
      case AnswerParser::Status::interim:
        if (parser_.interimStatus() == 100 && awaitingContinue_) writeBody();
        break;
      case AnswerParser::Status::head: onFinalHead(); break;
      case AnswerParser::Status::data:
        if (draining_) {
          drained_ += step.data.size();
          if (drained_ > kDrainLimit) {
            release(false);
            return;
          }
        } else {
          piece_.append(step.data);
          wake();
        }
        break;
      case AnswerParser::Status::done: break;
      case AnswerParser::Status::error: fail(step.error); return;
    }
    if (state_ == State::body && parser_.done()) {
      onAnswerEnd();
      return;
    }
  }
}

void NativeExchange::onFinalHead() {
  finalHead(parser_.status(), std::move(parser_.fields()));
}

void NativeExchange::finalHead(int status, HeaderMap fields) {
  t_.deadlines_.cancel(headDeadline_);
  if (awaitingContinue_) {
    // The final answer came before the body went out: the body is never sent, and the
    // connection cannot be trusted with another request.
    awaitingContinue_ = false;
    t_.deadlines_.cancel(continueDeadline_);
  }
  state_ = State::body;
  head_.status = status;
  head_.fields = std::move(fields);
  if (isFollowedRedirect(head_.status) && !head_.fields.first("Location").empty()) {
    // The caller follows it once the body, which only stands between us and reuse of the
    // connection, is read away.
    head_.redirect = true;
    startDrain();
    return;
  }
  headReady_ = true;
  wake();
  if (!hop_.readBody) {
    release(false);  // nobody will read the body
    return;
  }
  if (left_) startDrain();
}

// Reusable only when the request went out whole, the answer ended by its framing and
// allows it, and nothing follows the answer.
bool NativeExchange::reusable() const {
  return parser_.done() && parser_.keepAlive() && requestSent_ && !awaitingContinue_ && conn_ &&
         conn_->buffered().empty();
}

void NativeExchange::startDrain() {
  draining_ = true;
  t_.deadlines_.set(drainDeadline_, Clock::now() + kDrainTime);
}

void NativeExchange::drainExpired(void* self) {
  auto& x = *static_cast<NativeExchange*>(self);
  if (x.state_ == State::body && x.draining_) x.release(false);
}

void NativeExchange::onAnswerEnd() {
  bodyEnded_ = true;
  wake();
  if (writing_) {
    // The request is still going out (its completion may just not have run yet): the
    // connection is settled when it has, or closed if that takes long.
    t_.deadlines_.set(continueDeadline_, Clock::now() + kContinueWait);
    return;
  }
  release(reusable());
}

// Lets go of the connection (to the pool or closed) and of the exchange's hold on itself.
void NativeExchange::release(bool reusable) {
  t_.deadlines_.cancel(headDeadline_);
  t_.deadlines_.cancel(continueDeadline_);
  t_.deadlines_.cancel(drainDeadline_);
  if (h2_) {
    H2Ptr c = std::move(h2_);
    if (streamOpen_) {
      streamOpen_ = false;
      c->cancel(stream_);
    }
  }
  if (conn_) {
    ConnectionPtr c = std::move(conn_);
    c->user_ = nullptr;
    if (reusable) {
      t_.putIdle(std::move(c));
    } else {
      c->close();
    }
  }
  if (state_ != State::ended) {
    state_ = State::ended;
    --t_.running_;
    t_.countInFlight(-1);
  }
  LiveExchange::unlink();
  if (!bodyEnded_ && !failure_) failure_ = ClientError::orphaned;
  headReady_ = true;
  wake();
  // The wire is done; the caller may still hold the exchange through its own pointer. The
  // hold is let go from a handler of its own: this may run inside the exchange's own
  // calls, which go on using it.
  if (self_) asio::post(t_.ex_, [keep = std::move(self_)] {});
}

bool NativeExchange::mayResend(const error_code& ec) const {
  if (resent_ || !conn_ || !conn_->reused_ || parser_.started() || !isPeerGone(ec)) return false;
  // While a write is in flight, how much of it the kernel took is not known yet.
  if (bytesWritten_ == 0 && !writing_) return true;
  const std::string& m = hop_.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" ||
         hasField(hop_.fields, "Idempotency-Key") || hasField(hop_.fields, "X-Idempotency-Key");
}

void NativeExchange::onConnectionError(error_code ec) {
  if (state_ == State::ended || !conn_) return;
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    AnswerParser::Step step = parser_.eof();
    if (step.status == AnswerParser::Status::done && parser_.headDone()) {
      // A body that runs to the close has ended.
      if (writing_) writing_ = false;  // nothing more can be written either
      bodyEnded_ = true;
      release(false);
      wake();
      return;
    }
    ec = step.error ? step.error : ec;
  }
  if (mayResend(ec)) {
    // The endpoint closed the kept connection before this request reached it, or the
    // request may safely be sent twice: once more, on a new connection.
    resent_ = true;
    ++attempt_;
    ConnectionPtr old = std::move(conn_);
    old->user_ = nullptr;
    old->close();
    parser_ = AnswerParser(isHead());
    bytesWritten_ = 0;
    writing_ = false;
    requestSent_ = false;
    awaitingContinue_ = false;
    connect();
    return;
  }
  fail(ec);
}

void NativeExchange::abandon() {
  waiter_.drop();
  failure_ = ClientError::closed;
  release(false);
}

void NativeExchange::fail(error_code ec) {
  if (state_ == State::ended) return;
  failure_ = ec;
  release(false);
  wake();
}

// ---------------------------------------------------------------------------------------
// HTTP/2 connections and admission

void H2Connection::armRead() {
  if (reading_ || closed_) return;
  reading_ = true;
  stream_->readSome(asio::buffer(in_),
                    [self = H2Ptr(this)](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void H2Connection::onRead(error_code ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    close(writeFailure_ ? writeFailure_ : ec);
    return;
  }
  H2Ptr keep(this);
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
    t_.deadlines_.set(liveness_, now + kPingAnswer);
    return;
  }
  t_.deadlines_.set(liveness_, lastRead_ + kQuietLimit);
}

void H2Connection::flushSoon() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(t_.ex_, [self = H2Ptr(this)] {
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
  stream_->write(asio::buffer(out_), [self = H2Ptr(this)](error_code ec, std::size_t) {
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
  auto& o = t_.origins_[key_];
  if (session_.goingAway()) std::erase(o.h2, this);
  if (session_.activeStreams() == 0) {
    if (!idleDeadline_.pending()) t_.deadlines_.set(idleDeadline_, Clock::now() + kIdleLifetime);
  }
  if (available() > 0 && !o.waiting.empty()) t_.admitWaiting(o);
  if (session_.wantsWrite()) flushSoon();
}

void H2Connection::close(error_code ec) {
  if (closed_) return;
  H2Ptr keep(this);
  closed_ = true;
  t_.deadlines_.cancel(idleDeadline_);
  t_.deadlines_.cancel(liveness_);
  auto it = t_.origins_.find(key_);
  if (it != t_.origins_.end()) std::erase(it->second.h2, this);
  // Streams still open end now; those whose request never left are sent again elsewhere.
  session_.abort(ec ? ec : make_error_code(ClientError::peerClosed));
  stream_->close();
  if (it != t_.origins_.end() && !it->second.waiting.empty()) t_.admitWaiting(it->second);
}

H2Connection* NativeTransport::Impl::pickH2(Origin& o, const H2Connection* avoid) {
  for (H2Connection* c : o.h2) {
    if (c != avoid && c->available() > 0) return c;  // the first ones fill up before later ones are used
  }
  return nullptr;
}

void NativeTransport::Impl::admitWaiting(Origin& o) {
  while (!o.waiting.empty()) {
    std::shared_ptr<NativeExchange> x = o.waiting.front();
    if (x->ended()) {
      o.waiting.pop_front();
      continue;
    }
    H2Connection* c = pickH2(o, x->refusedBy());
    if (c == nullptr && (o.dialing || o.protocol == Origin::Protocol::unknown)) return;  // a dial will tell
    o.waiting.pop_front();
    if (c != nullptr) {
      x->submitH2(*c);
    } else {
      x->admit();  // dials for the origin, or goes to HTTP/1.1
    }
  }
}

void NativeExchange::admit() {
  if (!hop_.https) {
    if (ConnectionPtr c = t_.takeIdle(key())) {
      attach(std::move(c));
      return;
    }
    connect();
    return;
  }
  auto& o = t_.origins_[key()];
  switch (o.protocol) {
    case NativeTransport::Impl::Origin::Protocol::http1:
      if (ConnectionPtr c = t_.takeIdle(key())) {
        attach(std::move(c));
        return;
      }
      connect();
      return;
    case NativeTransport::Impl::Origin::Protocol::http2:
      if (H2Connection* c = t_.pickH2(o, refusedBy_)) {
        submitH2(*c);
        return;
      }
      [[fallthrough]];
    case NativeTransport::Impl::Origin::Protocol::unknown:
      state_ = State::dialing;
      if (o.dialing) {
        o.waiting.push_back(shared_from_this());
        return;
      }
      // One new connection at a time: the others wait for its streams.
      o.dialing = true;
      dialer_ = true;
      connect();
      return;
  }
}

void NativeExchange::submitH2(H2Connection& c) {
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
  h2_ = H2Ptr(&c);
  stream_ = *id;
  streamOpen_ = true;
  requestSent_ = true;
  if (expectContinue_) {
    awaitingContinue_ = true;
    t_.deadlines_.set(continueDeadline_, Clock::now() + kContinueWait);
  }
}

void NativeExchange::onInterim(int status) {
  if (status == 100 && awaitingContinue_) {
    awaitingContinue_ = false;
    t_.deadlines_.cancel(continueDeadline_);
    h2_->resumeBody(stream_);
  }
}

void NativeExchange::onHead(int status, HeaderMap fields) {
  awaitingContinue_ = false;
  finalHead(status, std::move(fields));
}

void NativeExchange::onData(std::string_view bytes) {
  if (state_ != State::body) return;
  if (draining_) {
    drained_ += bytes.size();
    if (drained_ > kDrainLimit) {
      release(false);  // resets the stream
      return;
    }
    h2_->consumed(stream_, bytes.size());
    return;
  }
  piece_.append(bytes);
  wake();
}

void NativeExchange::onClose(const H2StreamEnd& end) {
  streamOpen_ = false;
  if (state_ == State::ended) return;
  if (!end.error) {
    bodyEnded_ = true;
    release(false);
    return;
  }
  // A connection that processed streams and then refuses more is ending its turn (a GOAWAY
  // after so many requests, a stream limit reached in passing): going elsewhere is always
  // right, and the exchange's own deadline bounds it. Only refusals by connections that
  // never processed anything count against the attempts, so that a peer refusing every
  // stream does not get a new connection per refusal without end.
  const bool counted = h2_ == nullptr || !h2_->processedAny();
  if (end.retryable && !headReady_ && state_ != State::body && ++h2Refusals_ <= 64 &&
      (!counted || ++h2Attempts_ <= 5)) {
    // Refused before the endpoint processed it (REFUSED_STREAM, or above a GOAWAY's last
    // stream): the whole request goes again, on another connection.
    refusedBy_ = h2_.get();
    h2_.reset();
    awaitingContinue_ = false;
    t_.deadlines_.cancel(continueDeadline_);
    state_ = State::dialing;
    asio::post(t_.ex_, [self = shared_from_this()] {
      if (!self->ended()) self->admit();
    });
    return;
  }
  fail(end.error);
}

// ---------------------------------------------------------------------------------------
// Exchange, caller side. The caller's waits end through posted completions, never inside
// the transport's own handlers.

void NativeExchange::wake() {
  if (waiter_) waiter_.post(t_.ex_);
}

// A cancellation ends the caller's wait only: the exchange does not belong to its caller,
// and one that is left runs on to its end (closeHere).
asio::awaitable<bool> NativeExchange::wait() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  waitCancelled_ = false;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Posted: the slot is cleared by wake(), which must not run inside the signal.
          slot.assign([self = shared_from_this()](asio::cancellation_type) {
            asio::post(self->t_.ex_, [self] {
              if (!self->waiter_) return;
              self->waitCancelled_ = true;
              self->wake();
            });
          });
        }
        waiter_.store(std::move(handler));
      },
      asio::use_awaitable);
  co_return !waitCancelled_;
}

// A caller on another thread has the wait run on the transport's thread.
asio::awaitable<result<HopHead>> NativeExchange::head() {
  if (!onThread()) return headFromElsewhere();
  return headHere();
}

asio::awaitable<result<HopHead>> NativeExchange::headFromElsewhere() {
  co_return co_await asio::co_spawn(t_.ex_, headHere(), asio::use_awaitable);
}

asio::awaitable<result<HopHead>> NativeExchange::headHere() {
  while (!headReady_) {
    const bool woken = co_await wait();  // (not inside the condition: GCC 12 miscompiles that)
    if (!woken) co_return make_error_code(asio::error::operation_aborted);
  }
  if (headTaken_ || (failure_ && head_.status == 0)) {
    co_return failure_ ? failure_ : make_error_code(ClientError::closed);
  }
  headTaken_ = true;
  co_return std::move(head_);
}

asio::awaitable<result<std::string>> NativeExchange::piece() {
  if (!onThread()) return pieceFromElsewhere();
  return pieceHere();
}

asio::awaitable<result<std::string>> NativeExchange::pieceFromElsewhere() {
  co_return co_await asio::co_spawn(t_.ex_, pieceHere(), asio::use_awaitable);
}

asio::awaitable<result<std::string>> NativeExchange::pieceHere() {
  for (;;) {
    if (!piece_.empty()) {
      std::string out = std::move(piece_);
      piece_.clear();
      if (conn_ && state_ == State::body) onInput();               // reading goes on
      if (h2_ && streamOpen_) h2_->consumed(stream_, out.size());  // and so does the stream's window
      co_return out;
    }
    if (bodyEnded_) co_return std::string{};
    if (failure_) co_return failure_;
    if (left_) co_return make_error_code(ClientError::closed);
    const bool woken = co_await wait();
    if (!woken) co_return make_error_code(asio::error::operation_aborted);
  }
}

void NativeExchange::close() {
  if (onThread()) {
    closeHere();
    return;
  }
  asio::post(t_.ex_, [self = shared_from_this()] { self->closeHere(); });
}

void NativeExchange::closeHere() {
  if (left_) return;
  left_ = true;
  if (h2_ && streamOpen_ && !piece_.empty()) h2_->consumed(stream_, piece_.size());
  piece_.clear();
  piece_.shrink_to_fit();
  if (state_ == State::body && !draining_) {
    startDrain();
    if (conn_) onInput();
  }
}

// ---------------------------------------------------------------------------------------
// Transport

class NativeTransport::Local final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Local(asio::io_context& ioc) : service(ioc), transport_(ioc) {}
  NativeTransport& transport() { return transport_; }

 private:
  void shutdown() override { transport_.impl_->shutdown(); }
  NativeTransport transport_;
};

asio::execution_context::id NativeTransport::Local::id;

NativeTransport& NativeTransport::instance() {
  static std::once_flag once;
  static NativeTransport* transport = nullptr;
  // Never destroyed: its thread may run until the process ends.
  std::call_once(once, [] { transport = new NativeTransport(); });
  return *transport;
}

NativeTransport& NativeTransport::forThisThread() {
  if (asio::io_context* ioc = serverContextOfThisThread()) return asio::use_service<Local>(*ioc).transport();
  return instance();
}

namespace {

// The shared transport's loop, for threads that run no server loop of their own.
asio::io_context* sharedContext = nullptr;
std::thread* sharedThread = nullptr;

// At exit the shared loop stops before the exit handlers free what it uses (OpenSSL's
// state above all), so that a connection it is still closing cannot touch freed memory.
void stopSharedLoop() {
  sharedContext->stop();
  if (sharedThread->get_id() != std::this_thread::get_id()) sharedThread->join();
}

}  // namespace

NativeTransport::NativeTransport() {
  // OpenSSL registers its exit handler when first used: used here first, its handler runs
  // after ours, which is registered below.
  OPENSSL_init_ssl(0, nullptr);
  sharedContext = new asio::io_context(1);  // never destroyed, like the transport
  impl_ = std::make_unique<Impl>(*sharedContext);
  sharedThread = new std::thread([ioc = sharedContext] {
    auto work = asio::make_work_guard(*ioc);
    for (;;) {
      try {
        ioc->run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("outbound transport: ") + e.what());
      }
    }
  });
  std::atexit(stopSharedLoop);
}

NativeTransport::NativeTransport(asio::io_context& ioc) : impl_(std::make_unique<Impl>(ioc)) {}

NativeTransport::~NativeTransport() = default;

std::shared_ptr<HopExchange> NativeTransport::start(HopRequest hopRequest) {
  auto x = std::make_shared<NativeExchange>(*impl_, std::move(hopRequest));
  if (impl_->ex_.running_in_this_thread()) {
    x->begin();
  } else {
    asio::post(impl_->ex_, [x] { x->begin(); });
  }
  return x;
}

const ProxySelector& NativeTransport::proxySelector() const {
  // Never destroyed: transports may run until the process ends.
  static const ProxySelector* selector =
      new ProxySelector(ProxyEnv::read([](const char* name) { return std::getenv(name); }));
  return *selector;
}

std::size_t NativeTransport::runningExchanges() const {
  return impl_->running_.load();
}

std::size_t NativeTransport::idleConnections() const {
  return impl_->idleGauge_.load(std::memory_order_relaxed);
}

}  // namespace orvane
