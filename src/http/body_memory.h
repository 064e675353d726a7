// The memory that request bodies hold while they are read and relayed, counted against
// one process-wide bound. Each body takes its bytes from the budget before it grows and
// gives them back when it is dropped: one relaxed atomic add per growth, nothing per
// byte. A body that finds no room is refused by its handler, so many large senders meet
// an answer instead of the kernel's out-of-memory killer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

class BodyMemory {
 public:
  // The first bytes of every body (an item is a few KiB; the service refuses items above
  // about 1 MiB) may use the whole budget. Beyond them a body may only take the budget up
  // to three quarters of the bound, so that bodies past that size never crowd out items
  // of the usual size.
  static constexpr std::uint64_t kOrdinaryBody = 1024 * 1024;
  static constexpr std::uint64_t kDefaultLimit = std::uint64_t{1} << 30;

  explicit BodyMemory(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // Takes `n` more bytes for a body that will then hold `heldAfter`; false, with nothing
  // taken, when that would pass the bound that applies to a body of that size.
  bool take(std::uint64_t n, std::uint64_t heldAfter);
  // Takes `n` bytes whatever the bound says (a body that is already in memory).
  void force(std::uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  // Set once at start-up, before any body is read.
  void setLimit(std::uint64_t limit) { limit_ = limit; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The budget of this process.
BodyMemory& bodyMemory();

// The bytes of one body, held from a budget until the lease ends.
class BodyLease {
 public:
  explicit BodyLease(BodyMemory& budget = bodyMemory()) : budget_(&budget) {}
  ~BodyLease() { budget_->give(held_); }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  // Grows the lease to `bytes`; false, with the lease unchanged, when the budget has no
  // room. A lease never shrinks here.
  bool growTo(std::uint64_t bytes);
  // Sets the lease to `bytes`, whatever the budget says: for memory already taken.
  void resize(std::uint64_t bytes);
  std::uint64_t held() const { return held_; }

  // A read-only string that keeps this lease's bytes until its last owner drops it; the
  // lease is then empty. The payload of an outbound exchange lives as long as the exchange.
  std::shared_ptr<const std::string> hold(std::string s);

 private:
  BodyMemory* budget_;
  std::uint64_t held_ = 0;
};

}  // namespace orvane
