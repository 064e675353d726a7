#include "client/origin_pool.h"

#include <algorithm>
#include <utility>

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;

namespace {
// Idle connections kept beyond the most exchanges in flight within the idle lifetime.
constexpr std::size_t kIdleConnections = 100;
}  // namespace

OriginPool::OriginPool(asio::io_context& ioc)
    : executor_(ioc.get_executor()), deadlines_(executor_), resolver_(executor_) {}

OriginPool::~OriginPool() {
  shutdown();
}

void OriginPool::enter(PoolWaiter& x) {
  onTheWire_.push_back(x);
  ++running_;
  countInFlight(1);
}

void OriginPool::leave(PoolWaiter& x) {
  static_cast<OnTheWireHook&>(x).unlink();
  static_cast<WaitingHook&>(x).unlink();
  --running_;
  countInFlight(-1);
}

void OriginPool::admit(PoolWaiter& x, const std::string& key, bool https) {
  if (!https) {
    if (H1ConnectionPtr c = takeIdle(key)) {
      x.useConnection(std::move(c));
      return;
    }
    x.dial(false);
    return;
  }
  Origin& o = origins_[key];
  switch (o.protocol) {
    case Origin::Protocol::http1:
      if (H1ConnectionPtr c = takeIdle(key)) {
        x.useConnection(std::move(c));
        return;
      }
      x.dial(false);
      return;
    case Origin::Protocol::http2:
      if (H2Connection* c = pickH2(o, x.refusedBy())) {
        x.openStream(*c);
        return;
      }
      [[fallthrough]];
    case Origin::Protocol::unknown:
      if (o.dialing) {
        o.waiting.push_back(x);
        return;
      }
      // One new connection at a time: the others wait for its streams.
      o.dialing = true;
      x.dial(true);
      return;
  }
}

void OriginPool::connected(PoolWaiter& x, const std::string& key, bool https, bool forOrigin,
                           result<std::unique_ptr<Stream>> stream) {
  if (stopped_) return;
  Origin* o = https ? &origins_[key] : nullptr;
  if (o != nullptr && forOrigin) o->dialing = false;
  if (!stream) {
    if (o != nullptr && forOrigin && o->h2.empty()) {
      // Those waiting for this connection have no other: they fail with it.
      WaitingList waiting;
      waiting.swap(o->waiting);
      while (!waiting.empty()) {
        PoolWaiter& w = waiting.front();
        waiting.pop_front();
        w.onPoolFailure(stream.error());
      }
    }
    if (!x.ended()) x.onPoolFailure(stream.error());
    return;
  }
  if ((*stream)->alpn() == "h2") {
    o->protocol = Origin::Protocol::http2;
    H2ConnectionPtr c(new H2Connection(*this, executor_, deadlines_, key, std::move(*stream)));
    o->h2.push_back(c.get());
    c->start();
    if (!x.ended()) x.openStream(*c);
    admitWaiting(key, *o);
    return;
  }
  if (o != nullptr) o->protocol = Origin::Protocol::http1;
  H1ConnectionPtr c(new H1Connection(*this, deadlines_, key, std::move(**stream)));
  if (x.ended()) {
    // The exchange ended meanwhile (its deadline passed): the connection serves the next one.
    putIdle(std::move(c));
  } else {
    x.useConnection(std::move(c));
  }
  if (o != nullptr) admitWaiting(key, *o);  // to HTTP/1.1: each dials its own
}

H1ConnectionPtr OriginPool::takeIdle(const std::string& key) {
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
  c.takenFromIdle();
  c.setReused(true);
  return H1ConnectionPtr(&c);
}

void OriginPool::putIdle(H1ConnectionPtr c) {
  c->setReader(nullptr);
  c->setReused(false);
  c->shrink();
  const std::size_t cap = kIdleConnections + peakInFlight_;
  if (stopped_ || c->closed() || idle_ >= cap) {
    c->close();
    return;
  }
  origins_[c->poolKey()].idle.push_front(*c);
  ++idle_;
  idleGauge_.store(idle_, std::memory_order_relaxed);
  c->idleUntil(coarseNow() + kIdleLifetime);
  c->armRead();  // holds the connection while it is idle
}

void OriginPool::onIdleClosed(H1Connection& c) {
  c.unlink();
  --idle_;
  idleGauge_.store(idle_, std::memory_order_relaxed);
}

H2Connection* OriginPool::pickH2(Origin& o, const H2Connection* avoid) {
  for (H2Connection* c : o.h2) {
    if (c != avoid && c->available() > 0) return c;  // the first ones fill up before later ones are used
  }
  return nullptr;
}

void OriginPool::admitWaiting(const std::string& key, Origin& o) {
  while (!o.waiting.empty()) {
    PoolWaiter& x = o.waiting.front();
    if (x.ended()) {
      o.waiting.pop_front();
      continue;
    }
    H2Connection* c = pickH2(o, x.refusedBy());
    if (c == nullptr && (o.dialing || o.protocol == Origin::Protocol::unknown)) return;  // a dial will tell
    o.waiting.pop_front();
    if (c != nullptr) {
      x.openStream(*c);
    } else {
      admit(x, key, true);  // dials for the origin, or goes to HTTP/1.1
    }
  }
}

void OriginPool::onGoingAway(H2Connection& c) {
  auto it = origins_.find(c.poolKey());
  if (it != origins_.end()) std::erase(it->second.h2, &c);
}

void OriginPool::onStreamsAvailable(H2Connection& c) {
  auto it = origins_.find(c.poolKey());
  if (it != origins_.end() && !it->second.waiting.empty()) admitWaiting(it->first, it->second);
}

void OriginPool::onClosed(H2Connection& c) {
  onGoingAway(c);
  onStreamsAvailable(c);
}

void OriginPool::countInFlight(int delta) {
  inFlight_ = static_cast<std::size_t>(static_cast<long>(inFlight_) + delta);
  const auto now = coarseNow();
  if (inFlight_ >= peakInFlight_ || now - peakAt_ > kIdleLifetime) {
    peakInFlight_ = inFlight_;
    peakAt_ = now;
  }
}

void OriginPool::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  while (!onTheWire_.empty()) onTheWire_.front().abandon();
  for (auto& [key, origin] : origins_) {
    while (!origin.idle.empty()) origin.idle.front().close();
    origin.waiting.clear();
    auto h2 = origin.h2;
    for (H2Connection* c : h2) c->close({});
  }
  deadlines_.shutdown();
  resolver_.cancel();
}

}  // namespace orvane
