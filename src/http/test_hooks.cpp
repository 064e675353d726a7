#include "http/test_hooks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

namespace orvane {
namespace {

// Kept out of line so that the trace of the failure shows a frame of its own.
[[gnu::noinline]] void failOnPurpose() {
  throw std::runtime_error("test hook failure");
}

boost::asio::awaitable<void> throwingHandler(ResponseWriter& w, Request&) {
  w.header().set("X-Test", "never sent");
  failOnPurpose();
  co_return;
}

boost::asio::awaitable<void> slowHandler(ResponseWriter& w, Request&) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  co_await w.write("slow answer\n");
}

}  // namespace

void registerTestHooks(Router& router) {
  router.handle("/__throw", throwingHandler);
  router.handle("/__slow", slowHandler);
}

}  // namespace orvane
