// Which io_context of the server, if any, the calling thread runs. Work that belongs to a
// request (such as its outbound exchange) can then stay on the request's own thread.
#pragma once

namespace boost::asio {
class io_context;
}

namespace orvane {

// The server's io_context that this thread runs, or nullptr.
boost::asio::io_context* serverContextOfThisThread();

// A pointer the outbound transport keeps beside the context: its own for that context,
// found once rather than through the context's locked service registry on every request.
// Emptied whenever the thread's context changes.
void*& serverThreadTransport();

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
