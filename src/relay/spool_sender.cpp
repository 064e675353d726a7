#include "relay/spool_sender.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "client/client_error.h"
#include "client/h2_session.h"
#include "client/http_client.h"
#include "config.h"
#include "log/logger.h"
#include "metrics/spool_stats.h"
#include "relay/payload.h"
#include "relay/proxy_handler.h"
#include "relay/spool_admission.h"
#include "spool/retry_policy.h"

namespace orvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTokenField = "X-Rollbar-Access-Token";

std::int64_t wallMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expired records met in one turn of the spool's loop before it yields to other work.
constexpr int kRemovalsPerTurn = 4096;

}  // namespace

void addCredentials(HeaderMap& header) {
  header.set("Authorization", "Bearer " + rollbar_key);
  if (header.has(kTokenField)) header.set(kTokenField, rollbar_key);
}

std::vector<std::pair<std::string, std::string>> spooledFields(const HeaderMap& header) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(header.size());
  for (const auto& [name, values] : header) {
    if (name == "Authorization") continue;
    if (name == kTokenField) {
      fields.emplace_back(name, std::string());
      continue;
    }
    for (const std::string& v : values) fields.emplace_back(name, v);
  }
  return fields;
}

SpoolSender::SpoolSender(Spool& spool)
    : spool_(spool),
      store_(spool.store()),
      readAt_(spool.store().start()),
      timer_(spool.context()),
      random_(std::random_device{}()) {
  spool_.setListener([this] { pump(); });
  asio::post(spool_.context(), [this] { pump(); });
}

bool SpoolSender::expired(const Entry& e, std::int64_t nowMs) const {
  const auto maxAge = std::chrono::duration_cast<milliseconds>(store_.settings().maxAge).count();
  return nowMs - e.item.spooledAtMs > maxAge;
}

void SpoolSender::remove(Entry& e, SpoolRemoval why) {
  e.state = Entry::State::settled;
  spoolStats().count(why);
  spool_.itemsLeft(1);
}

void SpoolSender::readAhead() {
  while (entries_.size() < kMaxInFlight && (held_ < kMaxHeldBytes || entries_.empty())) {
    SegmentStore::Read r = store_.read(readAt_);
    for (std::uint64_t i = 0; i < r.damagedRegions; ++i) spoolStats().count(SpoolRemoval::corrupt);
    if (r.error != 0 || r.kind == SegmentStore::Read::Kind::end) {
      readAt_ = r.next;
      return;
    }
    readAt_ = r.next;
    Entry& e = entries_.emplace_back();
    e.at = r.at;
    e.bytes = r.bytes.size();
    held_ += e.bytes;
    if (!decodeRecord(r.bytes, e.item)) remove(e, SpoolRemoval::corrupt);
  }
}

void SpoolSender::settleFront() {
  while (!entries_.empty() && entries_.front().state == Entry::State::settled) {
    held_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  std::vector<SpoolPosition> beyond;
  for (const Entry& e : entries_) {
    if (e.state == Entry::State::settled) beyond.push_back(e.at);
  }
  store_.settle(entries_.empty() ? readAt_ : entries_.front().at, std::move(beyond));
  if (store_.cursorDirty()) spool_.scheduleCursorWrite();
  std::int64_t oldest = 0;
  for (const Entry& e : entries_) {
    if (e.state != Entry::State::settled) {
      oldest = e.item.spooledAtMs;
      break;
    }
  }
  spoolStats().oldestSpooledAtMs.store(oldest, std::memory_order_relaxed);
}

void SpoolSender::pump() {
  // Expired and damaged records leave without the network, paused or not.
  int removals = 0;
  for (bool again = true; again && removals < kRemovalsPerTurn;) {
    again = false;
    readAhead();
    const std::int64_t now = wallMs();
    for (Entry& e : entries_) {
      if (e.state == Entry::State::waiting && expired(e, now)) {
        remove(e, SpoolRemoval::expired);
        again = true;
        ++removals;
      }
    }
    settleFront();
  }
  if (removals >= kRemovalsPerTurn) asio::post(spool_.context(), [this] { pump(); });
  if (spool_.stopping()) return;

  const auto now = Clock::now();
  const auto resumeAt = std::max(pausedUntil_, spool_.windowUntil());
  if (resumeAt > now) {
    armTimer(resumeAt);
    return;
  }
  const std::size_t limit = failures_ == 0 ? kMaxInFlight : 1;
  for (Entry& e : entries_) {
    if (inFlight_ >= limit) break;
    if (e.state == Entry::State::waiting) launch(e);
  }
  // Items waiting grow old while nothing else happens: look again in a second.
  if (!entries_.empty()) armTimer(now + std::chrono::seconds(1));
}

void SpoolSender::armTimer(Clock::time_point at) {
  if (timerAt_ > Clock::now() && timerAt_ <= at) return;  // an earlier wake-up is set
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    timerAt_ = Clock::time_point::max();
    pump();
  });
}

void SpoolSender::launch(Entry& e) {
  e.state = Entry::State::sending;
  spool_.setInFlight(++inFlight_);
  asio::co_spawn(spool_.context(), deliver(&e), asio::detached);
}

void SpoolSender::failed(bool window, milliseconds windowLength) {
  ++failures_;
  spool_.setFailing(true);
  if (window) {
    pausedUntil_ = Clock::now() + windowLength;
    if (pausedUntil_ > spool_.windowUntil()) spool_.setWindowUntil(pausedUntil_);
    return;
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  pausedUntil_ = Clock::now() + backoffDelay(failures_, unit(random_));
  if (unreachable_ && !probing_) {
    probing_ = true;
    asio::co_spawn(spool_.context(), probe(), asio::detached);
  }
}

asio::awaitable<void> SpoolSender::probe() {
  asio::steady_timer wait(spool_.context());
  while (unreachable_ && !spool_.stopping()) {
    wait.expires_after(kProbeInterval);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    // The backoff ended first, or an item is on its way: that tries for itself.
    if (!unreachable_ || spool_.stopping() || pausedUntil_ <= Clock::now() || inFlight_ > 0) break;
    if (co_await HttpClient::probe(rollbar_endpoint)) continue;
    if (unreachable_ && pausedUntil_ > Clock::now() && !spool_.stopping()) {
      pausedUntil_ = Clock::now();
      pump();
    }
    break;
  }
  probing_ = false;
}

asio::awaitable<void> SpoolSender::deliver(Entry* e) {
  // Entries are only dropped from the front once settled, and this one is not: the pointer
  // holds until the end.
  struct Done {
    SpoolSender& s;
    ~Done() {
      s.spool_.setInFlight(--s.inFlight_);
      s.pump();
    }
  } done{*this};

  auto payload = rewritePayload(e->item.body, rollbar_key);
  if (!payload) {
    remove(*e, SpoolRemoval::corrupt);
    co_return;
  }
  OutboundRequest req;
  req.method = e->item.method;
  req.url = rollbar_endpoint;
  for (const auto& [name, value] : e->item.fields) req.header.add(name, value);
  addCredentials(req.header);
  req.body = std::make_shared<const std::string>(std::move(*payload));

  HttpClient client(relayClientOptions());
  SendReport sent;
  auto resp = co_await client.send(std::move(req), &sent);
  Taken taken = Taken::answered;
  int status = 0;
  if (!resp) {
    // The item's own fields that the protocol refuses would fail forever; anything else
    // about the endpoint's address or redirects may be mended by a restart.
    if (resp.error() == ClientError::h2ConnectionField) {
      logLine("spool: a spooled item holds fields HTTP/2 cannot carry; it is removed");
      remove(*e, SpoolRemoval::refused);
      co_return;
    }
    taken = takenByFailure(resp.error(), sent.requestMayHaveLeft);
    if (taken == Taken::answered) taken = Taken::notTaken;
  } else {
    status = resp->status;
    resp->body->close();
    taken = takenByStatus(status);
    if (taken == Taken::answered && status >= 500) taken = Taken::perhaps;
  }

  if (resp && taken == Taken::answered) {
    if (status >= 400) {
      // It would fail the same way forever. Its content stays out of the log.
      logLine("spool: the endpoint refused a spooled item with status " + std::to_string(status) +
              "; it is removed");
      remove(*e, SpoolRemoval::refused);
    } else {
      e->state = Entry::State::settled;
      spoolStats().delivered.fetch_add(1, std::memory_order_relaxed);
      spool_.itemsLeft(1);
    }
    failures_ = 0;
    unreachable_ = false;
    spool_.setFailing(false);
    co_return;
  }
  if (taken == Taken::perhaps && !e->item.hasUuid) {
    // The service may hold it now, and without a uuid a second copy would not be known
    // for one.
    logLine("spool: a spooled item without data.uuid may have reached the endpoint; it is not sent again");
    remove(*e, SpoolRemoval::uncertain);
    co_return;
  }
  e->state = Entry::State::waiting;
  // Refused streams aside, nothing of it went out: the endpoint (or its proxy) could not be
  // reached.
  unreachable_ = !resp && !sent.requestMayHaveLeft && resp.error().category() != h2ErrorCategory();
  if (resp && status == 429) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto window = rateLimitWindow(resp->header.first("X-Rate-Limit-Remaining-Seconds"),
                                        resp->header.first("Retry-After"), std::time(nullptr),
                                        backoffDelay(failures_ + 1, unit(random_)));
    failed(true, window);
  } else {
    failed(false, {});
  }
}

}  // namespace orvane
