#include "http/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "http/handler_failure.h"
#include "http/http_error.h"
#include "http/incoming_body.h"
#include "http/request_head.h"
#include "http/request_parser.h"
#include "http/response_framer.h"
#include "log/logger.h"
#include "memory/heap_trim.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// How long a connection that has sent nothing yet may take for its first request once a
// shutdown began: it was accepted, so its request is expected and will be answered.
constexpr auto kShutdownGrace = std::chrono::seconds(1);

// Connections of one thread that wait for their next request with a whole read buffer
// (up to this many; 1 MiB a thread), so that a request that arrives whole is one read.
// Beyond them, a waiting connection holds no buffer: ten thousand idle connections cost
// their sockets and coroutine frames, and their first request bytes take one read more.
// (A wait ended by destroying its io_context leaves the count one too high: at worst its
// thread then has one such wait fewer.)
constexpr std::size_t kWaitsWithBuffer = 256;
thread_local std::size_t tWaitsWithBuffer = 0;

// What serving a request needs of its head besides the Request itself.
struct HeadFacts {
  BodyFraming body = BodyFraming::none;
  std::uint64_t contentLength = 0;
  bool expectContinue = false;
  bool expectationFailed = false;
  ResponseFramer::RequestFacts answer;
};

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
  facts.answer.headRequest = head.method == "HEAD";
  facts.answer.atLeast11 = head.atLeastHttp11();
  facts.answer.http10KeepAlive = head.http10KeepAlive;
  facts.answer.closeAfter = head.closeAfter;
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
    : io_(std::move(socket), RequestHeadParser::kMaxHeadBytes + 1), server_(server) {
  error_code ec;
  tcp::endpoint remote = io_.remoteEndpoint(ec);
  if (!ec) remote_ = formatEndpoint(remote);
}

Connection::~Connection() {
  server_.remove(*this);
  HeapTrimmer::released();
}

void Connection::start(ConnectionSocket socket, ServerContext& server) {
  auto c = std::make_shared<Connection>(std::move(socket), server);
  server.add(*c);
  // The coroutine takes the only reference, so that the connection ends on the thread of
  // its socket's event loop, whose FIN watcher and heap trimmer it leaves. A copy kept here,
  // on the accepting thread, could be the last one when the coroutine ends first.
  auto executor = c->io_.executor();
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
  for (;;) {
    // Waited for here, not in a coroutine of its own, which every request would allocate.
    if (self->in().empty()) {  // else a pipelined request is already here
      std::span<char> space;
      if (!self->beginWait(space)) break;
      // A read, not a bare wait for readiness: Asio re-arms the poll with a system call
      // for every wait, never for a read.
      auto [ec, n] = co_await self->io_.asyncRead(asio::buffer(space.data(), space.size()));
      if (!self->endWait(ec, n)) break;
    }
    outcome = co_await self->serveOne();
    if (outcome != Outcome::keepAlive) break;
    if (self->server_.draining()) {
      outcome = Outcome::drop;  // the answer is out and nothing else was asked yet
      break;
    }
  }
  if (self->graceTimer_) self->graceTimer_->cancel();
  if (outcome == Outcome::close && !self->peerClosed_) {
    co_await ConnectionIo::closeGracefully(std::shared_ptr<ConnectionIo>(self, &self->io_));
  }
  self->io_.close();
}

bool Connection::beginWait(std::span<char>& space) {
  if (server_.draining()) {
    if (servedOne_) return false;
    armGraceTimer();
  }
  waitHasBuffer_ = tWaitsWithBuffer < kWaitsWithBuffer;
  if (waitHasBuffer_) {
    if (in().capacity() > InputBuffer::kInitialCapacity) in().release();  // grown for a large head
    space = in().prepare();
    ++tWaitsWithBuffer;
  } else {
    // Without a buffer: the first bytes of the next request land here, the rest in the
    // buffer made for it.
    in().release();
    space = firstBytes_;
  }
  idle_ = true;
  return true;
}

bool Connection::endWait(const error_code& ec, std::size_t n) {
  idle_ = false;
  if (waitHasBuffer_) --tWaitsWithBuffer;
  if (ec) {
    peerClosed_ = ec == asio::error::eof;
    return false;
  }
  if (!waitHasBuffer_) std::memcpy(in().prepare().data(), firstBytes_.data(), n);
  in().commit(n);
  return true;
}

void Connection::drainSoon() {
  asio::post(io_.executor(), [c = self()] { c->drainNow(); });
}

void Connection::drainNow() {
  if (!idle_) return;  // busy: it closes after its answer
  if (!servedOne_) {
    armGraceTimer();
    return;
  }
  io_.cancel();
}

void Connection::armGraceTimer() {
  if (graceTimer_) return;
  graceTimer_ = std::make_unique<asio::steady_timer>(io_.executor(), kShutdownGrace);
  graceTimer_->async_wait([c = self()](error_code ec) {
    if (ec || !c->idle_) return;
    c->io_.cancel();
  });
}

// Reads until `parser` has a whole head: keepAlive when it has, else how the connection
// ends (a refused head has been answered). Its own coroutine, like writeRefusal, so that
// serveOne's frame stays small enough for the event loop to recycle.
asio::awaitable<Connection::Outcome> Connection::readHead(RequestHeadParser& parser) {
  for (;;) {
    RequestHeadParser::Status status = parser.parse(in().view());
    if (status == RequestHeadParser::Status::complete) co_return Outcome::keepAlive;
    if (status == RequestHeadParser::Status::error) {
      co_await writeRefusal(static_cast<int>(parser.error()));
      co_return Outcome::close;
    }
    std::span<char> space = in().prepare();
    error_code ec;
    std::size_t n = io_.readNow(asio::buffer(space.data(), space.size()), ec);
    if (ConnectionIo::wouldBlock(ec))
      std::tie(ec, n) = co_await io_.asyncRead(asio::buffer(space.data(), space.size()));
    if (ec) {
      // The client went away before a whole request arrived: nothing to answer.
      peerClosed_ = ec == asio::error::eof;
      co_return Outcome::drop;
    }
    in().commit(n);
  }
}

// Its own coroutine, so that the answer's string is no part of serveOne's frame.
asio::awaitable<void> Connection::writeRefusal(int httpError) {
  const std::string answer = serverErrorAnswer(static_cast<HttpError>(httpError));
  co_await io_.writeAll(asio::buffer(answer));
}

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
  // A head that is here whole, as it mostly is, needs no coroutine to wait for the rest.
  if (parser.parse(in().view()) != RequestHeadParser::Status::complete) {
    if (Outcome ended = co_await readHead(parser); ended != Outcome::keepAlive) co_return ended;
  }
  servedOne_ = true;
  Request r;
  boost::system::result<HeadFacts> head = takeRequest(parser, in().view(), remote_, r);
  in().consume(parser.headLength());
  if (!head) {
    co_await writeRefusal(head.error().value());
    co_return Outcome::close;
  }
  IncomingBody body(io_, head->body, head->contentLength, head->expectContinue);
  ResponseFramer w(io_, server_, body, head->answer);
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
  error_code finished;
  if (!w.finishNow(finished)) finished = co_await w.finish();
  if (finished) co_return Outcome::drop;
  if (w.closeAfter() || !body.finished()) co_return Outcome::close;
  co_return Outcome::keepAlive;
}
#pragma GCC diagnostic pop

}  // namespace orvane
