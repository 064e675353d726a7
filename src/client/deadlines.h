// The timers of one thread's outbound transport: any number of deadlines over one
// steady_timer. The timer is set for the earliest deadline and only ever moved earlier:
// a deadline that is cancelled or met leaves the timer as it is, and an expiry that finds
// nothing due just sets it for the next one. Most deadlines (a head that arrives, a
// connection taken from the pool) are met long before they expire, so the event loop's
// timer is touched almost never.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>

#include <time.h>

#include <chrono>

namespace orvane {

// How long an outbound connection is kept without an exchange, for the next one; also the
// span over which the pool remembers its peak of exchanges in flight.
constexpr auto kIdleLifetime = std::chrono::seconds(90);

// The steady clock read to the kernel's tick (a few milliseconds) for a seventh of the
// cost: enough for spans of seconds such as kIdleLifetime, never ahead of
// steady_clock::now().
inline std::chrono::steady_clock::time_point coarseNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

class Deadlines;

// One deadline, owned by whatever it bounds. It unlinks itself when destroyed.
class Deadline
    : public boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = void (*)(void* owner);

  Deadline(Callback callback, void* owner) : callback_(callback), owner_(owner) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool pending() const { return is_linked(); }
  Clock::time_point at() const { return at_; }

 private:
  friend class Deadlines;
  friend bool operator<(const Deadline& a, const Deadline& b) { return a.at_ < b.at_; }
  Clock::time_point at_;
  Callback callback_;
  void* owner_;
};

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadlines(boost::asio::io_context::executor_type executor) : timer_(executor) {}
  ~Deadlines() { entries_.clear(); }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Sets (or moves) `d` to expire at `at`; its callback runs from the timer, never from here.
  void set(Deadline& d, Clock::time_point at);
  void cancel(Deadline& d) { d.unlink(); }
  // Stops the timer for good; deadlines still set never expire.
  void shutdown();

 private:
  void arm(Clock::time_point at);
  void expire();

  using Set = boost::intrusive::multiset<Deadline, boost::intrusive::constant_time_size<false>>;
  Set entries_;
  boost::asio::steady_timer timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  bool stopped_ = false;
};

}  // namespace orvane
