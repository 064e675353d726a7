#include "http/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "http/chunked_decoder.h"
#include "http/handler_failure.h"
#include "http/http_date.h"
#include "http/http_error.h"
#include "http/request_head.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "log/logger.h"
#include "memory/heap_trim.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A handler that leaves this much of the request body unread (or less) has the rest read
// and dropped, so that the connection can carry the next request; more, and it closes.
constexpr std::size_t kMaxUnreadBody = 256 * 1024;
// How long a connection that has sent nothing yet may take for its first request once a
// shutdown began: it was accepted, so its request is expected and will be answered.
constexpr auto kShutdownGrace = std::chrono::seconds(1);
// After the last answer on a connection the server closes, what the client still sends
// is read and dropped until it falls silent this long, or for this long at most, so that
// the close does not turn into a reset that destroys the answer in flight: a client may
// well send the rest of a refused body before it reads the answer.
constexpr auto kLingerIdle = std::chrono::milliseconds(500);
constexpr auto kLingerLimit = std::chrono::seconds(5);

// Connections of one thread that wait for their next request with a whole read buffer
// (up to this many; 1 MiB a thread), so that a request that arrives whole is one read.
// Beyond them, a waiting connection holds no buffer: ten thousand idle connections cost
// their sockets and coroutine frames, and their first request bytes take one read more.
// (A wait ended by destroying its io_context leaves the count one too high: at worst its
// thread then has one such wait fewer.)
constexpr std::size_t kWaitsWithBuffer = 256;
thread_local std::size_t tWaitsWithBuffer = 0;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";  // last-chunk, no trailer, CRLF
constexpr std::string_view kCrLf = "\r\n";

}  // namespace

// What serving a request needs of its head besides the Request itself.
struct HeadFacts {
  BodyFraming body = BodyFraming::none;
  std::uint64_t contentLength = 0;
  bool expectContinue = false;
  bool expectationFailed = false;
  bool headRequest = false;
  bool atLeast11 = true;
  bool http10KeepAlive = false;
  bool closeAfter = false;
};

// The body of the request being served, framed by Content-Length or chunked coding.
class IncomingBody final : public BodySource {
 public:
  IncomingBody(Connection& c, const HeadFacts& head)
      : c_(c), framing_(head.body), remaining_(head.contentLength), expectContinue_(head.expectContinue) {}

  std::optional<boost::system::result<std::size_t>> readReady(std::span<char> buf) override {
    if (closed_) return make_error_code(HttpError::bodyClosed);
    if (failed_) return failed_;
    if (finished() || buf.empty()) return std::size_t{0};
    if (continuePending() || framing_ != BodyFraming::length || c_.in_.empty()) return std::nullopt;
    return takeBuffered(buf);
  }

  asio::awaitable<boost::system::result<std::size_t>> readSome(std::span<char> buf) override {
    if (auto ready = readReady(buf)) co_return *ready;
    if (continuePending()) {
      // The client waits for this before it sends the body (RFC 9110 10.1.1).
      continueSent_ = true;
      if (error_code ec = co_await c_.writeAll(asio::buffer(kContinue))) co_return fail(ec);
    }
    if (framing_ == BodyFraming::length) {
      if (!c_.in_.empty()) co_return takeBuffered(buf);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
      // Straight into the caller's buffer, never past the end of the body.
      auto [ec, n] = co_await c_.readSome(asio::buffer(buf.data(), want));
      if (ec) co_return fail(ec);
      remaining_ -= n;
      co_return n;
    }
    for (;;) {
      if (!c_.in_.empty()) {
        ChunkedDecoder::Step step = decoder_.decode(c_.in_.view(), buf.size());
        if (!step.data.empty()) std::memcpy(buf.data(), step.data.data(), step.data.size());
        c_.in_.consume(step.consumed);
        if (decoder_.failed()) co_return fail(make_error_code(HttpError::badChunkedEncoding));
        if (!step.data.empty()) co_return step.data.size();
        if (decoder_.done()) co_return std::size_t{0};
      }
      if (error_code ec = co_await fill()) co_return fail(ec);
    }
  }

  // Length framing: what has been received of the body, up to the buffer's size.
  std::size_t takeBuffered(std::span<char> buf) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, buf.size(), c_.in_.size()}));
    std::memcpy(buf.data(), c_.in_.view().data(), n);
    c_.in_.consume(n);
    remaining_ -= n;
    return n;
  }

  bool finished() const {
    switch (framing_) {
      case BodyFraming::none: return true;
      case BodyFraming::length: return remaining_ == 0;
      case BodyFraming::chunked: return decoder_.done();
    }
    return true;
  }
  bool continuePending() const { return expectContinue_ && !continueSent_; }

  // Reads and drops the rest of the body; false when more than `limit` bytes remain or
  // the body cannot be read to its end.
  asio::awaitable<bool> discardRest(std::size_t limit) {
    // A declared remainder above the limit is not worth waiting for: the client may well
    // hold it back until it has the answer.
    if (framing_ == BodyFraming::length && remaining_ > limit) co_return false;
    std::size_t dropped = 0;
    while (!finished()) {
      if (failed_ || closed_ || dropped > limit) co_return false;
      if (c_.in_.empty()) {
        if (error_code ec = co_await fill()) {
          fail(ec);
          co_return false;
        }
      }
      if (framing_ == BodyFraming::length) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, c_.in_.size()));
        c_.in_.consume(n);
        remaining_ -= n;
        dropped += n;
      } else {
        ChunkedDecoder::Step step = decoder_.decode(c_.in_.view(), c_.in_.size());
        c_.in_.consume(step.consumed);
        dropped += step.data.size();
        if (decoder_.failed()) {
          fail(make_error_code(HttpError::badChunkedEncoding));
          co_return false;
        }
      }
    }
    co_return true;
  }

  // The answer has begun: the body can no longer be read.
  void close() { closed_ = true; }

 private:
  error_code fail(error_code ec) {
    failed_ = ec == asio::error::eof ? make_error_code(HttpError::unexpectedEnd) : ec;
    return failed_;
  }

  // Reads more bytes into the connection's buffer.
  asio::awaitable<error_code> fill() {
    std::span<char> space = c_.in_.prepare();
    auto [ec, n] = co_await c_.readSome(asio::buffer(space.data(), space.size()));
    if (!ec) c_.in_.commit(n);
    co_return ec;
  }

  Connection& c_;
  BodyFraming framing_;
  std::uint64_t remaining_;
  ChunkedDecoder decoder_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool closed_ = false;
  error_code failed_;
};

// The ResponseWriter of the request being served.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Connection& c, const HeadFacts& head, IncomingBody& body)
      : c_(c),
        body_(body),
        headRequest_(head.headRequest),
        atLeast11_(head.atLeast11),
        http10KeepAlive_(head.http10KeepAlive),
        requestCloses_(head.closeAfter) {}

  HeaderMap& header() override {
    if (status_ == 0) return header_;
    // Changes after the status was written are not sent: they go to a copy.
    if (!late_) late_.emplace(header_);
    return *late_;
  }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    // A status line holds three digits; an interim (1xx) code is no final answer.
    if (status < 200 || status > 999)
      throw std::invalid_argument("invalid status code " + std::to_string(status));
    status_ = status;
  }

  asio::awaitable<error_code> write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (failed_) co_return failed_;
    if (!bodyAllowedForStatus(status_) || data.empty()) co_return error_code{};
    if (!committed_) {
      std::size_t take = std::min(kHeldBodyBytes - held_.size(), data.size());
      held_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (data.empty()) co_return error_code{};
      co_return co_await commit(false, data);
    }
    co_return co_await sendBody(data);
  }

  // The handler has returned: sends what is still held and ends the body.
  asio::awaitable<error_code> finish() {
    if (status_ == 0) writeHeader(200);
    if (failed_) co_return failed_;
    if (!committed_) co_return co_await commit(true, {});
    error_code ec;
    if (plan_.body == ResponseBody::chunked) {
      std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk)};
      if (!sendNow(last)) co_await sendRest(last);
      ec = failed_;
    }
    // A body shorter than its declared length leaves the client waiting for the rest.
    if (plan_.body == ResponseBody::length && sent_ < plan_.contentLength) plan_.closeAfter = true;
    co_return ec;
  }

  bool closeAfter() const { return plan_.closeAfter; }

 private:
  asio::awaitable<error_code> commit(bool complete, std::string_view rest) {
    committed_ = true;
    bool closing = requestCloses_ || c_.server_.draining() || hasToken(header_.find("Connection"), "close");
    if (!body_.finished()) {
      // Without the 100 it expects, the client may or may not send the body: the next
      // bytes cannot be told apart from a request. Otherwise drop a moderate remainder.
      if (body_.continuePending()) {
        closing = true;
      } else if (!closing && !co_await body_.discardRest(kMaxUnreadBody)) {
        closing = true;
      }
      body_.close();
    }
    ResponseHeadInput in;
    in.status = status_;
    in.heldBody = held_;
    in.bodyComplete = complete;
    in.headRequest = headRequest_;
    in.requestAtLeast11 = atLeast11_;
    in.http10KeepAlive = http10KeepAlive_;
    in.closeAfter = closing;
    in.date = currentHttpDate();
    std::string head;
    head.reserve(256);
    plan_ = buildResponseHead(in, header_, head);

    std::array<asio::const_buffer, 5> out;
    std::size_t parts = 0;
    out[parts++] = asio::buffer(head);
    std::string_view first = held_;
    switch (plan_.body) {
      case ResponseBody::none: first = rest = {}; break;
      case ResponseBody::length: break;  // cut below, after `offered` is known
      case ResponseBody::chunked:
        if (first.size() + rest.size() > 0) {
          chunkHeader(first.size() + rest.size());
          out[parts++] = (asio::buffer(chunkHeader_));
        }
        break;
      case ResponseBody::untilClose: break;
    }
    const std::size_t offered = first.size() + rest.size();
    if (plan_.body == ResponseBody::length) limitToLength(first, rest);
    if (!first.empty()) out[parts++] = (asio::buffer(first));
    if (!rest.empty()) out[parts++] = (asio::buffer(rest));
    if (plan_.body == ResponseBody::chunked && first.size() + rest.size() > 0) {
      out[parts++] = (asio::buffer(kCrLf));
    }
    sent_ = first.size() + rest.size();
    std::span<const asio::const_buffer> buffers(out.data(), parts);
    if (!sendNow(buffers)) co_await sendRest(buffers);
    error_code ec = failed_;
    if (!ec && plan_.body == ResponseBody::length) {
      if (sent_ < plan_.contentLength && complete) plan_.closeAfter = true;  // declared longer than written
      // Bytes past the declared length are not sent; the write that brought them fails.
      if (sent_ < offered && !complete) ec = make_error_code(boost::system::errc::message_size);
    }
    co_return ec;
  }

  asio::awaitable<error_code> sendBody(std::string_view data) {
    std::array<asio::const_buffer, 3> parts;
    std::size_t count = 0;
    std::size_t wanted = data.size();
    switch (plan_.body) {
      case ResponseBody::none: co_return error_code{};
      case ResponseBody::length: {
        std::string_view none;
        limitToLength(data, none);
        sent_ += data.size();
        if (!data.empty()) parts[count++] = asio::buffer(data);
        break;
      }
      case ResponseBody::chunked:
        chunkHeader(data.size());
        parts[count++] = asio::buffer(chunkHeader_);
        parts[count++] = asio::buffer(data);
        parts[count++] = asio::buffer(kCrLf);
        break;
      case ResponseBody::untilClose: parts[count++] = asio::buffer(data); break;
    }
    std::span<const asio::const_buffer> buffers(parts.data(), count);
    if (count > 0 && !sendNow(buffers)) co_await sendRest(buffers);
    // Bytes past the declared length are not sent; the answer stays well framed.
    if (!failed_ && data.size() < wanted) co_return make_error_code(boost::system::errc::message_size);
    co_return failed_;
  }

  // Cuts `a` then `b` so that together they do not pass the declared length.
  void limitToLength(std::string_view& a, std::string_view& b) const {
    std::uint64_t room = plan_.contentLength - std::min(plan_.contentLength, sent_);
    if (a.size() > room) a = a.substr(0, static_cast<std::size_t>(room));
    room -= a.size();
    if (b.size() > room) b = b.substr(0, static_cast<std::size_t>(room));
  }

  void chunkHeader(std::size_t size) {
    // chunk-size = 1*HEXDIG, then CRLF
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%zx\r\n", size);
    chunkHeader_.assign(buf, static_cast<std::size_t>(n));
  }

  // Writes `buffers` as far as the socket takes them now: true when that was all of
  // them or the write failed (failed_ says which), false when the rest has to wait for
  // room (sendRest). Most answers go out here, without a coroutine of their own.
  bool sendNow(std::span<const asio::const_buffer> buffers) {
    error_code ec;
    sentNow_ = 0;
    bool done = c_.writeNow(buffers, sentNow_, ec);
    if (ec) failed_ = ec;
    return done;
  }
  asio::awaitable<error_code> sendRest(std::span<const asio::const_buffer> buffers) {
    error_code ec = co_await c_.writeRest(buffers, sentNow_);
    if (ec) failed_ = ec;
    co_return ec;
  }

  Connection& c_;
  IncomingBody& body_;
  const bool headRequest_;
  const bool atLeast11_;
  const bool http10KeepAlive_;
  const bool requestCloses_;
  int status_ = 0;
  HeaderMap header_;
  std::optional<HeaderMap> late_;
  std::string held_;
  bool committed_ = false;
  ResponsePlan plan_;
  std::uint64_t sent_ = 0;
  std::string chunkHeader_;
  std::size_t sentNow_ = 0;
  error_code failed_;
};

void ServerContext::add(Connection* c) {
  std::lock_guard lock(mu_);
  c->next_ = first_;
  if (first_ != nullptr) first_->prev_ = c;
  first_ = c;
  ++count_;
}

void ServerContext::remove(Connection* c) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (c->prev_ != nullptr) c->prev_->next_ = c->next_;
    if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
    if (first_ == c) first_ = c->next_;
    --count_;
    if (count_ == 0 && draining()) notify = std::move(whenEmpty_);
  }
  if (notify) notify();
}

std::size_t ServerContext::liveConnections() const {
  std::lock_guard lock(mu_);
  return count_;
}

void ServerContext::beginDrain(std::function<void()> whenEmpty) {
  std::vector<std::weak_ptr<Connection>> live;
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    draining_.store(true, std::memory_order_release);
    for (Connection* c = first_; c != nullptr; c = c->next_) live.push_back(c->weak_from_this());
    if (count_ == 0) {
      notify = std::move(whenEmpty);
    } else {
      whenEmpty_ = std::move(whenEmpty);
    }
  }
  for (const auto& weak : live) {
    if (auto c = weak.lock()) asio::post(c->socket_.get_executor(), [c] { c->drainNow(); });
  }
  if (notify) notify();
}

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(endpoint.port());
}

Connection::Connection(ConnectionSocket socket, ServerContext& server)
    : socket_(std::move(socket)), server_(server), in_(RequestHeadParser::kMaxHeadBytes + 1) {
  error_code ec;
  socket_.non_blocking(true, ec);
  tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = formatEndpoint(remote);
}

Connection::~Connection() {
  server_.remove(this);
  HeapTrimmer::released();
}

void Connection::start(ConnectionSocket socket, ServerContext& server) {
  auto c = std::make_shared<Connection>(std::move(socket), server);
  server.add(c.get());
  // The coroutine takes the only reference, so that the connection ends on the thread of
  // its socket's event loop, whose FIN watcher and heap trimmer it leaves. A copy kept here,
  // on the accepting thread, could be the last one when the coroutine ends first.
  auto executor = c->socket_.get_executor();
  asio::co_spawn(executor, run(std::move(c)), [](std::exception_ptr e) {
    if (!e) return;
    // Failures of handlers are caught in serveOne(); this is one of the server itself.
    try {
      std::rethrow_exception(e);
    } catch (...) {
      logLine("http: connection failed: " + currentExceptionText() + "\n" + currentExceptionTrace());
    }
  });
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  Outcome outcome = Outcome::drop;
  while (co_await self->waitForRequest()) {
    outcome = co_await self->serveOne();
    if (outcome != Outcome::keepAlive) break;
    if (self->server_.draining()) {
      outcome = Outcome::drop;  // the answer is out and nothing else was asked yet
      break;
    }
  }
  if (self->graceTimer_) self->graceTimer_->cancel();
  if (outcome == Outcome::close && !self->peerClosed_) co_await self->closeGracefully();
  error_code ec;
  self->socket_.close(ec);
}

template <typename Token>
auto Connection::asyncRead(asio::mutable_buffer buffer, Token&& token) {
  return asio::async_initiate<Token, void(error_code, std::size_t)>(
      [this, buffer](auto handler) {
        reader_.store(std::move(handler));
        read_.start(socket_, buffer.data(), buffer.size());
      },
      token);
}

void Connection::readDone(const error_code& ec, std::size_t n) {
  reader_.resume(ec, n);
}

// The coroutine, and with it the connection, may end here.
void Connection::readDropped() {
  reader_.drop();
}

asio::awaitable<bool> Connection::waitForRequest() {
  if (!in_.empty()) co_return true;  // a pipelined request is already here
  if (server_.draining()) {
    if (servedOne_) co_return false;
    armGraceTimer();
  }
  // A read, not a bare wait for readiness: Asio re-arms the poll with a system call for
  // every wait, never for a read.
  if (tWaitsWithBuffer < kWaitsWithBuffer) {
    if (in_.capacity() > InputBuffer::kInitialCapacity) in_.release();  // grown for a large head
    std::span<char> space = in_.prepare();
    ++tWaitsWithBuffer;
    idle_ = true;
    auto [ec, n] = co_await asyncRead(asio::buffer(space.data(), space.size()), kAwait);
    idle_ = false;
    --tWaitsWithBuffer;
    if (ec) {
      peerClosed_ = ec == asio::error::eof;
      co_return false;
    }
    in_.commit(n);
    co_return true;
  }
  // Without a buffer: the first bytes of the next request land here, the rest in the
  // buffer made for it.
  in_.release();
  std::array<char, 64> first;
  idle_ = true;
  auto [ec, n] = co_await asyncRead(asio::buffer(first), kAwait);
  idle_ = false;
  if (ec) {
    peerClosed_ = ec == asio::error::eof;
    co_return false;
  }
  std::span<char> space = in_.prepare();
  std::memcpy(space.data(), first.data(), n);
  in_.commit(n);
  co_return true;
}

void Connection::drainNow() {
  if (!idle_) return;  // busy: it closes after its answer
  if (!servedOne_) {
    armGraceTimer();
    return;
  }
  error_code ec;
  socket_.cancel(ec);
}

void Connection::armGraceTimer() {
  if (graceTimer_) return;
  graceTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kShutdownGrace);
  graceTimer_->async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->idle_) return;
    self->socket_.cancel(ec);
  });
}

namespace {

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

std::size_t Connection::readNow(asio::mutable_buffer buffer, error_code& ec) {
  // The socket is non-blocking: this takes what is there without a trip through the
  // event loop; would_block when nothing is.
  return socket_.read_some(buffer, ec);
}

asio::awaitable<std::tuple<error_code, std::size_t>> Connection::readSome(asio::mutable_buffer buffer) {
  error_code ec;
  std::size_t n = readNow(buffer, ec);
  if (!wouldBlock(ec)) co_return std::tuple{ec, n};
  co_return co_await asyncRead(buffer, kAwait);
}

bool Connection::writeNow(std::span<const asio::const_buffer> buffers, std::size_t& written, error_code& ec) {
  written = socket_.write_some(buffers, ec);
  if (wouldBlock(ec)) {
    ec.clear();
    written = 0;
    return false;
  }
  return ec || written == asio::buffer_size(buffers);
}

asio::awaitable<error_code> Connection::writeRest(std::span<const asio::const_buffer> buffers,
                                                  std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (asio::const_buffer b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto [ec, n] = co_await asio::async_write(socket_, rest, kAwait);
  co_return ec;
}

// Reads until `parser` has a whole head: keepAlive when it has, else how the connection
// ends (a refused head has been answered). Its own coroutine, like writeRefusal, so that
// serveOne's frame stays small enough for the event loop to recycle.
asio::awaitable<Connection::Outcome> Connection::readHead(RequestHeadParser& parser) {
  for (;;) {
    RequestHeadParser::Status status = parser.parse(in_.view());
    if (status == RequestHeadParser::Status::complete) co_return Outcome::keepAlive;
    if (status == RequestHeadParser::Status::error) {
      co_await writeRefusal(static_cast<int>(parser.error()));
      co_return Outcome::close;
    }
    std::span<char> space = in_.prepare();
    error_code ec;
    std::size_t n = readNow(asio::buffer(space.data(), space.size()), ec);
    if (wouldBlock(ec))
      std::tie(ec, n) = co_await asyncRead(asio::buffer(space.data(), space.size()), kAwait);
    if (ec) {
      // The client went away before a whole request arrived: nothing to answer.
      peerClosed_ = ec == asio::error::eof;
      co_return Outcome::drop;
    }
    in_.commit(n);
  }
}

// Its own coroutine, so that the answer's string is no part of serveOne's frame.
asio::awaitable<void> Connection::writeRefusal(int httpError) {
  const std::string answer = serverErrorAnswer(static_cast<HttpError>(httpError));
  co_await writeAll(asio::buffer(answer));
}

asio::awaitable<error_code> Connection::writeAll(asio::const_buffer buffer) {
  std::array<asio::const_buffer, 1> buffers{buffer};
  std::size_t written = 0;
  error_code ec;
  if (writeNow(buffers, written, ec)) co_return ec;
  co_return co_await writeRest(buffers, written);
}

namespace {

// The request as the handler sees it, taken from a head the parser accepted, and what
// serving it needs of the head besides. A plain function: its locals stay out of the
// serving coroutine's frame, which every request allocates.
boost::system::result<HeadFacts> takeRequest(const RequestHeadParser& parser, std::string_view bytes,
                                             const std::string& remote, Request& r) {
  boost::system::result<RequestHead> parsed =
      interpretRequestHead(parser.requestLine(bytes), parser.fields(bytes));
  if (!parsed) return parsed.error();
  RequestHead& head = *parsed;
  HeadFacts facts;
  facts.body = head.body;
  facts.contentLength = head.contentLength;
  facts.expectContinue = head.expectContinue;
  facts.expectationFailed = head.expectationFailed;
  facts.headRequest = head.method == "HEAD";
  facts.atLeast11 = head.atLeastHttp11();
  facts.http10KeepAlive = head.http10KeepAlive;
  facts.closeAfter = head.closeAfter;
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  r.path = std::move(head.path);
  r.query = std::move(head.query);
  r.hasQuery = head.hasQuery;
  r.host = std::move(head.host);
  r.versionMajor = head.versionMajor;
  r.versionMinor = head.versionMinor;
  r.header = std::move(head.header);
  if (head.body == BodyFraming::length) r.contentLength = head.contentLength;
  r.remoteAddress = remote;
  return facts;
}

}  // namespace

// GCC 12 takes Asio's coroutine frame allocation (its own operator new over aligned
// storage, the matching class operator delete) for a mismatched pair once it inlines both
// into this coroutine; the pair is Asio's and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Connection::Outcome> Connection::serveOne() {
  struct InFlight {
    InFlight() { HeapTrimmer::requestBegan(); }
    ~InFlight() { HeapTrimmer::requestEnded(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } inFlight;
  RequestHeadParser parser;
  if (Outcome ended = co_await readHead(parser); ended != Outcome::keepAlive) co_return ended;
  servedOne_ = true;
  Request r;
  boost::system::result<HeadFacts> head = takeRequest(parser, in_.view(), remote_, r);
  in_.consume(parser.headLength());
  if (!head) {
    co_await writeRefusal(head.error().value());
    co_return Outcome::close;
  }
  IncomingBody body(*this, *head);
  ConnectionWriter w(*this, *head, body);
  r.body = &body;

  bool failed = false;
  if (head->expectationFailed) {
    // RFC 9110 10.1.1: an expectation the server cannot meet.
    w.header().set("Connection", "close");
    w.writeHeader(417);
  } else {
    try {
      co_await server_.router().serve(w, r);
    } catch (...) {
      // The failure stays with this connection: log it and cut the connection at once,
      // whatever part of the answer was not sent.
      logLine("http: panic serving " + remote_ + ": " + currentExceptionText() + "\n" +
              currentExceptionTrace());
      failed = true;
    }
  }
  if (failed) co_return Outcome::drop;
  if (error_code ec = co_await w.finish()) co_return Outcome::drop;
  if (w.closeAfter() || !body.finished()) co_return Outcome::close;
  co_return Outcome::keepAlive;
}
#pragma GCC diagnostic pop

asio::awaitable<void> Connection::closeGracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // What the reads and the timer share; the timer's last wait may complete after the
  // reads have ended.
  struct Linger {
    explicit Linger(asio::io_context::executor_type ex) : timer(ex) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + kLingerLimit;
    std::uint64_t received = 0;
    std::uint64_t receivedAtTick = 0;
    bool over = false;
  };
  // Every kLingerIdle: ends the reads once nothing came since the last tick, or at the end.
  struct Tick {
    std::shared_ptr<Connection> self;
    std::shared_ptr<Linger> linger;
    void arm() {
      linger->timer.expires_after(kLingerIdle);
      linger->timer.async_wait(*this);
    }
    void operator()(error_code e) {
      if (e || linger->over) return;
      if (linger->received == linger->receivedAtTick || std::chrono::steady_clock::now() >= linger->end) {
        self->socket_.cancel(e);
        return;
      }
      linger->receivedAtTick = linger->received;
      arm();
    }
  };
  auto linger = std::make_shared<Linger>(socket_.get_executor());
  Tick{shared_from_this(), linger}.arm();
  in_.consume(in_.size());
  // Each read through the event loop, so that a client that never stops sending cannot
  // keep this thread from its other connections or the timer from its tick.
  while (std::chrono::steady_clock::now() < linger->end) {
    std::span<char> space = in_.prepare();
    auto [e, n] = co_await asyncRead(asio::buffer(space.data(), space.size()), kAwait);
    if (e) break;
    linger->received += n;  // dropped: never committed to the buffer
  }
  linger->over = true;
  linger->timer.cancel();
}

}  // namespace orvane
