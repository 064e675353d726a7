// Work that must run outside the current call, run before the event loop polls again.
//
// Asio's scheduler puts what a handler posts behind its reactor task, so the next handler
// generation waits for an epoll_wait of its own (with a zero timeout while work is queued).
// An item's exchange goes through a short chain of such steps (a write's completion, the
// wake of the coroutine that waits for the answer, the release of the exchange), and each
// one cost a poll: a turn of the loop carried one or two items.
//
// postSoon() keeps a post's promise (the work runs later, on this thread, never inside the
// caller's call) but, inside a completion of ours that opened a SoonScope, runs it as soon
// as that completion returns, in the order given, before the loop gets back to the reactor.
// Outside such a scope it is asio::post, unchanged.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace orvane {

namespace detail {

// One piece of deferred work, kept by value in a fixed space (no allocation).
class SoonWork {
 public:
  static constexpr std::size_t kSpace = 48;
  template <typename F>
  static constexpr bool fits =
      sizeof(F) <= kSpace &&
      alignof(F) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<F>;

  template <typename F>
  explicit SoonWork(F&& f) : ops_(&opsOf<std::decay_t<F>>) {
    ::new (static_cast<void*>(space_)) std::decay_t<F>(std::forward<F>(f));
  }
  SoonWork(SoonWork&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
    if (ops_ != nullptr) ops_->move(o.space_, space_);
  }
  SoonWork& operator=(SoonWork&&) = delete;
  ~SoonWork() {
    if (ops_ != nullptr) ops_->destroy(space_);
  }
  void operator()() { ops_->call(space_); }

 private:
  struct Ops {
    void (*call)(void*);
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void*) noexcept;
  };
  template <typename F>
  static constexpr Ops opsOf = {
      [](void* p) { (*static_cast<F*>(p))(); },
      [](void* from, void* to) noexcept {
        ::new (to) F(std::move(*static_cast<F*>(from)));
        static_cast<F*>(from)->~F();
      },
      [](void* p) noexcept { static_cast<F*>(p)->~F(); },
  };

  const Ops* ops_;
  alignas(std::max_align_t) unsigned char space_[kSpace];
};

// The context of the calling thread's open scope, or nullptr.
boost::asio::io_context* soonContext();
void enqueueSoon(SoonWork work);

}  // namespace detail

// The io_context behind `executor`, or nullptr when it is not an io_context's.
template <typename Executor>
boost::asio::io_context* ioContextOf(const Executor& executor) {
  using Plain = boost::asio::io_context::executor_type;
  if constexpr (std::is_same_v<Executor, Plain>) {
    return &executor.context();
  } else if constexpr (requires { executor.template target<Plain>(); }) {
    const Plain* plain = executor.template target<Plain>();
    return plain != nullptr ? &plain->context() : nullptr;
  } else {
    return nullptr;
  }
}

// Inside a completion of ours that runs on `context`'s loop: work given to postSoon() for
// that context is run by runSoonWork(), before the completion returns to the loop. A scope
// inside one for the same context adds nothing (the outer one runs the work); one inside a
// scope for another context turns deferral off until it ends. Left by an exception, the
// scope posts what is still queued, so that nothing deferred is lost.
class SoonScope {
 public:
  explicit SoonScope(boost::asio::io_context& context) noexcept;
  // Without an io_context (a completion on some other executor) the scope does nothing.
  explicit SoonScope(boost::asio::io_context* context) noexcept;
  ~SoonScope();
  SoonScope(const SoonScope&) = delete;
  SoonScope& operator=(const SoonScope&) = delete;

  // Runs the queued work, and the work it queues in turn, until none is left (only in the
  // outermost scope).
  void runSoonWork();

 private:
  enum class Role : unsigned char {
    outermost,    // opened the thread's scope: runs the work
    inner,        // inside a scope for the same context, or while deferral is off
    deferralOff,  // inside a scope for another context: deferral off until this ends
  };
  void open(boost::asio::io_context& context) noexcept;

  boost::asio::io_context* previous_;
  Role role_;
};

// Runs `f` on `executor`'s thread, outside this call: after the running completion of ours
// when it has a SoonScope for the same context, else through asio::post. `executor` must be
// the one whose loop runs the calling thread, as for any handler that must not run
// elsewhere.
template <typename Executor, typename F>
void postSoon(const Executor& executor, F&& f) {
  if constexpr (detail::SoonWork::fits<std::decay_t<F>>) {
    boost::asio::execution_context* open = detail::soonContext();
    if (open != nullptr && open == &boost::asio::query(executor, boost::asio::execution::context)) {
      detail::enqueueSoon(detail::SoonWork(std::forward<F>(f)));
      return;
    }
  }
  boost::asio::post(executor, std::forward<F>(f));
}

}  // namespace orvane
