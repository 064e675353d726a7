// The one sender of a process with a spool: it delivers spooled items oldest first, each
// exactly as the relay would send it now (the key and the endpoint of now), through the
// process's outbound client. While delivery fails it backs off (exponential, full jitter);
// while the service's rate-limit window is open it sends nothing. While the failure is
// that no connection can be made, it also tries a bare connection (no item) every second,
// and ends the wait once one succeeds: an endpoint that comes back after a long outage is
// not left idle for the rest of a backoff of up to a minute. Runs on the spool's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/header_map.h"
#include "metrics/spool_stats.h"
#include "spool/record.h"
#include "spool/spool.h"

namespace orvane {

struct OutboundRequest;

// The credential step of a relayed request, shared by the handler and the sender: our
// bearer key replaces whatever the client sent, and the client's X-Rollbar-Access-Token
// (the SDKs' placeholder) carries our key too.
void addCredentials(HeaderMap& header);

// The fields of a relayed request as the spool keeps them: every credential of ours left
// out (the placeholder field kept, empty, so that the key goes into it when it is sent).
std::vector<std::pair<std::string, std::string>> spooledFields(const HeaderMap& header);

class SpoolSender {
 public:
  // Items in flight at once while delivery succeeds; one while it fails.
  static constexpr std::size_t kMaxInFlight = 32;
  // Bytes of items held in memory for delivery at once (at least one item).
  static constexpr std::size_t kMaxHeldBytes = 8 * 1024 * 1024;
  // Between two bare connections to an endpoint that cannot be reached.
  static constexpr std::chrono::milliseconds kProbeInterval{1000};

  // Attaches itself to `spool`; starts when the spool's thread runs.
  explicit SpoolSender(Spool& spool);
  SpoolSender(const SpoolSender&) = delete;
  SpoolSender& operator=(const SpoolSender&) = delete;

 private:
  // One record from the cursor on, in the order read.
  struct Entry {
    SpoolPosition at;
    enum class State {
      waiting,  // to be sent (again)
      sending,  // its exchange runs
      settled,  // delivered or removed
    } state = State::waiting;
    std::size_t bytes = 0;
    SpooledItem item;
  };
  void pump();
  void readAhead();
  void settleFront();
  void launch(Entry& e);
  boost::asio::awaitable<void> deliver(Entry* e);
  boost::asio::awaitable<void> probe();
  void failed(bool window, std::chrono::milliseconds windowLength);
  void remove(Entry& e, SpoolRemoval why);
  void armTimer(std::chrono::steady_clock::time_point at);
  bool expired(const Entry& e, std::int64_t nowMs) const;

  Spool& spool_;
  SegmentStore& store_;
  std::deque<Entry> entries_;
  SpoolPosition readAt_;
  std::size_t held_ = 0;
  std::size_t inFlight_ = 0;
  unsigned failures_ = 0;  // in a row
  bool unreachable_ = false;  // the last failure: no connection could be made
  bool probing_ = false;      // probe() runs
  std::chrono::steady_clock::time_point pausedUntil_{};
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point timerAt_ = std::chrono::steady_clock::time_point::max();
  std::minstd_rand random_;
};

}  // namespace orvane
