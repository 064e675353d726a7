#include "relay/proxy_handler.h"

#include <boost/system/errc.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/http_client.h"
#include "config.h"
#include "log/logger.h"
#include "metrics/counters.h"
#include "relay/failure_cause.h"
#include "relay/payload.h"

namespace orvane {
namespace {

// The relay's own answers for a failure before the endpoint has answered. The cause is
// never shown or logged: every cause of one kind gets the same text.
struct ErrorAnswer {
  int status;
  std::string_view message;
  RelayFailure counted;  // the exchange's own cause takes its place for a 502
};

constexpr ErrorAnswer kReadFailed{500, "Errore nella lettura del body", RelayFailure::readBody};
constexpr ErrorAnswer kBodyTooLarge{413, "Errore: body della richiesta troppo grande",
                                    RelayFailure::bodyTooLarge};
constexpr ErrorAnswer kDecodeFailed{400, "Errore nella deserializzazione del JSON", RelayFailure::decode};
constexpr ErrorAnswer kEncodeFailed{500, "Errore nella serializzazione del JSON modificato",
                                    RelayFailure::encode};
constexpr ErrorAnswer kBuildFailed{500, "Errore nella creazione della richiesta", RelayFailure::buildRequest};
constexpr ErrorAnswer kExchangeFailed{502, "Errore nella comunicazione con Rollbar", RelayFailure::protocol};

// Counts an item's exchange from the moment it is sent until its answer has been relayed
// (or the exchange failed).
class InFlight {
 public:
  explicit InFlight(ThreadCounters* c) : c_(c) {
    if (c_) c_->exchangesInFlight.add(1);
  }
  ~InFlight() {
    if (c_) c_->exchangesInFlight.add(-1);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  ThreadCounters* c_;
};

// Plain text that no browser may reinterpret, the message and one line feed. The
// server frames it with Content-Length since the whole body is in hand.
boost::asio::awaitable<void> writeError(ResponseWriter& w, const ErrorAnswer& e, RelayFailure counted) {
  if (ThreadCounters* c = threadCounters()) c->countFailure(counted);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(e.status);
  std::string text;
  text.reserve(e.message.size() + 1);
  text.append(e.message);
  text.push_back('\n');
  co_await w.write(text);  // a client that has gone is nobody's concern now
}

boost::asio::awaitable<void> writeError(ResponseWriter& w, const ErrorAnswer& e) {
  co_await writeError(w, e, e.counted);
}

}  // namespace

ClientOptions& relayClientOptions() {
  static ClientOptions options;
  return options;
}

// GCC 12 takes Asio's coroutine frame allocation and its matching class operator delete for
// a mismatched pair once it inlines both here (as in Connection::serveOne); the pair matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> proxyHandler(ResponseWriter& w, Request& r) {
  // 1. The body, whole. A failure here leaves the incoming body to the server.
  std::string body;
  if (auto ec = co_await readWholeBody(r, body, kMaxItemBody)) {
    co_await writeError(w, ec == boost::system::errc::message_size ? kBodyTooLarge : kReadFailed);
    co_return;
  }
  ThreadCounters* counters = threadCounters();
  if (counters) counters->bytesIn.add(body.size());

  // 2. From here on the server closes the incoming body when we return, which is always
  // after the endpoint's body has been closed below.

  // 3. The token goes into the payload.
  std::string token = getAccessToken(r);
  auto modifiedBody = rewritePayload(body, token);
  if (!modifiedBody) {
    co_await writeError(w, modifiedBody.error() == PayloadError::decoding ? kDecodeFailed : kEncodeFailed);
    co_return;
  }
  body = std::string();  // the rewritten copy is all that is needed from here on

  // 4. The upstream request. The incoming path and query play no part: every item goes
  // to the one endpoint address.
  if (!isParsableUrl(rollbar_endpoint)) {
    co_await writeError(w, kBuildFailed);
    co_return;
  }
  OutboundRequest req;
  req.method = r.method;
  req.url = rollbar_endpoint;
  req.body = std::make_shared<const std::string>(std::move(*modifiedBody));

  // 5. The authority the client addressed, not its network address.
  std::string line = "received from ";
  line += r.host;
  logLine(line);

  // 6. Every incoming field, every value in order.
  for (const auto& [name, values] : r.header) {
    for (const auto& value : values) req.header.add(name, value);
  }

  // 7. Our credential replaces whatever the client sent. The service's SDKs also send a
  // placeholder token in X-Rollbar-Access-Token, which would compete with ours: when the
  // client sent that field, it carries our key too.
  req.header.set("Authorization", "Bearer " + rollbar_key);
  if (req.header.has("X-Rollbar-Access-Token")) req.header.set("X-Rollbar-Access-Token", rollbar_key);

  // 8. The exchange. Not tied to the incoming connection: a client that goes away does
  // not stop it.
  HttpClient client(relayClientOptions());
  InFlight inFlight(counters);
  const auto sentAt = counters ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  auto resp = co_await client.send(std::move(req));
  if (!resp) {
    // A send that fails at once (an endpoint that is no http or https URL) answers in the
    // same turn of the event loop that logged the line: the line goes out first.
    flushLogBatch();
    co_await writeError(w, kExchangeFailed, exchangeFailureCause(resp.error()));
    co_return;
  }
  if (counters) {
    counters->countItem(resp->status);
    counters->countLatency(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sentAt)
            .count()));
  }

  // 9.-12. The endpoint's answer as it is: its fields, its status, its body as it
  // arrives. An error on either side ends the copy; the answer then stays short.
  for (const auto& [name, values] : resp->header) {
    for (const auto& value : values) w.header().add(name, value);
  }
  w.writeHeader(resp->status);
  for (;;) {
    auto piece = co_await resp->body->read();
    if (!piece || piece->empty()) break;
    if (co_await w.write(*piece)) break;
    if (counters) counters->bytesOut.add(piece->size());
  }
  resp->body->close();
}

#pragma GCC diagnostic pop

}  // namespace orvane
