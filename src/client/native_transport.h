// The outbound transport on our own HTTP/1.1 codec over Asio sockets and OpenSSL: one per
// event-loop thread, with everything it owns (pool, connections, timers, resolver) on that
// thread's io_context, so that nothing on it needs a lock. Each thread that runs one of
// the server's io_contexts has a transport of its own there, made at its first exchange;
// every other caller uses the process-wide one, which runs on a thread of its own, and
// reaches it through posted work.
//
// One exchange is one request and its answer on the wire (one hop of a redirect chain).
// It does not belong to its caller: a caller that leaves (closes the exchange) before the
// answer has ended leaves it to run on, read the answer and keep the connection when
// that costs little, or close it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "client/hop.h"
#include "client/proxy_env.h"

namespace orvane {

class NativeTransport {
 public:
  // The process-wide transport, made at the first call.
  static NativeTransport& instance();
  // The calling thread's transport: the one of the server io_context that the thread runs,
  // made at the first call, or else the process-wide one.
  static NativeTransport& forThisThread();

  // Starts one exchange; safe from any thread.
  std::shared_ptr<HopExchange> start(HopRequest hopRequest);

  // The proxy settings of the process, read from the environment at the first call.
  const ProxySelector& proxySelector() const;

  // For tests: exchanges still on the wire (left ones included) and idle connections, as
  // last counted on the transport's thread.
  std::size_t runningExchanges() const;
  std::size_t idleConnections() const;

  class Impl;

 private:
  class Local;
  NativeTransport();                                       // on a thread of its own
  explicit NativeTransport(boost::asio::io_context& ioc);  // on a server io_context
  ~NativeTransport();
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
