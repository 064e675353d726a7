#include "net/fin_watcher.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::uint64_t keyOf(std::uint32_t slot, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | slot;
}

}  // namespace

asio::execution_context::id FinWatcher::id;

FinWatcher::FinWatcher(asio::io_context& ioc) : service(ioc), descriptor_(ioc) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    openError_ = error_code(errno, asio::error::get_system_category());
    return;
  }
  descriptor_.assign(epollFd_, openError_);
  if (openError_) {
    ::close(epollFd_);
    epollFd_ = -1;
  }
}

FinWatcher::~FinWatcher() = default;

void FinWatcher::shutdown() {
  stopped_ = true;
  error_code ignored;
  descriptor_.close(ignored);  // its pending wait is destroyed with the io_context's other handlers
  epollFd_ = -1;
}

FinWatcher::Handle FinWatcher::watch(int fd, Notify notify, void* target, error_code& ec) {
  if (stopped_ || epollFd_ < 0) {
    ec = openError_ ? openError_ : error_code(asio::error::operation_aborted);
    return {};
  }
  std::uint32_t slot = 0;
  if (free_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  Slot& s = slots_[slot];
  // EPOLLERR and EPOLLHUP come unasked: a reset is reported too.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = keyOf(slot, s.generation);
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ec = error_code(errno, asio::error::get_system_category());
    free_.push_back(slot);
    return {};
  }
  s.notify = notify;
  s.target = target;
  ++watched_;
  arm();
  return {slot, s.generation};
}

void FinWatcher::forget(Handle handle) {
  if (!handle || handle.slot >= slots_.size() || slots_[handle.slot].generation != handle.generation) return;
  Slot& s = slots_[handle.slot];
  s.notify = nullptr;
  s.target = nullptr;
  if (++s.generation == 0) s.generation = 1;
  free_.push_back(handle.slot);
  // The socket's entry leaves the set when its last descriptor is closed; until then an
  // event of its finds the generation changed.
  if (--watched_ == 0 && waiting_ && !stopped_) {
    error_code ignored;
    descriptor_.cancel(ignored);  // nothing left to watch: the io_context may run out of work
  }
}

const FinWatcher::Slot* FinWatcher::live(std::uint64_t key) const {
  const auto slot = static_cast<std::uint32_t>(key);
  const auto generation = static_cast<std::uint32_t>(key >> 32);
  if (slot >= slots_.size() || slots_[slot].generation != generation || slots_[slot].notify == nullptr) {
    return nullptr;
  }
  return &slots_[slot];
}

void FinWatcher::arm() {
  if (waiting_ || stopped_) return;
  waiting_ = true;
  descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this](const error_code& ec) { onReady(ec); });
}

void FinWatcher::onReady(const error_code& ec) {
  waiting_ = false;
  if (stopped_) return;
  // Also after a cancelled wait (nothing was watched for a moment): a shutdown reported
  // into the set while the cancelled wait's handler was queued brought its readiness edge
  // when no wait was there to take it, and the next wait would hear only of a later edge.
  if (!ec || ec == asio::error::operation_aborted) {
    // Edge-triggered twice over: the io_context hears of the set once per change, so the
    // set is read until it has nothing left.
    std::array<epoll_event, 64> events;
    for (;;) {
      const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) fired_.push_back(events[i].data.u64);
      if (n < static_cast<int>(events.size())) break;
    }
    // Told once the set is read: an owner told may close sockets and forget others.
    for (std::uint64_t key : fired_) {
      if (const Slot* s = live(key)) {
        const Notify notify = s->notify;
        notify(s->target);
      }
    }
    fired_.clear();
  }
  if (watched_ > 0) arm();
}

}  // namespace orvane
