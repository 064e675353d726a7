// The completion handler of a coroutine suspended in an operation of ours, kept by its
// own type until the operation completes.
//
// A coroutine that co_awaits an async_initiate with use_awaitable hands over an
// awaitable_handler, and as_tuple wraps it in an as_tuple_handler. Both are Asio's
// detail types: storing them by name avoids any_completion_handler, which in Boost 1.81
// wraps itself again every time it is posted and allocates on every wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvane {

// What `co_await async_initiate<use_awaitable_t<>, void(Args...)>(...)` is resumed through.
template <typename... Args>
using AwaitableHandler = boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, Args...>;

// The same, for `as_tuple(use_awaitable)` over a read's `void(error_code, std::size_t)`.
using AwaitableReadHandler = boost::asio::detail::as_tuple_handler<
    AwaitableHandler<std::tuple<boost::system::error_code, std::size_t>>>;

// One suspended coroutine at a time. The handler is taken out before it is called, so
// that the coroutine may store a new one (or end, and with it the owner) inside the call.
template <typename Handler>
class StoredHandler {
 public:
  explicit operator bool() const { return handler_.has_value(); }

  template <typename H>
  void store(H&& handler) {
    static_assert(std::is_same_v<std::decay_t<H>, Handler>, "the coroutine's handler is of another type");
    handler_.emplace(std::forward<H>(handler));
  }

  // Resumes the coroutine inside this call.
  template <typename... Args>
  void resume(Args&&... args) {
    Handler h = take();
    std::move(h)(std::forward<Args>(args)...);
  }

  // Resumes the coroutine from a handler of its own on `executor`, outside this call. Its
  // cancellation slot is cleared first: the signal's handler may be what called this.
  template <typename Executor>
  void post(const Executor& executor) {
    boost::asio::get_associated_cancellation_slot(*handler_).clear();
    boost::asio::post(executor, [h = take()]() mutable { std::move(h)(); });
  }

  // Destroys the handler without calling it: the coroutine's frame goes with it, and so
  // may whatever the frame held.
  void drop() {
    if (!handler_) return;
    boost::asio::get_associated_cancellation_slot(*handler_).clear();
    Handler h = take();
  }

 private:
  Handler take() {
    Handler h = std::move(*handler_);
    handler_.reset();
    return h;
  }

  std::optional<Handler> handler_;
};

}  // namespace orvane
