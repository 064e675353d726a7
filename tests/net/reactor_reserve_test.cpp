#include "net/reactor_reserve.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

namespace orvane {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Sockets whose states come from the reserve, and past it from new ones, wait and
// complete as any other: reserved states start as fresh ones do.
TEST(ReactorReserve, SocketsServeOnReservedStatesAndBeyond) {
  asio::io_context ioc(1);
  constexpr std::size_t kReserved = 16;
  ASSERT_EQ(reserveReactorStates(ioc, kReserved), kReserved);

  for (int round = 0; round < 2; ++round) {
    // Twice the reserve at once: the first half reused, the rest made now.
    std::vector<Socket> left;
    std::vector<Socket> right;
    for (std::size_t i = 0; i < 2 * kReserved; ++i) {
      left.emplace_back(ioc);
      right.emplace_back(ioc);
      asio::local::connect_pair(left.back(), right.back());
    }
    std::vector<std::string> got(left.size(), std::string(5, '\0'));
    std::size_t done = 0;
    // The reads wait in the reactor before anything is written.
    for (std::size_t i = 0; i < left.size(); ++i) {
      asio::async_read(right[i], asio::buffer(got[i]), [&](boost::system::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, 5u);
        ++done;
      });
    }
    ioc.poll();
    for (Socket& s : left) asio::write(s, asio::buffer("hello", 5));
    ioc.restart();
    ioc.run();
    EXPECT_EQ(done, left.size());
    for (const std::string& g : got) EXPECT_EQ(g, "hello");
  }
}

TEST(ReactorReserve, NothingAskedNothingMade) {
  asio::io_context ioc(1);
  EXPECT_EQ(reserveReactorStates(ioc, 0), 0u);
}

}  // namespace
}  // namespace orvane
