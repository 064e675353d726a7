// The outbound transport over Asio sockets and OpenSSL, speaking HTTP/1.1 with our own codec and
// HTTP/2 with a session of our own (h2_session.h): one per event-loop thread, with everything it
// owns (pool, connections, timers, resolver) on that thread's io_context, so that nothing on it
// needs a lock. Each thread that runs one of the server's io_contexts has a transport of its own
// there, made at its first exchange; every other caller uses the process-wide one, which runs on a
// thread of its own, and reaches it through posted work.
//
// Layers, each calling back up only through an interface the one above implements:
//   transport      this file: which transport, and its lifetime
//   exchange       exchange.h: one request and its answer (HopExchange)
//   origin pool    origin_pool.h: connections by origin, admission (PoolWaiter)
//   connections    h1_connection.h (H1Reader, H1ConnectionOwner),
//                  h2_connection.h (H2StreamSink, H2ConnectionOwner)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

#include "client/hop.h"
#include "client/proxy_env.h"

namespace orvane {

class OriginPool;

class Transport {
 public:
  // The process-wide transport, made at the first call.
  static Transport& instance();
  // The calling thread's transport: the one of the server io_context that the thread runs,
  // made at the first call, or else the process-wide one.
  static Transport& forThisThread();

  // Starts one exchange; safe from any thread.
  std::shared_ptr<HopExchange> start(HopRequest hopRequest);

  // Opens a connection to where `hop` would go (its proxy, TLS with the certificate
  // checked and the ALPN an exchange offers) and closes it again, sending nothing: whether
  // the origin can be reached at all. Only the route of `hop` counts. Safe from any thread;
  // the caller resumes on its own executor.
  boost::asio::awaitable<boost::system::error_code> probe(HopRequest hop);

  // The proxy settings of the process, read from the environment at the first call.
  const ProxySelector& proxySelector() const;

  // For tests: exchanges still on the wire (left ones included) and idle connections, as
  // last counted on the transport's thread.
  std::size_t runningExchanges() const;
  std::size_t idleConnections() const;

 private:
  class Service;
  Transport();                                       // on a thread of its own
  explicit Transport(boost::asio::io_context& ioc);  // on a server io_context
  ~Transport();
  std::unique_ptr<OriginPool> pool_;
};

}  // namespace orvane
