// Reads that take a short read as draining the socket, over loopback: a FIN that came with
// the last bytes still ends the next read at once, whenever it came; the owner's close and
// cancel end a pending read; an io_context destroyed with a read pending drops it. And the
// watcher's bookkeeping: an owner forgotten while its report is on its way hears nothing,
// and nothing watched keeps no io_context running.
#include "net/drained_read.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/connection_io.h"
#include "net/fin_watcher.h"
#include "support/loopback.h"

namespace orvane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::size_t kBuffer = 16;

// A socket's reader, as the server's connections and the outbound connections are.
struct Reader {
  Reader(asio::io_context& ioc, DrainedRead::Watch watch)
      : socket(ioc), read(this, &Reader::done, &Reader::dropped, watch) {}

  void start() {
    result.reset();
    read.start(socket, buffer.data(), buffer.size());
  }
  static void done(void* self, const error_code& ec, std::size_t n) {
    auto& r = *static_cast<Reader*>(self);
    r.result.emplace(ec, std::string(r.buffer.data(), n));
  }
  static void dropped(void* self) {
    auto* r = static_cast<Reader*>(self);
    ++r->drops;
    if (r->ownedByItsRead) delete r;
  }

  ConnectionSocket socket;
  DrainedRead read;
  std::array<char, kBuffer> buffer{};
  std::optional<std::pair<error_code, std::string>> result;
  int drops = 0;
  bool ownedByItsRead = false;  // as the server's connections: released by the read's drop
};

// A connected pair on loopback: `reader.socket` on the io_context and the peer's plain
// descriptor.
class Loopback {
 public:
  Loopback(asio::io_context& ioc, DrainedRead::Watch watch) : reader(ioc, watch) {
    int port = 0;
    const int listener = test::listenLoopback(port);
    peer = test::connectLoopback(port);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    reader.socket.assign(asio::ip::tcp::v4(), accepted);
  }
  ~Loopback() {
    if (peer >= 0) ::close(peer);
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Resets the connection: the reader sees a failure, not an end of stream.
  void resetPeer() {
    linger l{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(peer);
    peer = -1;
  }

  Reader reader;
  int peer = -1;
};

// Runs `ioc` until the reader's read ends or two seconds pass (a read that waits for an
// event that never comes).
bool runUntilRead(asio::io_context& ioc, Reader& r) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  ioc.restart();
  while (!r.result && ioc.run_one_until(deadline) > 0) {
  }
  return r.result.has_value();
}

// Lets the reactor find the socket empty, so that the read waits for an event.
void letItWait(asio::io_context& ioc) {
  ioc.restart();
  ioc.run_for(20ms);
}

enum class Peer {
  nothing,
  send,         // the bytes
  sendWithFin,  // the bytes and the FIN in one segment
  shutdown,     // the FIN alone
  reset,
};

struct Step {
  Peer peer;
  std::string bytes;
  bool whileWaiting;   // the peer acts once the read waits (else before it starts)
  std::string expect;  // the bytes the read returns; with `ends`, none
  bool ends = false;   // the read ends the stream (eof or a failure)
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const std::string kFull(kBuffer, 'f');  // exactly the buffer's size

const Case kCases[] = {
    {"bytes and FIN in one segment before the first read",
     {{Peer::sendWithFin, "abc", false, "abc"}, {Peer::nothing, "", false, "", true}}},
    {"bytes and FIN in one segment while a read waits",
     {{Peer::sendWithFin, "abc", true, "abc"}, {Peer::nothing, "", false, "", true}}},
    {"bytes and FIN in one segment while a read waits after a short read",
     {{Peer::send, "abc", false, "abc"},
      {Peer::sendWithFin, "def", true, "def"},
      {Peer::nothing, "", false, "", true}}},
    {"bytes and FIN in one segment between two reads",
     {{Peer::send, "abc", false, "abc"},
      {Peer::sendWithFin, "def", false, "def"},
      {Peer::nothing, "", false, "", true}}},
    {"the FIN alone while a read waits after a short read",
     {{Peer::send, "abc", false, "abc"}, {Peer::shutdown, "", true, "", true}}},
    {"exactly the buffer's size, then the FIN in the same segment",
     {{Peer::sendWithFin, kFull, false, kFull}, {Peer::nothing, "", false, "", true}}},
    {"more than the buffer holds, then the FIN in the same segment",
     {{Peer::sendWithFin, kFull + "abc", false, kFull},
      {Peer::nothing, "", false, "abc"},
      {Peer::nothing, "", false, "", true}}},
    {"a reset while a read waits after a short read",
     {{Peer::send, "abc", false, "abc"}, {Peer::reset, "", true, "", true}}},
};

TEST(DrainedRead, ReadsEndWithThePeersFinWheneverItCame) {
  for (DrainedRead::Watch watch : {DrainedRead::Watch::fromFirstRead, DrainedRead::Watch::afterShortRead}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (watch == DrainedRead::Watch::fromFirstRead
                                              ? ", watched from the first read"
                                              : ", watched after a short read"));
      asio::io_context ioc(1);
      Loopback link(ioc, watch);
      Reader& r = link.reader;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        const Step& step = c.steps[i];
        auto act = [&] {
          switch (step.peer) {
            case Peer::nothing: break;
            case Peer::send:
              ASSERT_EQ(::send(link.peer, step.bytes.data(), step.bytes.size(), 0),
                        static_cast<ssize_t>(step.bytes.size()));
              break;
            case Peer::sendWithFin: ASSERT_TRUE(test::sendWithFin(link.peer, step.bytes)); break;
            case Peer::shutdown: ::shutdown(link.peer, SHUT_WR); break;
            case Peer::reset: link.resetPeer(); break;
          }
        };
        if (!step.whileWaiting) act();
        r.start();
        if (step.whileWaiting) {
          letItWait(ioc);
          ASSERT_FALSE(r.result) << "the read ended before the peer acted";
          act();
        }
        if (!runUntilRead(ioc, r)) {
          ADD_FAILURE() << "the read still waits";
          break;
        }
        if (step.ends) {
          EXPECT_TRUE(r.result->first) << "read " << r.result->second;
        } else {
          EXPECT_FALSE(r.result->first) << r.result->first.message();
          EXPECT_EQ(r.result->second, step.expect);
        }
      }
    }
  }
}

TEST(DrainedRead, ThePendingReadEndsWhenItsOwnerClosesOrCancels) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "cancelled");
    asio::io_context ioc(1);
    Loopback link(ioc, DrainedRead::Watch::fromFirstRead);
    Reader& r = link.reader;
    r.start();
    letItWait(ioc);
    error_code ec;
    if (close) {
      r.socket.close(ec);
    } else {
      r.socket.cancel(ec);
    }
    ASSERT_TRUE(runUntilRead(ioc, r));
    EXPECT_EQ(r.result->first, asio::error::operation_aborted);
  }
}

TEST(DrainedRead, AnIoContextDestroyedWithAReadPendingDropsIt) {
  for (DrainedRead::Watch watch : {DrainedRead::Watch::fromFirstRead, DrainedRead::Watch::afterShortRead}) {
    int peer = -1;
    {
      asio::io_context ioc(1);
      Loopback link(ioc, watch);
      std::swap(peer, link.peer);
      auto* owned = new Reader(ioc, watch);
      owned->ownedByItsRead = true;
      owned->socket = std::move(link.reader.socket);
      ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
      owned->start();  // short: the next read waits, watched
      ASSERT_TRUE(runUntilRead(ioc, *owned));
      owned->start();
      letItWait(ioc);
      ASSERT_FALSE(owned->result);
    }  // ASan reports the owner if the drop never came, or a use of it after
    ::close(peer);
  }
}

// ---------------------------------------------------------------------------------------
// The watcher

struct Watched {
  FinWatcher* watcher = nullptr;
  FinWatcher::Handle handle;
  Watched* other = nullptr;  // forgotten when this one is told
  int told = 0;
  static void notify(void* self) {
    auto& w = *static_cast<Watched*>(self);
    ++w.told;
    if (w.other != nullptr) w.watcher->forget(w.other->handle);
  }
};

// Has `watcher` watch the reader's socket of `link` for `w`.
void watch(FinWatcher& watcher, Loopback& link, Watched& w) {
  error_code ec;
  w.watcher = &watcher;
  w.handle = watcher.watch(link.reader.socket.native_handle(), &Watched::notify, &w, ec);
  ASSERT_TRUE(w.handle) << ec.message();
}

TEST(FinWatcher, AnOwnerForgottenWhileItsReportIsOnItsWayHearsNothing) {
  asio::io_context ioc(1);
  Loopback a(ioc, DrainedRead::Watch::afterShortRead);
  Loopback b(ioc, DrainedRead::Watch::afterShortRead);
  auto& watcher = asio::use_service<FinWatcher>(ioc);
  Watched wa, wb;
  wa.other = &wb;
  wb.other = &wa;
  ASSERT_NO_FATAL_FAILURE(watch(watcher, a, wa));
  ASSERT_NO_FATAL_FAILURE(watch(watcher, b, wb));
  // Both shut down before the watcher hears of either: one wake-up reports both, and
  // whichever is told first forgets the other.
  ::shutdown(a.peer, SHUT_WR);
  ::shutdown(b.peer, SHUT_WR);
  ioc.run_for(200ms);
  EXPECT_EQ(wa.told + wb.told, 1);
}

TEST(FinWatcher, NothingWatchedKeepsNoIoContextRunning) {
  asio::io_context ioc(1);
  Loopback link(ioc, DrainedRead::Watch::afterShortRead);
  auto& watcher = asio::use_service<FinWatcher>(ioc);
  Watched w;
  ASSERT_NO_FATAL_FAILURE(watch(watcher, link, w));
  watcher.forget(w.handle);
  ioc.run_for(5s);
  EXPECT_TRUE(ioc.stopped()) << "run_for() ran its whole time";
  EXPECT_EQ(watcher.watched(), 0u);
}

// The last socket forgotten (the watcher's wait is cancelled), another watched and its
// peer shut down, all before the io_context runs again: the shutdown is still reported.
TEST(FinWatcher, AShutdownWhileTheWaitIsCancelledIsReported) {
  asio::io_context ioc(1);
  Loopback a(ioc, DrainedRead::Watch::afterShortRead);
  Loopback b(ioc, DrainedRead::Watch::afterShortRead);
  auto& watcher = asio::use_service<FinWatcher>(ioc);
  Watched wa, wb;
  ASSERT_NO_FATAL_FAILURE(watch(watcher, a, wa));
  letItWait(ioc);
  watcher.forget(wa.handle);
  ASSERT_NO_FATAL_FAILURE(watch(watcher, b, wb));
  ::shutdown(b.peer, SHUT_WR);
  ioc.restart();
  for (int i = 0; i < 40 && wb.told == 0; ++i) ioc.run_for(50ms);
  EXPECT_EQ(wb.told, 1);
  EXPECT_EQ(wa.told, 0);
}

}  // namespace
}  // namespace orvane
