#include "memory/heap_trim.h"

#include <malloc.h>

#include <atomic>

#include "memory/block_cache.h"

namespace orvane {
namespace {

thread_local HeapTrimmer* tTrimmer = nullptr;

// malloc_trim covers every thread's heap: one call serves all threads that fall quiet
// together.
std::atomic<std::int64_t> lastTrim{0};

std::int64_t nowTicks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::int64_t ticks(std::chrono::steady_clock::duration d) {
  return d.count();
}

}  // namespace

HeapTrimmer::HeapTrimmer(boost::asio::io_context& ioc) : timer_(ioc), previous_(tTrimmer) {
  tTrimmer = this;
}

HeapTrimmer::~HeapTrimmer() {
  tTrimmer = previous_;
}

void HeapTrimmer::requestBegan() {
  if (HeapTrimmer* t = tTrimmer) {
    ++t->inFlight_;
    ++t->began_;
  }
}

void HeapTrimmer::requestEnded() {
  HeapTrimmer* t = tTrimmer;
  if (t == nullptr || t->inFlight_ == 0) return;
  if (--t->inFlight_ == 0 && !t->armed_) t->arm();
}

void HeapTrimmer::released() {
  HeapTrimmer* t = tTrimmer;
  if (t != nullptr && t->inFlight_ == 0 && !t->armed_) t->arm();
}

void HeapTrimmer::arm() {
  armed_ = true;
  beganAtArm_ = began_;
  timer_.expires_after(kQuiet);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) expired();
  });
}

void HeapTrimmer::expired() {
  armed_ = false;
  if (inFlight_ != 0) return;  // the end of these requests arms again
  std::int64_t now = nowTicks();
  std::int64_t last = lastTrim.load(std::memory_order_relaxed);
  if (began_ == beganAtArm_) {
    // A quiet second: the blocks this thread kept for its next items go back first. Unless
    // another thread has just trimmed for everyone, and this one gave nothing back since,
    // trim.
    if (block_cache::flush() > 0) {
      lastTrim.store(now, std::memory_order_relaxed);
      ::malloc_trim(0);
    } else if (now - last >= ticks(kQuiet)) {
      trim(last, now);
    }
    return;
  }
  if (now - last >= ticks(kBusyInterval)) {
    block_cache::flush();
    trim(last, now);
    return;
  }
  // Requests came and went meanwhile: look again after the next second.
  arm();
}

void HeapTrimmer::trim(std::int64_t last, std::int64_t now) {
  if (lastTrim.compare_exchange_strong(last, now, std::memory_order_relaxed)) ::malloc_trim(0);
}

}  // namespace orvane
