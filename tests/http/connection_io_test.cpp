// Writes to a client socket: an answer's small pieces go out gathered into one buffer, and
// when the socket has room for only part of them (or none) the rest follows through the
// event loop. Whatever the split, the client receives every byte once and in order.
#include "http/connection_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace orvane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(ConnectionIo, PiecesOfAFullSocketArriveWholeAndInOrderOnceItDrains) {
  asio::io_context ioc(1);
  int port = 0;
  const int listener = test::listenLoopback(port);
  const int peer = test::connectLoopback(port);
  ASSERT_GE(peer, 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(accepted, 0);
  const int small = 4096;
  ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ConnectionSocket socket(ioc);
  socket.assign(asio::ip::tcp::v4(), accepted);
  ConnectionIo io(std::move(socket), 1024);

  // Fill the socket until it takes nothing more.
  const std::string filler(1000, 'f');
  std::size_t filled = 0;
  for (;;) {
    std::array<asio::const_buffer, 1> one{asio::buffer(filler)};
    std::size_t written = 0;
    error_code ec;
    const bool done = io.writeNow(one, written, ec);
    ASSERT_FALSE(ec) << ec.message();
    filled += written;
    if (!done) break;
  }

  // A head, a body and a chunk's end, small enough to be gathered.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n";
  const std::string body(300, 'b');
  const std::string tail = "\r\n";
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
  std::size_t written = 0;
  error_code ec;
  ASSERT_FALSE(io.writeNow(pieces, written, ec));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_LT(written, head.size() + body.size() + tail.size());

  std::string received;
  const std::size_t total = filled + written + (head.size() + body.size() + tail.size() - written);
  std::thread reader([&] {
    std::array<char, 4096> buf;
    while (received.size() < total) {
      const ssize_t n = ::read(peer, buf.data(), buf.size());
      if (n <= 0) break;
      received.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
  error_code restError = asio::error::would_block;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { restError = co_await io.writeRest(pieces, written); },
      asio::detached);
  ioc.run();
  reader.join();
  ::close(peer);

  EXPECT_FALSE(restError) << restError.message();
  ASSERT_EQ(received.size(), filled + head.size() + body.size() + tail.size());
  EXPECT_EQ(received.find_first_not_of('f'), filled);
  EXPECT_EQ(received.substr(filled), head + body + tail);
}

}  // namespace
}  // namespace orvane
