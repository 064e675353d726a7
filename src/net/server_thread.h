// Which io_context of the server, if any, the calling thread runs. Work that belongs to a
// request (such as its outbound exchange) can then stay on the request's own thread.
#pragma once

namespace boost::asio {
class io_context;
}

namespace orvane {

// The server's io_context that this thread runs, or nullptr.
boost::asio::io_context* serverContextOfThisThread();

// Marks the calling thread as running `ioc` for the server while it exists.
class ServerThreadScope {
 public:
  explicit ServerThreadScope(boost::asio::io_context& ioc);
  ~ServerThreadScope();
  ServerThreadScope(const ServerThreadScope&) = delete;
  ServerThreadScope& operator=(const ServerThreadScope&) = delete;

 private:
  boost::asio::io_context* previous_;
};

}  // namespace orvane
