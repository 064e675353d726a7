/*
 * Guards the list of live connections with one mutex; during a drain, whichever call finds the
 * list empty runs the callback.
 */
#include "http/server_context.h"

#include <utility>
#include <vector>

namespace orvane {

void ServerContext::add(LiveConnection& c) {
  std::lock_guard lock(mu_);
  live_.push_front(c);
}

void ServerContext::remove(LiveConnection& c) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    live_.erase(live_.iterator_to(c));
    if (live_.empty() && draining()) notify = std::move(whenEmpty_);
  }
  // Runs unlocked, so the callback may call liveConnections() without deadlocking on mu_.
  if (notify) notify();
}

std::size_t ServerContext::liveConnections() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void ServerContext::beginDrain(std::function<void()> whenEmpty) {
  std::vector<std::weak_ptr<LiveConnection>> live;
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as whenEmpty_, so remove() sees both or neither.
    draining_.store(true, std::memory_order_release);
    // A connection being destroyed waits for the lock in remove(): its reference is empty.
    for (LiveConnection& c : live_) live.push_back(c.weak_from_this());
    if (live_.empty()) {
      notify = std::move(whenEmpty);
    } else {
      whenEmpty_ = std::move(whenEmpty);
    }
  }
  for (const auto& weak : live) {
    // Needs mu_ free: if this reference becomes the last, the connection's destruction enters
    // remove().
    if (auto c = weak.lock()) c->drainSoon();
  }
  if (notify) notify();
}

}  // namespace orvane
