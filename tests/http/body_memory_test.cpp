// The budget of body memory and reading a whole body under it: what a body may take, what
// it gives back, and that the charge follows the memory the body really holds.
#include "http/body_memory.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "http/request.h"

namespace orvane {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(BodyMemory, OrdinaryBodiesMayUseTheWholeBoundLargerOnesThreeQuarters) {
  struct Case {
    const char* name;
    std::uint64_t usedBefore;  // by other bodies
    std::uint64_t take;
    std::uint64_t heldAfter;  // by the body that takes
    bool granted;
  } cases[] = {
      {"an ordinary body up to the bound", 60 * MiB, 4 * MiB, 1 * MiB, true},
      {"an ordinary body past the bound", 60 * MiB, 4 * MiB + 1, 1 * MiB, false},
      {"a larger body up to three quarters", 40 * MiB, 8 * MiB, 16 * MiB, true},
      {"a larger body past three quarters", 40 * MiB, 8 * MiB + 1, 16 * MiB, false},
      {"a body just past the ordinary size counts as larger", 47 * MiB, 2 * MiB, 1 * MiB + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyMemory budget(64 * MiB);
    budget.force(c.usedBefore);
    EXPECT_EQ(budget.take(c.take, c.heldAfter), c.granted);
    EXPECT_EQ(budget.used(), c.usedBefore + (c.granted ? c.take : 0));
  }
}

TEST(BodyLease, GivesItsBytesBackWhenItOrTheStringHoldingThemEnds) {
  BodyMemory budget(4 * MiB);
  {
    BodyLease lease(budget);
    ASSERT_TRUE(lease.growTo(1 * MiB));
    EXPECT_TRUE(lease.growTo(MiB / 2));  // never shrinks here
    EXPECT_EQ(lease.held(), 1 * MiB);
    // Refused: the lease and the budget stay as they were.
    EXPECT_FALSE(lease.growTo(5 * MiB));
    EXPECT_EQ(lease.held(), 1 * MiB);
    EXPECT_EQ(budget.used(), 1 * MiB);
  }
  EXPECT_EQ(budget.used(), 0u);

  std::shared_ptr<const std::string> payload;
  {
    BodyLease lease(budget);
    ASSERT_TRUE(lease.growTo(1 * MiB));
    std::string s(3000, 'x');
    payload = lease.hold(std::move(s));
    EXPECT_EQ(lease.held(), 0u);
  }
  // The string's own memory is charged while any owner keeps it.
  EXPECT_EQ(budget.used(), payload->capacity());
  auto copy = payload;
  payload.reset();
  EXPECT_EQ(budget.used(), copy->capacity());
  copy.reset();
  EXPECT_EQ(budget.used(), 0u);
}

// `size` bytes of a pattern that shows a byte lost or taken twice, in pieces of at most
// `piece`; the first `ready` of them are here at once (readReady), the rest only through a wait.
class SizedBody : public BodySource {
 public:
  SizedBody(std::uint64_t size, std::size_t piece, std::uint64_t ready = 0)
      : size_(size), piece_(piece), ready_(ready) {}
  std::optional<boost::system::result<std::size_t>> readReady(std::span<char> buf) override {
    if (consumed_ >= ready_ && consumed_ < size_) return std::nullopt;
    return take(buf, ready_);
  }
  boost::asio::awaitable<boost::system::result<std::size_t>> readSome(std::span<char> buf) override {
    co_return take(buf, size_);
  }
  std::uint64_t consumed() const { return consumed_; }
  static char byteAt(std::uint64_t i) { return static_cast<char>('a' + i % 23); }

 private:
  std::size_t take(std::span<char> buf, std::uint64_t upTo) {
    const std::uint64_t left = upTo > consumed_ ? upTo - consumed_ : 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, buf.size(), piece_}));
    for (std::size_t i = 0; i < n; ++i) buf[i] = byteAt(consumed_ + i);
    consumed_ += n;
    return n;
  }
  std::uint64_t size_;
  std::size_t piece_;
  std::uint64_t ready_;
  std::uint64_t consumed_ = 0;
};

// As a handler reads it: what is here at once without a coroutine, the rest with one.
boost::system::error_code readAll(Request& r, std::string& out, std::size_t limit, BodyLease& lease,
                                  bool& waited) {
  waited = false;
  if (auto now = readWholeBodyNow(r, out, limit, lease)) return *now;
  waited = true;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, readWholeBody(r, out, limit, lease), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ReadWholeBody, ChargesWhatTheBodyHoldsAndRefusesEarlyWhereItCan) {
  using boost::system::errc::make_error_code;
  const std::size_t limit = 3 * MiB + 5;  // no power of two: growth must still stop at it
  const auto tooLarge = make_error_code(boost::system::errc::message_size);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::optional<std::uint64_t> declared;
    std::size_t piece;
    std::uint64_t budget;
    boost::system::error_code want;
    std::uint64_t maxConsumed;
    std::uint64_t ready = 0;  // bytes here at once
    bool waits = true;        // the coroutine is needed
  } cases[] = {
      {"a body of exactly the limit", limit, limit, 16384, 64 * MiB, {}, limit},
      {"small first pieces", limit, std::nullopt, 7, 64 * MiB, {}, limit},
      {"a declared length above the limit reads nothing", limit + 1, limit + 1, 16384, 64 * MiB, tooLarge, 0,
       0, false},
      {"an undeclared length stops just past the limit", 2 * limit, std::nullopt, 16384, 64 * MiB, tooLarge,
       limit + 16384},
      {"no room in the budget", 3 * MiB, std::nullopt, 16384, 2 * MiB,
       make_error_code(boost::system::errc::not_enough_memory), 3 * MiB},
      {"a small item here whole", 960, 960, 16384, 64 * MiB, {}, 960, 960, false},
      {"a chunked item here whole", 5000, std::nullopt, 1000, 64 * MiB, {}, 5000, 5000, false},
      {"part here, the rest later", 100000, 100000, 4096, 64 * MiB, {}, 100000, 30000, true},
      {"part here of a chunked body", 100000, std::nullopt, 3000, 64 * MiB, {}, 100000, 9000, true},
      {"here whole and past the limit", 2 * limit, std::nullopt, 16384, 64 * MiB, tooLarge, limit + 16384,
       2 * limit, false},
      {"here whole, no room in the budget", 3 * MiB, std::nullopt, 16384, 2 * MiB,
       make_error_code(boost::system::errc::not_enough_memory), 3 * MiB, 3 * MiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyMemory budget(c.budget);
    SizedBody body(c.size, c.piece, c.ready);
    Request r;
    r.contentLength = c.declared;
    r.body = &body;
    std::string out;
    {
      BodyLease lease(budget);
      bool waited = false;
      EXPECT_EQ(readAll(r, out, limit, lease, waited), c.want);
      EXPECT_EQ(waited, c.waits);
      EXPECT_LE(body.consumed(), c.maxConsumed);
      // The charge is the string's memory, and that never passes the limit.
      EXPECT_EQ(lease.held(), out.capacity() > 15 ? out.capacity() : 0);
      EXPECT_LE(out.capacity(), limit);
      if (!c.want) {
        ASSERT_EQ(out.size(), c.size);
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (out[i] != SizedBody::byteAt(i)) {
            ADD_FAILURE() << "byte " << i << " is wrong";
            break;
          }
        }
      }
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

}  // namespace
}  // namespace orvane
