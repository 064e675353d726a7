#include "client/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "client/client_error.h"
#include "client/connector.h"
#include "client/exchange.h"
#include "client/origin_pool.h"
#include "log/logger.h"
#include "net/server_thread.h"

namespace orvane {

namespace asio = boost::asio;

// The transport of one server io_context, made with it and shut down with it.
class Transport::Service final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Service(asio::io_context& ioc) : service(ioc), transport_(ioc) {}
  Transport& transport() { return transport_; }

 private:
  void shutdown() override { transport_.pool_->shutdown(); }
  Transport transport_;
};

asio::execution_context::id Transport::Service::id;

Transport& Transport::instance() {
  static std::once_flag once;
  static Transport* transport = nullptr;
  // Never destroyed: its thread may run until the process ends.
  std::call_once(once, [] { transport = new Transport(); });
  return *transport;
}

Transport& Transport::forThisThread() {
  asio::io_context* ioc = serverContextOfThisThread();
  if (ioc == nullptr) return instance();
  void*& kept = serverThreadTransport();
  if (kept == nullptr) kept = &asio::use_service<Service>(*ioc).transport();
  return *static_cast<Transport*>(kept);
}

namespace {

// The shared transport's loop, for threads that run no server loop of their own.
asio::io_context* sharedContext = nullptr;
std::thread* sharedThread = nullptr;

// At exit the shared loop stops before the exit handlers free what it uses (OpenSSL's
// state above all), so that a connection it is still closing cannot touch freed memory.
void stopSharedLoop() {
  sharedContext->stop();
  if (sharedThread->get_id() != std::this_thread::get_id()) sharedThread->join();
}

}  // namespace

Transport::Transport() {
  // OpenSSL registers its exit handler when first used: used here first, its handler runs
  // after ours, which is registered below.
  OPENSSL_init_ssl(0, nullptr);
  sharedContext = new asio::io_context(1);  // never destroyed, like the transport
  pool_ = std::make_unique<OriginPool>(*sharedContext);
  sharedThread = new std::thread([ioc = sharedContext] {
    auto work = asio::make_work_guard(*ioc);
    for (;;) {
      try {
        ioc->run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("outbound transport: ") + e.what());
      }
    }
  });
  std::atexit(stopSharedLoop);
}

Transport::Transport(asio::io_context& ioc) : pool_(std::make_unique<OriginPool>(ioc)) {}

Transport::~Transport() = default;

std::shared_ptr<HopExchange> Transport::start(HopRequest hopRequest) {
  auto x = std::make_shared<Exchange>(*pool_, std::move(hopRequest));
  if (pool_->executor().running_in_this_thread()) {
    x->begin();
  } else {
    asio::post(pool_->executor(), [x] { x->begin(); });
  }
  return x;
}

asio::awaitable<boost::system::error_code> Transport::probe(HopRequest hop) {
  OriginPool& pool = *pool_;
  auto dial = [&pool, hop = std::move(hop)]() -> asio::awaitable<boost::system::error_code> {
    if (pool.stopped()) co_return make_error_code(ClientError::transportFailure);
    auto route = parseProxyRoute(hop.proxy);
    if (!route) co_return route.error();
    const DialTarget target = originTarget(hop.host, hop.port, hop.https, std::move(*route));
    auto stream = co_await dialStream(pool.executor(), pool.deadlines(), pool.resolver(), target);
    // The stream, if any, closes here, on the transport's thread.
    co_return stream ? boost::system::error_code() : stream.error();
  };
  co_return co_await asio::co_spawn(pool.executor(), std::move(dial), asio::use_awaitable);
}

const ProxySelector& Transport::proxySelector() const {
  // Never destroyed: transports may run until the process ends.
  static const ProxySelector* selector =
      new ProxySelector(ProxyEnv::read([](const char* name) { return std::getenv(name); }));
  return *selector;
}

std::size_t Transport::runningExchanges() const {
  return pool_->runningExchanges();
}

std::size_t Transport::idleConnections() const {
  return pool_->idleConnections();
}

}  // namespace orvane
