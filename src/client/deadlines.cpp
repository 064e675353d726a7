#include "client/deadlines.h"

namespace orvane {

void Deadlines::set(Deadline& d, Clock::time_point at) {
  d.unlink();
  d.at_ = at;
  if (at == Clock::time_point::max() || stopped_) return;
  // Deadlines of one kind are set in the order they fall due, so the latest one is
  // nearly always the place: the end is tried first, and a miss costs the usual search.
  entries_.insert(entries_.end(), d);
  if (at < armedAt_) arm(at);
}

void Deadlines::shutdown() {
  stopped_ = true;
  entries_.clear();
  timer_.cancel();
}

void Deadlines::arm(Clock::time_point at) {
  armedAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // moved earlier, or shut down
    armedAt_ = Clock::time_point::max();
    expire();
  });
}

void Deadlines::expire() {
  const auto now = Clock::now();
  while (!entries_.empty() && entries_.begin()->at_ <= now) {
    Deadline& d = *entries_.begin();
    d.unlink();
    d.callback_(d.owner_);  // may set or cancel any deadline, this one included
    if (stopped_) return;
  }
  if (!entries_.empty() && entries_.begin()->at_ < armedAt_) arm(entries_.begin()->at_);
}

}  // namespace orvane
