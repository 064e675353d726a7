// The exchange's lifetime, its answer whatever carries it, and its caller's side.
#include "client/exchange.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <exception>

#include "client/client_error.h"
#include "client/connector.h"
#include "client/redirect_policy.h"
#include "http/ascii.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;
using Clock = std::chrono::steady_clock;

namespace {
// How long an answer body may take to be read away for reuse before its connection is
// closed instead.
constexpr auto kDiscardTime = std::chrono::seconds(2);
}  // namespace

Exchange::Exchange(OriginPool& pool, HopRequest hop) : pool_(pool), hop_(std::move(hop)), parser_(isHead()) {}

const std::string& Exchange::key() {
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

void Exchange::begin() {
  if (pool_.stopped()) return;
  self_ = shared_from_this();
  pool_.enter(*this);
  if (hop_.body && !hop_.body->empty()) {
    for (const auto& [name, value] : hop_.fields) {
      if (name == "Expect" && equalsIgnoreCase(value, "100-continue")) expectContinue_ = true;
    }
  }
  if (hop_.deadline != Clock::time_point::max()) {
    if (hop_.deadline <= Clock::now()) {
      fail(hop_.deadlineError);
      return;
    }
    pool_.deadlines().set(headDeadline_, hop_.deadline);
  }
  auto route = parseProxyRoute(hop_.proxy);
  if (!route) {
    fail(route.error());
    return;
  }
  if (route->kind != ProxyRoute::Kind::none) proxy_ = std::make_unique<ProxyRoute>(std::move(*route));
  pool_.admit(*this, key(), hop_.https);
}

void Exchange::dial(bool forOrigin) {
  dialsForOrigin_ = forOrigin;
  connect();
}

void Exchange::connect() {
  state_ = State::dialing;
  // Lives until the dial ends.
  auto target = std::make_unique<DialTarget>(originTarget(hop_.host, hop_.port, hop_.https, proxy()));
  const DialTarget& t = *target;
  asio::co_spawn(pool_.executor(), dialStream(pool_.executor(), pool_.deadlines(), pool_.resolver(), t),
                 [self = shared_from_this(), target = std::move(target)](std::exception_ptr e,
                                                                         result<std::unique_ptr<Stream>> s) {
                   if (e) s = make_error_code(ClientError::transportFailure);
                   self->onDialed(std::move(s));
                 });
}

void Exchange::onDialed(result<std::unique_ptr<Stream>> s) {
  const bool forOrigin = std::exchange(dialsForOrigin_, false);
  pool_.connected(*this, key(), hop_.https, forOrigin, std::move(s));
}

void Exchange::headExpired(void* self) {
  auto& x = *static_cast<Exchange*>(self);
  if (x.state_ == State::dialing || x.state_ == State::waiting) x.fail(x.hop_.deadlineError);
}

void Exchange::requestExpired(void* self) {
  auto& x = *static_cast<Exchange*>(self);
  if (x.request_ == Request::awaitingContinue && x.h2_) {
    x.request_ = Request::sent;
    x.h2_->resumeBody(x.streamId_);
  } else if (x.request_ == Request::awaitingContinue) {
    x.writeBody();
  } else if (x.body_ == Body::ended && x.conn_) {
    x.release(false);  // the answer ended while the request was still going out, and it still is
  }
}

void Exchange::finalHead(int status, HeaderMap fields) {
  pool_.deadlines().cancel(headDeadline_);
  if (request_ == Request::awaitingContinue) {
    // The final answer came before the body went out: the body is never sent, and the
    // connection cannot be trusted with another request.
    request_ = Request::withheld;
    pool_.deadlines().cancel(requestDeadline_);
  }
  state_ = State::body;
  head_.status = status;
  head_.fields = std::move(fields);
  if (isFollowedRedirect(head_.status) && !head_.fields.first("Location").empty()) {
    // The caller follows it once the body, which only stands between us and reuse of the
    // connection, is read away.
    head_.redirect = true;
    startDiscard();
    return;
  }
  if (caller_ == Caller::awaitingHead) caller_ = Caller::headReady;
  wake();
  if (!hop_.readBody) {
    release(false);  // nobody will read the body
    return;
  }
  if (caller_ == Caller::left) startDiscard();
}

void Exchange::startDiscard() {
  body_ = Body::discarding;
  pool_.deadlines().set(discardDeadline_, Clock::now() + kDiscardTime);
}

void Exchange::discardExpired(void* self) {
  auto& x = *static_cast<Exchange*>(self);
  if (x.state_ == State::body && x.body_ == Body::discarding) x.release(false);
}

void Exchange::release(bool reusable) {
  Deadlines& deadlines = pool_.deadlines();
  deadlines.cancel(headDeadline_);
  deadlines.cancel(requestDeadline_);
  deadlines.cancel(discardDeadline_);
  if (h2_) {
    H2ConnectionPtr c = std::move(h2_);
    if (streamId_ != 0) c->cancel(std::exchange(streamId_, 0));
  }
  if (conn_) {
    H1ConnectionPtr c = std::move(conn_);
    c->setReader(nullptr);
    if (reusable) {
      pool_.putIdle(std::move(c));
    } else {
      c->close();
    }
  }
  if (state_ != State::ended) {
    state_ = State::ended;
    pool_.leave(*this);
  }
  if (body_ != Body::ended && !failure_) failure_ = ClientError::orphaned;
  if (caller_ == Caller::awaitingHead) caller_ = Caller::headReady;
  wake();
  // The wire is done; the caller may still hold the exchange through its own pointer. The
  // hold is let go from a handler of its own: this may run inside the exchange's own
  // calls, which go on using it.
  if (self_) asio::post(pool_.executor(), [keep = std::move(self_)] {});
}

void Exchange::abandon() {
  waiter_.drop();
  failure_ = ClientError::closed;
  release(false);
}

void Exchange::fail(error_code ec) {
  if (state_ == State::ended) return;
  failure_ = ec;
  release(false);
  wake();
}

// ---------------------------------------------------------------------------------------
// The caller's side

void Exchange::wake() {
  if (waiter_) waiter_.post(pool_.executor());
}

// A cancellation ends the caller's wait only: the exchange does not belong to its caller,
// and one that is left runs on to its end (closeHere).
asio::awaitable<bool> Exchange::wait() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  waitCancelled_ = false;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Posted: the slot is cleared by wake(), which must not run inside the signal.
          slot.assign([self = shared_from_this()](asio::cancellation_type) {
            asio::post(self->pool_.executor(), [self] {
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
asio::awaitable<result<HopHead>> Exchange::head() {
  if (!onThread()) return headFromElsewhere();
  return headHere();
}

asio::awaitable<result<HopHead>> Exchange::headFromElsewhere() {
  co_return co_await asio::co_spawn(pool_.executor(), headHere(), asio::use_awaitable);
}

asio::awaitable<result<HopHead>> Exchange::headHere() {
  while (caller_ == Caller::awaitingHead) {
    const bool woken = co_await wait();  // (not inside the condition: GCC 12 miscompiles that)
    if (!woken) co_return make_error_code(asio::error::operation_aborted);
  }
  if (caller_ != Caller::headReady || (failure_ && head_.status == 0)) {
    co_return failure_ ? failure_ : make_error_code(ClientError::closed);
  }
  caller_ = Caller::readingBody;
  co_return std::move(head_);
}

asio::awaitable<result<std::string>> Exchange::piece() {
  if (!onThread()) return pieceFromElsewhere();
  return pieceHere();
}

asio::awaitable<result<std::string>> Exchange::pieceFromElsewhere() {
  co_return co_await asio::co_spawn(pool_.executor(), pieceHere(), asio::use_awaitable);
}

asio::awaitable<result<std::string>> Exchange::pieceHere() {
  for (;;) {
    if (auto now = pieceReady()) co_return std::move(*now);
    const bool woken = co_await wait();
    if (!woken) co_return make_error_code(asio::error::operation_aborted);
  }
}

std::optional<result<std::string>> Exchange::pieceNow() {
  if (!onThread()) return std::nullopt;
  return pieceReady();
}

std::optional<result<std::string>> Exchange::pieceReady() {
  if (!piece_.empty()) {
    std::string out = std::move(piece_);
    piece_.clear();
    if (conn_ && state_ == State::body) onInput();                    // reading goes on
    if (h2_ && streamId_ != 0) h2_->consumed(streamId_, out.size());  // and so does the stream's window
    return out;
  }
  if (body_ == Body::ended) return std::string{};
  if (failure_) return failure_;
  if (caller_ == Caller::left) return make_error_code(ClientError::closed);
  return std::nullopt;
}

bool Exchange::drained() const {
  return onThread() && piece_.empty() && body_ == Body::ended;
}

bool Exchange::requestMayHaveLeft() const {
  // A write in flight may have handed any part of the request to the kernel already.
  return leftBefore_ || streamOpened_ || bytesWritten_ > 0 || writingNow();
}

void Exchange::close() {
  if (onThread()) {
    closeHere();
    return;
  }
  asio::post(pool_.executor(), [self = shared_from_this()] { self->closeHere(); });
}

void Exchange::closeHere() {
  if (caller_ == Caller::left) return;
  caller_ = Caller::left;
  if (h2_ && streamId_ != 0 && !piece_.empty()) h2_->consumed(streamId_, piece_.size());
  piece_.clear();
  piece_.shrink_to_fit();
  if (state_ == State::body && body_ == Body::passing) {
    startDiscard();
    if (conn_) onInput();
  }
}

}  // namespace orvane
