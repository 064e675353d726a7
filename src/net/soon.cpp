#include "net/soon.h"

#include <vector>

namespace orvane {

namespace asio = boost::asio;

namespace {

struct SoonState {
  asio::io_context* context = nullptr;  // of the outermost scope; nullptr while off
  bool off = false;                     // a scope for another context is open
  std::vector<detail::SoonWork> queue;  // kept between scopes: no allocation per completion
  std::size_t next = 0;                 // the first not yet taken
};

thread_local SoonState tSoon;

}  // namespace

namespace detail {

asio::io_context* soonContext() {
  return tSoon.context;
}

void enqueueSoon(SoonWork work) {
  tSoon.queue.push_back(std::move(work));
}

}  // namespace detail

SoonScope::SoonScope(asio::io_context* context) noexcept : previous_(tSoon.context), role_(Role::inner) {
  if (context != nullptr) open(*context);
}

SoonScope::SoonScope(asio::io_context& context) noexcept : previous_(tSoon.context), role_(Role::inner) {
  open(context);
}

void SoonScope::open(asio::io_context& context) noexcept {
  SoonState& s = tSoon;
  if (s.off || s.context == &context) return;
  if (s.context == nullptr) {
    s.context = &context;
    role_ = Role::outermost;
    return;
  }
  s.context = nullptr;
  s.off = true;
  role_ = Role::deferralOff;
}

SoonScope::~SoonScope() {
  SoonState& s = tSoon;
  switch (role_) {
    case Role::inner: return;
    case Role::deferralOff:
      s.context = previous_;
      s.off = false;
      return;
    case Role::outermost: break;
  }
  asio::io_context& context = *s.context;
  s.context = nullptr;
  if (s.next == s.queue.size()) {
    s.queue.clear();
    s.next = 0;
    return;
  }
  // Left by an exception from the work or the completion: the rest runs from a handler of
  // its own, in order.
  std::vector<detail::SoonWork> rest;
  rest.reserve(s.queue.size() - s.next);
  for (std::size_t i = s.next; i < s.queue.size(); ++i) rest.push_back(std::move(s.queue[i]));
  s.queue.clear();
  s.next = 0;
  asio::post(context, [&context, rest = std::move(rest)]() mutable {
    SoonScope scope(context);
    for (detail::SoonWork& w : rest) detail::enqueueSoon(std::move(w));
    rest.clear();
    scope.runSoonWork();
  });
}

void SoonScope::runSoonWork() {
  if (role_ != Role::outermost) return;
  SoonState& s = tSoon;
  while (s.next < s.queue.size()) {
    detail::SoonWork work(std::move(s.queue[s.next]));
    ++s.next;
    work();
  }
  s.queue.clear();
  s.next = 0;
}

}  // namespace orvane
