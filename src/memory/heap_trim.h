// Gives memory back to the system once a server thread falls quiet. After a burst of
// concurrent requests the allocator keeps the pages it freed, scattered through its
// heaps, for the next burst; a relay that sees one burst an hour would hold them all day.
// So when a thread has had no request in flight for a while after requests ended or
// connections closed, the allocator is asked to return its free pages (glibc's
// malloc_trim). Nothing of this runs per request but two counters; the timer is armed at
// most once per quiet period.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

namespace orvane {

class HeapTrimmer {
 public:
  // How long a thread must have been without requests before it trims.
  static constexpr auto kQuiet = std::chrono::seconds(1);
  // A thread whose requests never pause for kQuiet trims this often at an idle moment.
  static constexpr auto kBusyInterval = std::chrono::seconds(30);

  // Serves the calling thread, which runs `ioc`, while it exists.
  explicit HeapTrimmer(boost::asio::io_context& ioc);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // A request of this thread began or ended; nothing when the thread has no trimmer.
  static void requestBegan();
  static void requestEnded();
  // Something that lived longer than a request went away on this thread (a connection,
  // in or out): its memory goes back once the thread is quiet.
  static void released();

 private:
  void arm();
  void expired();
  // Trims unless another thread did since `last`.
  static void trim(std::int64_t last, std::int64_t now);

  boost::asio::steady_timer timer_;
  HeapTrimmer* previous_;
  std::uint32_t inFlight_ = 0;
  std::uint64_t began_ = 0;
  std::uint64_t beganAtArm_ = 0;
  bool armed_ = false;
};

}  // namespace orvane
