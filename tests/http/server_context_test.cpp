// The server's list of live connections as a shutdown uses it: every connection still
// owned hears of the shutdown once, one being destroyed is passed over, and the
// shutdown's `whenEmpty` runs once, when the last connection leaves or at once.
#include "http/server_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace orvane {
namespace {

struct FakeConnection final : LiveConnection {
  void drainSoon() override { ++drains; }
  int drains = 0;
};

TEST(ServerContext, ShutdownReachesTheLiveConnectionsAndEndsWithTheLast) {
  Router router;
  ServerContext server(router);
  std::vector<std::shared_ptr<FakeConnection>> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(std::make_shared<FakeConnection>());
    server.add(*live.back());
  }
  // Owned by no shared_ptr, as a connection is once its destructor has begun.
  FakeConnection ending;
  server.add(ending);
  EXPECT_EQ(server.liveConnections(), 4u);
  EXPECT_FALSE(server.draining());

  server.remove(*live[1]);  // before the shutdown: nothing to notify
  EXPECT_EQ(server.liveConnections(), 3u);

  int emptied = 0;
  server.beginDrain([&emptied] { ++emptied; });
  EXPECT_TRUE(server.draining());
  EXPECT_EQ(live[0]->drains, 1);
  EXPECT_EQ(live[1]->drains, 0);
  EXPECT_EQ(live[2]->drains, 1);
  EXPECT_EQ(ending.drains, 0);

  server.remove(ending);
  server.remove(*live[2]);
  EXPECT_EQ(emptied, 0);
  server.remove(*live[0]);
  EXPECT_EQ(emptied, 1);
  EXPECT_EQ(server.liveConnections(), 0u);
}

TEST(ServerContext, ShutdownWithoutConnectionsEndsAtOnce) {
  Router router;
  ServerContext server(router);
  int emptied = 0;
  server.beginDrain([&emptied] { ++emptied; });
  EXPECT_EQ(emptied, 1);
  // A connection accepted during the shutdown leaves without a second call.
  auto late = std::make_shared<FakeConnection>();
  server.add(*late);
  server.remove(*late);
  EXPECT_EQ(emptied, 1);
}

}  // namespace
}  // namespace orvane
