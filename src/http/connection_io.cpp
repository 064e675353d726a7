#include "http/connection_io.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// After the last answer on a connection the server closes, what the client still sends
// is read and dropped until it falls silent this long, or for this long at most, so that
// the close does not turn into a reset that destroys the answer in flight: a client may
// well send the rest of a refused body before it reads the answer.
constexpr auto kLingerIdle = std::chrono::milliseconds(500);
constexpr auto kLingerLimit = std::chrono::seconds(5);

}  // namespace

ConnectionIo::ConnectionIo(ConnectionSocket socket, std::size_t maxInput)
    : socket_(std::move(socket)), in_(maxInput) {
  error_code ec;
  socket_.non_blocking(true, ec);
}

void ConnectionIo::readDone(const error_code& ec, std::size_t n) {
  reader_.resume(ec, n);
}

// The coroutine, and with it the connection that holds this, may end here.
void ConnectionIo::readDropped() {
  reader_.drop();
}

asio::awaitable<std::tuple<error_code, std::size_t>> ConnectionIo::readSome(asio::mutable_buffer buffer) {
  error_code ec;
  std::size_t n = readNow(buffer, ec);
  if (!wouldBlock(ec)) co_return std::tuple{ec, n};
  co_return co_await asyncRead(buffer);
}

bool ConnectionIo::writeNow(std::span<const asio::const_buffer> buffers, std::size_t& written,
                            error_code& ec) {
  // An answer's few small pieces (head, body, chunk framing) go out gathered into one
  // buffer: the kernel takes one buffer through send() for less than a vector through
  // sendmsg(), whose vector it must first copy in and check.
  const std::size_t total = asio::buffer_size(buffers);
  if (buffers.size() == 1) {
    written = socket_.write_some(buffers.front(), ec);
  } else if (total <= kGatherLimit) {
    std::array<char, kGatherLimit> gathered;
    const std::size_t n = asio::buffer_copy(asio::buffer(gathered), buffers);
    written = socket_.write_some(asio::buffer(gathered.data(), n), ec);
  } else {
    written = socket_.write_some(buffers, ec);
  }
  if (wouldBlock(ec)) {
    ec.clear();
    written = 0;
    return false;
  }
  return ec || written == total;
}

asio::awaitable<error_code> ConnectionIo::writeRest(std::span<const asio::const_buffer> buffers,
                                                    std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (asio::const_buffer b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto [ec, n] = co_await asio::async_write(socket_, rest, kAwait);
  co_return ec;
}

asio::awaitable<error_code> ConnectionIo::writeAll(asio::const_buffer buffer) {
  std::array<asio::const_buffer, 1> buffers{buffer};
  std::size_t written = 0;
  error_code ec;
  if (writeNow(buffers, written, ec)) co_return ec;
  co_return co_await writeRest(buffers, written);
}

asio::awaitable<void> ConnectionIo::closeGracefully(std::shared_ptr<ConnectionIo> self) {
  error_code ec;
  self->socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // What the reads and the timer share; the timer's last wait may complete after the
  // reads have ended.
  struct Linger {
    explicit Linger(asio::io_context::executor_type ex) : timer(ex) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + kLingerLimit;
    std::uint64_t received = 0;
    std::uint64_t receivedAtTick = 0;
    bool over = false;
  };
  // Every kLingerIdle: ends the reads once nothing came since the last tick, or at the end.
  struct Tick {
    std::shared_ptr<ConnectionIo> io;
    std::shared_ptr<Linger> linger;
    void arm() {
      linger->timer.expires_after(kLingerIdle);
      linger->timer.async_wait(*this);
    }
    void operator()(error_code e) {
      if (e || linger->over) return;
      if (linger->received == linger->receivedAtTick || std::chrono::steady_clock::now() >= linger->end) {
        io->socket_.cancel(e);
        return;
      }
      linger->receivedAtTick = linger->received;
      arm();
    }
  };
  auto linger = std::make_shared<Linger>(self->socket_.get_executor());
  Tick{self, linger}.arm();
  InputBuffer& in = self->in_;
  in.consume(in.size());
  // Each read through the event loop, so that a client that never stops sending cannot
  // keep this thread from its other connections or the timer from its tick.
  while (std::chrono::steady_clock::now() < linger->end) {
    std::span<char> space = in.prepare();
    auto [e, n] = co_await self->asyncRead(asio::buffer(space.data(), space.size()));
    if (e) break;
    linger->received += n;  // dropped: never committed to the buffer
  }
  linger->over = true;
  linger->timer.cancel();
}

}  // namespace orvane
