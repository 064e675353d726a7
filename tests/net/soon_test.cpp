// Work deferred with postSoon: inside a SoonScope it runs when the scope's owner says,
// in order and never inside the call that deferred it, ahead of what the loop has queued;
// elsewhere it is a post. Nothing deferred is lost when work throws.
#include "net/soon.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

namespace asio = boost::asio;

TEST(PostSoon, OutsideAScopeIsAPost) {
  asio::io_context ioc;
  std::string order;
  postSoon(ioc.get_executor(), [&] { order += 's'; });
  EXPECT_EQ(order, "");
  ioc.run();
  EXPECT_EQ(order, "s");
}

// A completion of ours, as a read's: the work it defers runs before the handler the loop
// already holds, in the order given, including work that deferred work defers.
TEST(PostSoon, InsideAScopeRunsAfterTheCallAndBeforeTheLoopsNextHandler) {
  asio::io_context ioc;
  std::string order;
  asio::post(ioc, [&] {
    asio::post(ioc, [&] { order += "[next handler]"; });
    SoonScope scope(ioc);
    postSoon(ioc.get_executor(), [&] {
      order += 'a';
      postSoon(ioc.get_executor(), [&] { order += 'c'; });
    });
    postSoon(ioc.get_executor(), [&] { order += 'b'; });
    order += "[completion]";
    scope.runSoonWork();
    order += "[done]";
  });
  ioc.run();
  EXPECT_EQ(order, "[completion]abc[done][next handler]");
}

TEST(PostSoon, WorkForAnotherContextIsPostedThere) {
  asio::io_context ioc;
  asio::io_context other;
  std::string order;
  asio::post(ioc, [&] {
    SoonScope scope(ioc);
    postSoon(other.get_executor(), [&] { order += 'o'; });
    scope.runSoonWork();
  });
  ioc.run();
  EXPECT_EQ(order, "");
  other.run();
  EXPECT_EQ(order, "o");
}

// An inner scope for the same context leaves the work to the outer one; one for another
// context (a loop run inside a handler) turns deferral off while it lasts.
TEST(PostSoon, NestedScopes) {
  asio::io_context ioc;
  asio::io_context inner;
  std::string order;
  asio::post(ioc, [&] {
    SoonScope outer(ioc);
    {
      SoonScope same(ioc);
      postSoon(ioc.get_executor(), [&] { order += 'a'; });
      same.runSoonWork();
      order += '|';
    }
    {
      SoonScope elsewhere(inner);
      postSoon(inner.get_executor(), [&] { order += 'i'; });
      elsewhere.runSoonWork();
      order += '|';
    }
    postSoon(ioc.get_executor(), [&] { order += 'b'; });
    outer.runSoonWork();
  });
  ioc.run();
  EXPECT_EQ(order, "||ab");
  inner.run();
  EXPECT_EQ(order, "||abi");
}

TEST(PostSoon, WorkTooLargeToKeepIsPosted) {
  asio::io_context ioc;
  std::string order;
  std::array<char, 256> big{};
  asio::post(ioc, [&] {
    asio::post(ioc, [&] { order += "[next handler]"; });
    SoonScope scope(ioc);
    postSoon(ioc.get_executor(), [&order, big] { order += big.size() == 256 ? "big" : "?"; });
    scope.runSoonWork();
  });
  ioc.run();
  EXPECT_EQ(order, "[next handler]big");
}

// The throw goes out through run(), as any handler's; what was deferred behind the work
// that threw, and behind a completion that threw, still runs, in order.
TEST(PostSoon, NothingDeferredIsLostWhenWorkThrows) {
  struct Case {
    const char* name;
    bool completionThrows;
  };
  for (const Case& c : {Case{"work throws", false}, Case{"completion throws", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    std::string order;
    asio::post(ioc, [&] {
      SoonScope scope(ioc);
      if (!c.completionThrows) postSoon(ioc.get_executor(), [] { throw std::runtime_error("work"); });
      postSoon(ioc.get_executor(), [&] { order += 'a'; });
      postSoon(ioc.get_executor(), [&] { order += 'b'; });
      if (c.completionThrows) throw std::runtime_error("completion");
      scope.runSoonWork();
    });
    EXPECT_THROW(ioc.run(), std::runtime_error);
    EXPECT_EQ(order, "");
    ioc.restart();
    ioc.run();
    EXPECT_EQ(order, "ab");
  }
}

}  // namespace
}  // namespace orvane
