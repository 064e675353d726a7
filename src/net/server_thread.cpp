#include "net/server_thread.h"

namespace orvane {

namespace {
thread_local boost::asio::io_context* tServerContext = nullptr;
}  // namespace

boost::asio::io_context* serverContextOfThisThread() {
  return tServerContext;
}

ServerThreadScope::ServerThreadScope(boost::asio::io_context& ioc) : previous_(tServerContext) {
  tServerContext = &ioc;
}

ServerThreadScope::~ServerThreadScope() {
  tServerContext = previous_;
}

}  // namespace orvane
