#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/handler_failure.h"
#include "http/listen_address.h"
#include "log/logger.h"
#include "memory/heap_trim.h"
#include "net/reactor_reserve.h"
#include "net/server_thread.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The relay's connections, for the metrics page; set while serve() runs.
std::atomic<const ServerContext*> gRelayContext{nullptr};

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Requests in progress at shutdown get this long to finish.
constexpr auto kDrainLimit = 25s;
// TCP keep-alive probes on accepted connections: first after this much silence, then
// at this interval.
constexpr int kKeepAliveSeconds = 15;

// Accept failures that pass (descriptors or memory run out, a connection aborted before
// it was taken): wait and try again, 5 ms doubling to at most 1 s.
bool isTemporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN: return true;
    default: return false;
  }
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d >= 1s && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void configureAccepted(ConnectionSocket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void runLoop(asio::io_context& ioc) {
  // Outbound exchanges of this thread's requests run on this thread too.
  ServerThreadScope scope(ioc);
  // Memory freed after a burst goes back to the system once this thread falls quiet.
  HeapTrimmer trimmer(ioc);
  // The log lines of one turn of the loop go out in one write.
  LogBatch batch([](void* context) { asio::post(*static_cast<asio::io_context*>(context), flushLogBatch); },
                 &ioc);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // Asio lets an exception out of a completion handler through run(): log it and
      // go on serving.
      logLine("http: internal failure: " + currentExceptionText() + "\n" + currentExceptionTrace());
    }
  }
}

// Everything one serve() call runs on: one io_context for each thread. Accepted
// connections are dealt out to them in turn, and each is served on its context's thread
// alone; the listener, the signals and the shutdown live on the first. (One io_context
// shared by all threads costs a lock and often a thread hand-off for every completion:
// on two cores it served a third fewer requests per second.)
//
// The io_contexts are declared after what their coroutines use and before what refers
// to them, so that they are destroyed in between: the coroutines they still hold end
// while the connection list is alive.
struct Runtime {
  Runtime(const Router& router, int threads) : context(router) {
    for (int i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      // Without connections a context has no work; it runs until stopped all the same.
      idleGuards.push_back(asio::make_work_guard(*contexts.back()));
      // The sockets of a burst take their reactor state from here (see reactor_reserve.h).
      reserveReactorStates(*contexts.back(), reactorStatesToReserve(threads));
    }
    acceptor.emplace(*contexts.front());
    signals.emplace(*contexts.front(), SIGTERM, SIGINT);
    // Before listening: a SIGHUP from then on is seen (and noted) by the server.
    hangups.emplace(*contexts.front(), SIGHUP);
  }

  asio::io_context& nextContext() { return *contexts[next++ % contexts.size()]; }
  void stop() {
    for (auto& c : contexts) c->stop();
  }

  ServerContext context;
  std::optional<ServerContext> sideContext;
  std::string failure;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idleGuards;
  std::size_t next = 0;  // used on the first io_context only
  // The first io_context runs the listener, the signals and the shutdown.
  asio::io_context::executor_type acceptExecutor() { return contexts.front()->get_executor(); }
  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::acceptor> sideAcceptor;
  std::optional<asio::signal_set> signals;
  std::optional<asio::signal_set> hangups;
  std::unique_ptr<asio::steady_timer> drainDeadline;
  std::string localAddress;
  std::string sideAddress;
  std::string sideName;
};

// Accepts on `acceptor` for `context`; `localAddress` and `prefix` make the failure texts.
asio::awaitable<void> acceptLoop(Runtime& rt, tcp::acceptor& acceptor, ServerContext& context,
                                 const std::string& localAddress, std::string prefix) {
  std::chrono::milliseconds delay{0};
  // Made up front: when descriptors or memory run out, the wait must not need any.
  asio::steady_timer retry(rt.acceptExecutor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(rt.nextContext().get_executor(), kAwait);
    if (!ec) {
      delay = 0ms;
      configureAccepted(socket);
      Connection::start(std::move(socket), context);
      continue;
    }
    if (context.draining() || ec == asio::error::operation_aborted) co_return;
    std::string text = prefix + "accept tcp " + localAddress + ": " + ec.message();
    if (!isTemporary(ec)) {
      rt.failure = text;
      rt.stop();
      co_return;
    }
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
    logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
    retry.expires_after(delay);
    co_await retry.async_wait(kAwait);
  }
}

// On the first io_context: stop listening, let the connections finish, then stop.
void beginShutdown(Runtime& rt) {
  // Connections the kernel has completed are accepted clients: take them before the
  // listener closes, so that none of them is reset.
  error_code ec;
  rt.acceptor->non_blocking(true, ec);
  for (;;) {
    ConnectionSocket socket(rt.nextContext().get_executor());
    rt.acceptor->accept(socket, ec);
    if (ec) break;
    configureAccepted(socket);
    Connection::start(std::move(socket), rt.context);
  }
  // Closes this process's descriptor only. A listener handed over by the service manager
  // is held there too and goes on listening for the next process: it must never be shut
  // down, which would stop it for every holder.
  rt.acceptor->close(ec);
  if (rt.sideAcceptor) {
    rt.sideAcceptor->close(ec);
    rt.sideContext->beginDrain([] {});
  }
  rt.drainDeadline = std::make_unique<asio::steady_timer>(rt.acceptExecutor(), kDrainLimit);
  rt.drainDeadline->async_wait([&rt](error_code e) {
    if (!e) rt.stop();
  });
  rt.context.beginDrain([&rt] { rt.stop(); });
}

asio::awaitable<void> waitForSignals(Runtime& rt) {
  auto [ec, signal] = co_await rt.signals->async_wait(kAwait);
  if (ec) co_return;
  beginShutdown(rt);
  // A second signal does not wait for the requests in progress.
  auto [ec2, signal2] = co_await rt.signals->async_wait(kAwait);
  if (!ec2) rt.stop();
}

// A SIGHUP must not end the relay: there is nothing to reload, so it is noted once and
// ignored from then on.
asio::awaitable<void> ignoreHangups(Runtime& rt) {
  bool noted = false;
  for (;;) {
    auto [ec, signal] = co_await rt.hangups->async_wait(kAwait);
    if (ec) co_return;
    if (!noted) logLine("SIGHUP ignored: nothing to reload (later ones are ignored silently)");
    noted = true;
  }
}

// Opens, binds and listens; the failure's text on failure.
std::optional<std::string> openListener(tcp::acceptor& acceptor, std::string& localAddress,
                                        std::string_view listen) {
  // An empty address is the HTTP port on every local address.
  std::string shown = listen.empty() ? ":80" : std::string(listen);
  auto fail = [&](std::string_view why) { return "listen tcp " + shown + ": " + std::string(why); };
  auto split = splitListenAddress(shown);
  if (!split) return fail(split.error());

  error_code ec;
  unsigned short port = 0;
  if (!split->port.empty()) {
    bool numeric = split->port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      if (split->port.size() > 5 || std::stoul(split->port) > 65535) {
        return fail("address " + split->port + ": invalid port");
      }
      port = static_cast<unsigned short>(std::stoul(split->port));
    } else {
      asio::io_context scratch;
      tcp::resolver resolver(scratch);
      auto results = resolver.resolve("", split->port, tcp::resolver::passive, ec);
      if (ec || results.empty()) return fail("lookup tcp/" + split->port + ": unknown port");
      port = results.begin()->endpoint().port();
    }
  }

  tcp::endpoint endpoint;
  bool dualStack = false;
  if (split->host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    dualStack = true;
  } else {
    asio::ip::address address = asio::ip::make_address(split->host, ec);
    if (ec) {
      asio::io_context scratch;
      tcp::resolver resolver(scratch);
      auto results = resolver.resolve(split->host, "", ec);
      if (ec || results.empty()) return fail("lookup " + split->host + ": " + ec.message());
      // Like a browser's choice of one address for a name: IPv4 first.
      address = results.begin()->endpoint().address();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          address = entry.endpoint().address();
          break;
        }
      }
    }
    endpoint = tcp::endpoint(address, port);
  }

  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 address then.
    endpoint = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  localAddress = formatEndpoint(acceptor.local_endpoint(ec));
  return std::nullopt;
}

// Serves the listening socket `fd` that the process was handed; the failure's text on failure.
std::optional<std::string> adoptListener(tcp::acceptor& acceptor, std::string& localAddress, int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    // Asio marks an adopted descriptor as one that may have duplicates, so that closing it
    // also takes it out of the event loop's interest set, which belongs to the socket and
    // not to our descriptor of it.
    acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  } else {
    ec.assign(errno, boost::system::system_category());
  }
  if (ec) return "listen tcp descriptor " + std::to_string(fd) + ": " + ec.message();
  localAddress = formatEndpoint(acceptor.local_endpoint(ec));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> serve(std::string_view listen, const Router& router, const SideListener* side,
                                 int inherited) {
  // Writes to a closed socket must fail with EPIPE, not end the process: Asio sends
  // with MSG_NOSIGNAL, but other libraries in the process may not.
  std::signal(SIGPIPE, SIG_IGN);
  prepareFailureTraces();

  const int threads = eventLoopCount();
  auto rt = std::make_unique<Runtime>(router, threads);
  // The side listener first: once the relay's port answers, so does the side's.
  if (side != nullptr) {
    rt->sideName = side->name;
    rt->sideContext.emplace(*side->router);
    rt->sideAcceptor.emplace(*rt->contexts.front());
    if (auto failure = openListener(*rt->sideAcceptor, rt->sideAddress, side->address)) {
      return side->name + *failure;
    }
  }
  if (inherited >= 0) {
    if (auto failure = adoptListener(*rt->acceptor, rt->localAddress, inherited)) return failure;
  } else if (auto failure = openListener(*rt->acceptor, rt->localAddress, listen)) {
    return failure;
  }

  auto spawnAcceptLoop = [&rt](tcp::acceptor& acceptor, ServerContext& context, const std::string& address,
                               const std::string& prefix) {
    asio::co_spawn(rt->acceptExecutor(), acceptLoop(*rt, acceptor, context, address, prefix),
                   [&rt, &address, prefix](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (...) {
                       rt->failure = prefix + "accept tcp " + address + ": " + currentExceptionText();
                     }
                     rt->stop();
                   });
  };
  spawnAcceptLoop(*rt->acceptor, rt->context, rt->localAddress, "");
  if (side != nullptr) spawnAcceptLoop(*rt->sideAcceptor, *rt->sideContext, rt->sideAddress, rt->sideName);
  asio::co_spawn(rt->acceptExecutor(), waitForSignals(*rt), asio::detached);
  asio::co_spawn(rt->acceptExecutor(), ignoreHangups(*rt), asio::detached);
  gRelayContext.store(&rt->context);

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    asio::io_context* context = rt->contexts[i].get();
    pool.emplace_back([context] { runLoop(*context); });
  }
  runLoop(*rt->contexts.front());
  for (std::thread& t : pool) t.join();
  gRelayContext.store(nullptr);

  std::optional<std::string> failure;
  if (!rt->failure.empty()) failure = rt->failure;
  if (rt->context.liveConnections() != 0) {
    // Requests still run (the drain limit passed, or accepting failed): their
    // coroutines and whatever they wait on are left as they are rather than destroyed
    // under them; the process ends next.
    (void)rt.release();
  }
  return failure;
}

int eventLoopCount() {
  // The CPUs this process may run on (a container's or a unit's CPU set), not every one
  // the machine has.
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 1, kMaxEventLoops);
}

std::size_t relayConnectionCount() {
  const ServerContext* c = gRelayContext.load();
  return c != nullptr ? c->liveConnections() : 0;
}

}  // namespace orvane
