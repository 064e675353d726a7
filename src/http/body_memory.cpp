/*
 * Counts body bytes in one shared atomic total; a lease returns its bytes when destroyed, or
 * passes that duty to the string from hold().
 */
#include "http/body_memory.h"

#include <utility>

namespace orvane {

bool BodyMemory::take(std::uint64_t n, std::uint64_t heldAfter) {
  // With the default 1 GiB limit, a body growing past 1 MiB is refused if the total would exceed
  // 768 MiB.
  const std::uint64_t bound = heldAfter <= kOrdinaryBody ? limit_ : limit_ - limit_ / 4;
  // Add first, then look: concurrent takers never see room that another has just taken.
  std::uint64_t before = used_.fetch_add(n, std::memory_order_relaxed);
  if (before + n <= bound) return true;
  // Until this undo runs, a concurrent taker may be refused because of bytes nobody keeps.
  used_.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

BodyMemory& bodyMemory() {
  static BodyMemory budget;
  return budget;
}

bool BodyLease::growTo(std::uint64_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_->take(bytes - held_, bytes)) return false;
  held_ = bytes;
  return true;
}

void BodyLease::resize(std::uint64_t bytes) {
  if (bytes > held_) {
    budget_->force(bytes - held_);
  } else {
    budget_->give(held_ - bytes);
  }
  held_ = bytes;
}

std::shared_ptr<const std::string> BodyLease::hold(std::string s) {
  resize(s.capacity());
  BodyMemory* budget = budget_;
  // Zeroing held_ leaves the deleter to return these bytes, so the lease's destructor cannot
  // return them again.
  std::uint64_t bytes = std::exchange(held_, 0);
  return std::shared_ptr<const std::string>(new std::string(std::move(s)),
                                            [budget, bytes](const std::string* p) {
                                              delete p;
                                              budget->give(bytes);
                                            });
}

}  // namespace orvane
