// What the connections of one server share: the router, the shutdown state and the list of
// live connections that a shutdown has to reach.
#pragma once

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "http/router.h"

namespace orvane {

// A connection as its server's list holds it. The list's links live in the connection, so
// that listing one allocates nothing.
class LiveConnection : public std::enable_shared_from_this<LiveConnection>,
                       public boost::intrusive::list_base_hook<> {
 public:
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  // The shutdown began. Called on whatever thread began it; the connection reacts on its own.
  virtual void drainSoon() = 0;

 protected:
  LiveConnection() = default;
  ~LiveConnection() = default;
};

class ServerContext {
 public:
  explicit ServerContext(const Router& router) : router_(router) {}

  const Router& router() const { return router_; }
  bool draining() const { return draining_.load(std::memory_order_acquire); }

  // Starts the shutdown: idle connections close now, busy ones after their answer.
  // `whenEmpty` runs once, on whatever thread ends the last connection (or here).
  void beginDrain(std::function<void()> whenEmpty);
  std::size_t liveConnections() const;

  // A connection joins the list once it is owned by a shared_ptr, and leaves it when it is
  // destroyed; the last to leave during a shutdown runs `whenEmpty`.
  void add(LiveConnection& c);
  void remove(LiveConnection& c);

 private:
  const Router& router_;
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;
  boost::intrusive::list<LiveConnection> live_;  // newest first
  std::function<void()> whenEmpty_;
};

}  // namespace orvane
