/*
 * Two thread-local pointers back the accessors; scopes must end in reverse order, on the thread
 * that opened them.
 */
#include "net/server_thread.h"

namespace orvane {

namespace {
thread_local boost::asio::io_context* tServerContext = nullptr;
thread_local void* tTransport = nullptr;
}  // namespace

boost::asio::io_context* serverContextOfThisThread() {
  return tServerContext;
}

void*& serverThreadTransport() {
  return tTransport;
}

ServerThreadScope::ServerThreadScope(boost::asio::io_context& ioc) : previous_(tServerContext) {
  tServerContext = &ioc;
  tTransport = nullptr;
}

ServerThreadScope::~ServerThreadScope() {
  tServerContext = previous_;
  // Cleared, not restored: after a nested scope, the outer one sees null again.
  tTransport = nullptr;
}

}  // namespace orvane
