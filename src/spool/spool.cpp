/*
 * Carries a record from an event loop to the disk and its result back. enqueue() posts it to the
 * spool's io_context, where the first record of a batch schedules commitBatch(); that appends the
 * whole batch, syncs once and answers through complete(). The pending records and scheduling flags
 * belong to that one thread and need no lock, while closed_, failing_ and windowUntil_ are atomics
 * because other threads use them too. The order of use is open(), run(), then stop(), which joins
 * the thread.
 */
#include "spool/spool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstring>
#include <utility>

#include "log/logger.h"
#include "metrics/spool_stats.h"

namespace orvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Spool> Spool::open(const SpoolSettings& settings, std::string& error) {
  SegmentStore::Opened opened = SegmentStore::open(settings);
  if (!opened.store) {
    error = opened.error;
    return nullptr;
  }
  for (const std::string& note : opened.notes) logLine(note);
  std::unique_ptr<Spool> spool(new Spool());
  spool->store_ = std::move(opened.store);
  SpoolStats& stats = spoolStats();
  // Items recovered from disk count as waiting from the start, so queueBehind() can take them into
  // account before anything new is added.
  stats.items.store(opened.items);
  stats.bytes.store(spool->store_->bytes());
  stats.enabled.store(true);
  return spool;
}

void Spool::run() {
  thread_ = std::thread([this] {
    auto work = asio::make_work_guard(ioc_);
    // The work guard keeps run() from returning when the queue is empty, so a normal return means
    // ioc_.stop() was called. An exception from a handler leaves run() without stopping the
    // context, so the loop can enter it again and the remaining handlers still run.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("spool: internal failure: ") + e.what());
      }
    }
  });
}

Spool::~Spool() {
  // Destroying a joinable std::thread would terminate the process. A grace of zero gives the
  // exchanges in flight no time to end.
  if (thread_.joinable()) stop(std::chrono::milliseconds(0));
}

bool Spool::queueBehind() const {
  return (failing_.load(std::memory_order_relaxed) &&
          spoolStats().items.load(std::memory_order_relaxed) > 0) ||
         windowOpen();
}

void Spool::openWindow(std::chrono::milliseconds length) {
  const auto until = Clock::now() + length;
  asio::post(ioc_, [this, until] {
    if (until > windowUntil()) setWindowUntil(until);
    if (onChange_) onChange_();
  });
  // Seen by the loops at once, before the spool's thread gets to it.
  std::int64_t want = until.time_since_epoch().count();
  // Only ever moves the end later. A failed exchange reloads `have`, so if another thread has
  // meanwhile stored 500 and `want` is 300, the loop ends and 500 stays.
  std::int64_t have = windowUntil_.load(std::memory_order_relaxed);
  while (have < want && !windowUntil_.compare_exchange_weak(have, want, std::memory_order_relaxed)) {
  }
}

bool Spool::windowOpen() const {
  return windowUntil_.load(std::memory_order_relaxed) > Clock::now().time_since_epoch().count();
}

void Spool::setWindowUntil(Clock::time_point until) {
  windowUntil_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  const auto left = until - Clock::now();
  // A steady clock reading has no calendar meaning, so the time left is added to the wall clock
  // for the statistics.
  const auto wall = std::chrono::system_clock::now() + left;
  spoolStats().windowUntilMs.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

Clock::time_point Spool::windowUntil() const {
  return Clock::time_point(Clock::duration(windowUntil_.load(std::memory_order_relaxed)));
}

void Spool::complete(Pending& p, SpoolAdd result) {
  std::string back;
  // Only a record that was not taken travels back; otherwise the handler gets an empty string. The
  // swap below releases the buffer here instead of leaving it to the life of `p`.
  if (result != SpoolAdd::spooled) back = std::move(p.record);
  std::string().swap(p.record);
  asio::post(p.executor, [h = std::move(p.handler), result, back = std::move(back)]() mutable {
    std::move(h)(result, std::move(back));
  });
}

void Spool::enqueue(std::string record, asio::any_io_executor ex,
                    asio::any_completion_handler<void(SpoolAdd, std::string)> handler) {
  if (closed_.load(std::memory_order_acquire)) {
    Pending p{std::move(record), std::move(ex), std::move(handler)};
    complete(p, SpoolAdd::stopped);
    return;
  }
  asio::post(ioc_, [this, p = Pending{std::move(record), std::move(ex), std::move(handler)}]() mutable {
    // An add() that read closed_ just before stop() set it can still post behind stop()'s handler;
    // this second check answers it instead of starting a new batch.
    if (stopping_) {
      complete(p, SpoolAdd::stopped);
      return;
    }
    pending_.push_back(std::move(p));
    // Everything posted while this batch's commit is waiting for the disk runs before the
    // commit posted here: it joins the batch.
    if (!commitScheduled_) {
      commitScheduled_ = true;
      asio::post(ioc_, [this] { commitBatch(); });
    }
  });
}

void Spool::noteDiskError(const char* what, int error) {
  spoolStats().count(SpoolRefusal::diskError);
  if (diskFailing_) return;
  diskFailing_ = true;
  logLine(std::string("spool: ") + what + " in " + store_->directory() + " failed: " + std::strerror(error) +
          "; items are answered as without a spool until it works again");
}

void Spool::commitBatch() {
  commitScheduled_ = false;
  std::vector<Pending> batch = std::move(pending_);
  pending_.clear();
  std::vector<SpoolAdd> results(batch.size(), SpoolAdd::spooled);
  std::size_t appended = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    int error = 0;
    switch (store_->append(batch[i].record, error)) {
      case SegmentStore::Append::appended: ++appended; break;
      case SegmentStore::Append::full:
        results[i] = SpoolAdd::full;
        spoolStats().count(SpoolRefusal::full);
        break;
      case SegmentStore::Append::failed:
        results[i] = SpoolAdd::diskError;
        noteDiskError("a write", error);
        break;
    }
  }
  if (appended != 0) {
    spoolStats().commits.fetch_add(1, std::memory_order_relaxed);
    // One sync decides for every appended record. If a batch stands at spooled, full, spooled and
    // the sync fails, it becomes diskError, full, diskError, and `appended` drops from 2 to 0, so
    // the counters and the listener see nothing new.
    if (int error = store_->commit()) {
      for (auto& r : results) {
        if (r == SpoolAdd::spooled) {
          r = SpoolAdd::diskError;
          noteDiskError("a sync", error);
        }
      }
      appended = 0;
    } else {
      diskFailing_ = false;
    }
  }
  SpoolStats& stats = spoolStats();
  stats.items.fetch_add(appended, std::memory_order_relaxed);
  stats.spooled.fetch_add(appended, std::memory_order_relaxed);
  stats.bytes.store(store_->bytes(), std::memory_order_relaxed);
  // Callers are answered only after the sync and after `items` was raised, so none hears `spooled`
  // for a record that is not yet durable.
  for (std::size_t i = 0; i < batch.size(); ++i) complete(batch[i], results[i]);
  if (appended != 0 && onChange_) onChange_();
}

void Spool::itemsLeft(std::uint64_t n) {
  spoolStats().items.fetch_sub(n, std::memory_order_relaxed);
  scheduleCursorWrite();
}

void Spool::scheduleCursorWrite() {
  if (cursorScheduled_) return;
  cursorScheduled_ = true;
  // After what is queued now: the settlements of one turn share one write.
  asio::post(ioc_, [this] { writeCursor(); });
}

void Spool::writeCursor() {
  cursorScheduled_ = false;
  if (int error = store_->persistCursor()) noteDiskError("writing the cursor", error);
  spoolStats().bytes.store(store_->bytes(), std::memory_order_relaxed);
}

void Spool::stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  // From here on an item is answered at once; those handed over before are in the queue
  // ahead of what is posted next.
  closed_.store(true, std::memory_order_release);
  asio::post(ioc_, [this, grace] {
    stopping_ = true;
    for (auto& p : pending_) complete(p, SpoolAdd::stopped);
    pending_.clear();
    if (onChange_) onChange_();
    stopDeadline_ = Clock::now() + grace;
    finishStop();
  });
  // Has to run on another thread than the spool's own, since a thread cannot join itself.
  thread_.join();
}

// The sender's items in flight end (delivered or not) or stay in the spool.
void Spool::finishStop() {
  // Checked about every 10 ms, so the wait can pass the deadline by roughly one interval: with a
  // grace of 25 ms, the check near 30 ms ends it.
  if (inFlight_ == 0 || Clock::now() >= stopDeadline_) {
    // Written directly, not through scheduleCursorWrite(): a handler posted now would not run once
    // ioc_.stop() takes effect.
    writeCursor();
    ioc_.stop();
    return;
  }
  if (!stopTimer_) stopTimer_ = std::make_unique<asio::steady_timer>(ioc_);
  stopTimer_->expires_after(std::chrono::milliseconds(10));
  stopTimer_->async_wait([this](boost::system::error_code) { finishStop(); });
}

}  // namespace orvane
