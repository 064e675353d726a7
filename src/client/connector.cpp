#include "client/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "client/client_error.h"

namespace orvane {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDialBudget = std::chrono::seconds(30);
constexpr auto kTlsHandshake = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 30;

// Closes the socket being connected when its time is up; the pending operation then ends
// with operation_aborted, which the dialer reports as the timeout.
struct DialGuard {
  static void expired(void* self) {
    auto& g = *static_cast<DialGuard*>(self);
    g.timedOut = true;
    error_code ignored;
    if (g.socket != nullptr) g.socket->close(ignored);
    if (g.resolver != nullptr) g.resolver->cancel();
  }
  Deadlines& deadlines;
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool timedOut = false;
  Deadline deadline{&DialGuard::expired, this};
  explicit DialGuard(Deadlines& d) : deadlines(d) {}
  ~DialGuard() { deadlines.cancel(deadline); }
};

void setSocketOptions(tcp::socket& s) {
  int on = 1;
  int period = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

asio::awaitable<result<std::unique_ptr<Stream>>> dialStream(asio::io_context::executor_type ex, Deadlines& deadlines,
                                           tcp::resolver& resolver, const DialTarget& target) {
  const std::string& host = target.host;
  DialGuard guard(deadlines);
  deadlines.set(guard.deadline, Clock::now() + kDialBudget);

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(target.port));
  } else {
    guard.resolver = &resolver;
    // numeric_service only: AI_ADDRCONFIG would ignore loopback and can leave "localhost"
    // without an address where loopback is the only interface.
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(target.port), tcp::resolver::numeric_service,
                                        asio::as_tuple(asio::use_awaitable));
    guard.resolver = nullptr;
    if (guard.timedOut) co_return make_error_code(ClientError::connectTimeout);
    if (rec) co_return rec;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  tcp::socket socket(ex);
  ec = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    socket.open(ep.protocol(), ec);
    if (ec) continue;
    setSocketOptions(socket);
    guard.socket = &socket;
    auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    guard.socket = nullptr;
    if (guard.timedOut) co_return make_error_code(ClientError::connectTimeout);
    ec = cec;
    if (!ec) break;
    error_code ignored;
    socket.close(ignored);
  }
  if (ec) co_return ec;
  deadlines.cancel(guard.deadline);
  if (!target.https) co_return std::make_unique<Stream>(std::move(socket));

  Stream::Tls tls(std::move(socket), tlsClientContext());
  if (auto pec = prepareTlsClient(tls.native_handle(), host, target.alpn)) co_return pec;
  guard.socket = &tls.next_layer();
  deadlines.set(guard.deadline, Clock::now() + kTlsHandshake);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  guard.socket = nullptr;
  if (guard.timedOut) co_return make_error_code(ClientError::tlsTimeout);
  if (hec) co_return hec;
  co_return std::make_unique<Stream>(std::move(tls));
}

}  // namespace orvane
