// The spool's thread: it owns the segment store, takes records from the event loops and
// makes them durable in group commits (one fdatasync for every record that arrived while
// the last one ran), tells each caller only after its commit, and runs the sender that
// delivers what waits. Exists only while ORVANE_SPOOL_DIR is set.
//
// The event loops see it through a few atomics (whether to queue behind the spool) and
// add(); everything else runs on the spool's own io_context.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spool/segment_store.h"

namespace orvane {

enum class SpoolAdd {
  spooled,    // durable: the item survives a crash from now on
  full,       // the byte bound: not taken
  diskError,  // a write or sync failed: not taken
  stopped,    // the spool is stopping: not taken
};

class Spool {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the store (recovery included). Failure: nullptr and a text naming the directory.
  static std::unique_ptr<Spool> open(const SpoolSettings& settings, std::string& error);
  // Starts the thread, once whatever runs on it (the sender) is in place.
  void run();
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // --- any thread

  // Appends one record; completes on the caller's executor once it is durable (or not
  // taken). `record` is an encoded record (record.h); it is handed back when it was not
  // taken, so that the caller holds no copy of the item while it waits.
  template <typename Token>
  auto add(std::string record, Token&& token) {
    return boost::asio::async_initiate<Token, void(SpoolAdd, std::string)>(
        [this](auto handler, std::string r) {
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::any_completion_handler<void(SpoolAdd, std::string)> h(std::move(handler));
          enqueue(std::move(r), std::move(ex), std::move(h));
        },
        token, std::move(record));
  }

  // While items wait and the endpoint is failing, or a rate-limit window is open, a new item
  // goes behind them without a try of its own.
  bool queueBehind() const;
  // A client's own try failed in a way that spools its item.
  void noteFailing() { failing_.store(true, std::memory_order_relaxed); }
  // A 429 to a client's own try: nothing goes to the endpoint for `length`.
  void openWindow(std::chrono::milliseconds length);
  bool windowOpen() const;

  // Stops taking items, lets the sender's exchanges end (for at most `grace`), writes the
  // cursor and ends the thread. Whatever waits stays on disk.
  void stop(std::chrono::milliseconds grace);

  // --- the spool's thread only

  boost::asio::io_context& context() { return ioc_; }
  SegmentStore& store() { return *store_; }
  bool stopping() const { return stopping_; }
  // The sender: told when records were committed (and when stopping begins).
  void setListener(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // The sender reports its state: failing or not, and the rate-limit window's end.
  void setFailing(bool failing) { failing_.store(failing, std::memory_order_relaxed); }
  void setWindowUntil(std::chrono::steady_clock::time_point until);
  std::chrono::steady_clock::time_point windowUntil() const;
  // Records left the spool (delivered or removed); settles the cursor soon after.
  void itemsLeft(std::uint64_t n);
  void scheduleCursorWrite();
  // The sender's exchanges in flight, so that stop() can wait for them.
  void setInFlight(std::size_t n) { inFlight_ = n; }

 private:
  struct Pending {
    std::string record;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(SpoolAdd, std::string)> handler;
  };
  Spool() = default;
  void enqueue(std::string record, boost::asio::any_io_executor ex,
               boost::asio::any_completion_handler<void(SpoolAdd, std::string)> handler);
  void commitBatch();
  void writeCursor();
  void finishStop();
  void noteDiskError(const char* what, int error);
  static void complete(Pending& p, SpoolAdd result);

  boost::asio::io_context ioc_{1};
  std::unique_ptr<SegmentStore> store_;
  std::thread thread_;
  std::vector<Pending> pending_;
  bool commitScheduled_ = false;
  bool cursorScheduled_ = false;
  bool stopping_ = false;
  bool diskFailing_ = false;  // logged once until a commit succeeds again
  std::size_t inFlight_ = 0;
  Clock::time_point stopDeadline_;
  std::unique_ptr<boost::asio::steady_timer> stopTimer_;
  std::function<void()> onChange_;
  std::atomic<bool> closed_{false};  // stop() began: add() answers `stopped` at once
  std::atomic<bool> failing_{false};
  std::atomic<std::int64_t> windowUntil_{0};  // steady clock, nanoseconds
};

}  // namespace orvane
