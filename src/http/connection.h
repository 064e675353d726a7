// One accepted connection: reads requests one after another (keep-alive, pipelining),
// hands each to the router, and closes when HTTP or a shutdown says so; a handler that
// fails ends its connection alone. Everything of a connection runs on the one thread of
// its io_context, so nothing of it needs a lock; others reach it only by posting to that
// io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "http/connection_io.h"
#include "http/server_context.h"

namespace orvane {

class RequestHeadParser;

class Connection final : public LiveConnection {
 public:
  // Serves `socket` on its io_context until the connection ends. That io_context must be
  // run by a single thread.
  static void start(ConnectionSocket socket, ServerContext& server);

  Connection(ConnectionSocket socket, ServerContext& server);
  ~Connection();

  void drainSoon() override;

 private:
  enum class Outcome {
    keepAlive,  // read the next request
    close,      // close after letting the client read the answer
    drop,       // close at once
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
  // The wait for the next request's first bytes, in run()'s coroutine: beginWait() gives the
  // room to read into (false: none is to come), endWait() takes the read's outcome (false:
  // the connection ends).
  bool beginWait(std::span<char>& space);
  bool endWait(const boost::system::error_code& ec, std::size_t n);
  boost::asio::awaitable<Outcome> serveOne();
  boost::asio::awaitable<Outcome> readHead(RequestHeadParser& parser);
  // Answers a request the server refuses (HttpError's value), before any handler saw it.
  boost::asio::awaitable<void> writeRefusal(int httpError);
  // On the connection's thread: a shutdown began.
  void drainNow();
  void armGraceTimer();
  InputBuffer& in() { return io_.input(); }
  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  ConnectionIo io_;
  ServerContext& server_;
  std::string remote_;
  bool idle_ = false;       // waiting for the first byte of a request
  bool servedOne_ = false;  // at least one request was read
  bool peerClosed_ = false;
  bool waitHasBuffer_ = false;  // the wait reads into the input buffer, not into firstBytes_
  std::array<char, 64> firstBytes_;
  std::unique_ptr<boost::asio::steady_timer> graceTimer_;
};

// "ip:port", with IPv4 addresses that reach an IPv6 socket shown in their IPv4 form.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace orvane
