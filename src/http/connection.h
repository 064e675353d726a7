// One accepted connection: reads requests one after another (keep-alive, pipelining),
// hands each to the router, frames the answers, and closes when HTTP or a shutdown says
// so. Everything of a connection runs on the one thread of its io_context, so nothing of
// it needs a lock; others reach it only by posting to that io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "http/input_buffer.h"
#include "http/router.h"
#include "net/drained_read.h"
#include "net/stored_handler.h"

namespace orvane {

using ConnectionSocket =
    boost::asio::ip::tcp::socket::rebind_executor<boost::asio::io_context::executor_type>::other;

class Connection;
class RequestHeadParser;

// What the connections of one server share: the router, the shutdown state and the
// list of live connections that a shutdown has to reach.
class ServerContext {
 public:
  explicit ServerContext(const Router& router) : router_(router) {}

  const Router& router() const { return router_; }
  bool draining() const { return draining_.load(std::memory_order_acquire); }

  // Starts the shutdown: idle connections close now, busy ones after their answer.
  // `whenEmpty` runs once, on whatever thread ends the last connection (or here).
  void beginDrain(std::function<void()> whenEmpty);
  std::size_t liveConnections() const;

 private:
  friend class Connection;
  void add(Connection* c);
  void remove(Connection* c);

  const Router& router_;
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;
  Connection* first_ = nullptr;
  std::size_t count_ = 0;
  std::function<void()> whenEmpty_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Serves `socket` on its io_context until the connection ends. That io_context must be
  // run by a single thread.
  static void start(ConnectionSocket socket, ServerContext& server);

  Connection(ConnectionSocket socket, ServerContext& server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  friend class ServerContext;
  friend class IncomingBody;
  friend class ConnectionWriter;

  enum class Outcome {
    keepAlive,  // read the next request
    close,      // close after letting the client read the answer
    drop,       // close at once
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
  boost::asio::awaitable<bool> waitForRequest();
  boost::asio::awaitable<Outcome> serveOne();
  boost::asio::awaitable<void> closeGracefully();
  // Socket I/O: first what the non-blocking socket allows at once, then, only when it
  // has nothing (or no room), a wait through the event loop.
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  // A read through the event loop that leaves the socket alone until its next readiness
  // event once a read has drained it (see drained_read.h).
  template <typename Token>
  auto asyncRead(boost::asio::mutable_buffer buffer, Token&& token);
  void readDone(const boost::system::error_code& ec, std::size_t n);
  void readDropped();
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer buffer);
  // Writes what the socket takes now: true when that was everything or an error (in
  // `ec`); false when the rest, past `written` bytes, must wait (writeRest).
  bool writeNow(std::span<const boost::asio::const_buffer> buffers, std::size_t& written,
                boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> writeRest(
      std::span<const boost::asio::const_buffer> buffers, std::size_t skip);
  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer buffer);
  boost::asio::awaitable<Outcome> readHead(RequestHeadParser& parser);
  // Answers a request the server refuses (HttpError's value), before any handler saw it.
  boost::asio::awaitable<void> writeRefusal(int httpError);
  // On the connection's thread: a shutdown began.
  void drainNow();
  void armGraceTimer();

  ConnectionSocket socket_;
  DrainedRead read_ = DrainedRead::calling<&Connection::readDone, &Connection::readDropped>(
      this, DrainedRead::Watch::afterShortRead);
  StoredHandler<AwaitableReadHandler> reader_;  // the coroutine awaiting asyncRead()
  ServerContext& server_;
  InputBuffer in_;
  std::string remote_;
  bool idle_ = false;       // waiting for the first byte of a request
  bool servedOne_ = false;  // at least one request was read
  bool peerClosed_ = false;
  std::unique_ptr<boost::asio::steady_timer> graceTimer_;
  Connection* prev_ = nullptr;  // the server's list of live connections
  Connection* next_ = nullptr;
};

// "ip:port", with IPv4 addresses that reach an IPv6 socket shown in their IPv4 form.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace orvane
