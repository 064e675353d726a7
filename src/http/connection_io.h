// The socket of one accepted connection and the bytes it has received and not yet used.
// Reads and writes first take what the non-blocking socket allows at once and only when it
// has nothing (or no room) wait through the event loop. Everything here but executor() runs
// on the one thread of the socket's io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <tuple>

#include "http/input_buffer.h"
#include "net/drained_read.h"
#include "net/stored_handler.h"

namespace orvane {

using ConnectionSocket =
    boost::asio::ip::tcp::socket::rebind_executor<boost::asio::io_context::executor_type>::other;

class ConnectionIo {
 public:
  // Makes `socket` non-blocking; `maxInput` bounds the input buffer.
  ConnectionIo(ConnectionSocket socket, std::size_t maxInput);
  ConnectionIo(const ConnectionIo&) = delete;
  ConnectionIo& operator=(const ConnectionIo&) = delete;

  // A read or write that found nothing to take or no room: it has to wait for the event loop.
  static bool wouldBlock(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
  }

  // What was received and not yet used: a head being read, the start of a body, pipelined
  // requests.
  InputBuffer& input() { return in_; }

  boost::asio::io_context::executor_type executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const {
    return socket_.remote_endpoint(ec);
  }
  // Ends the pending read (and write) with operation_aborted.
  void cancel() {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // What the socket holds now, without a trip through the event loop; would_block when it
  // holds nothing.
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    return socket_.read_some(buffer, ec);
  }
  // A read through the event loop that leaves the socket alone until its next readiness
  // event once a read has drained it (see drained_read.h). co_await gives (error, bytes).
  auto asyncRead(boost::asio::mutable_buffer buffer) {
    return boost::asio::async_initiate<decltype(kAwait), void(boost::system::error_code, std::size_t)>(
        [this, buffer](auto handler) {
          reader_.store(std::move(handler));
          read_.start(socket_, buffer.data(), buffer.size());
        },
        kAwait);
  }
  // readNow, else asyncRead.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer buffer);

  // Pieces up to this many bytes in all are copied into one before they are sent.
  static constexpr std::size_t kGatherLimit = 4096;
  // Writes what the socket takes now: true when that was everything or an error (in
  // `ec`); false when the rest, past `written` bytes, must wait (writeRest).
  bool writeNow(std::span<const boost::asio::const_buffer> buffers, std::size_t& written,
                boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> writeRest(
      std::span<const boost::asio::const_buffer> buffers, std::size_t skip);
  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer buffer);

  // Closes the sending side, then reads and drops what the client still sends until it
  // falls silent or a time limit passes, so that the close does not turn into a reset
  // that destroys the answer in flight. `self` keeps this alive for the timer's last wait.
  static boost::asio::awaitable<void> closeGracefully(std::shared_ptr<ConnectionIo> self);

 private:
  static constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

  void readDone(const boost::system::error_code& ec, std::size_t n);
  void readDropped();

  ConnectionSocket socket_;
  DrainedRead read_ = DrainedRead::calling<&ConnectionIo::readDone, &ConnectionIo::readDropped>(
      this, DrainedRead::Watch::afterShortRead);
  StoredHandler<AwaitableReadHandler> reader_;  // the coroutine awaiting asyncRead()
  InputBuffer in_;
};

}  // namespace orvane
