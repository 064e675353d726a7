#include "relay/proxy_handler.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http_client.h"
#include "config.h"
#include "http/body_memory.h"
#include "http/cors.h"
#include "json/string_writer.h"
#include "log/logger.h"
#include "metrics/counters.h"
#include "relay/failure_cause.h"
#include "relay/payload.h"
#include "relay/spool_admission.h"
#include "relay/spool_sender.h"
#include "spool/record.h"
#include "spool/retry_policy.h"
#include "spool/spool.h"

namespace orvane {
namespace {

// The relay's own answers for a failure before the endpoint has answered. The cause is
// never shown or logged: every cause of one kind gets the same text.
struct ErrorAnswer {
  int status;
  std::string_view message;
  RelayFailure counted;  // the exchange's own cause takes its place for a 502
  // The body was refused part-way: the connection closes after the answer rather than
  // wait for the rest, which a client may hold back until it has the answer.
  bool refusesBody = false;
};

constexpr ErrorAnswer kReadFailed{500, "Errore nella lettura del body", RelayFailure::readBody};
constexpr ErrorAnswer kBodyTooLarge{413, "Errore: body della richiesta troppo grande",
                                    RelayFailure::bodyTooLarge, true};
constexpr ErrorAnswer kDecodeFailed{400, "Errore nella deserializzazione del JSON", RelayFailure::decode};
constexpr ErrorAnswer kEncodeFailed{500, "Errore nella serializzazione del JSON modificato",
                                    RelayFailure::encode};
constexpr ErrorAnswer kBuildFailed{500, "Errore nella creazione della richiesta", RelayFailure::buildRequest};
constexpr ErrorAnswer kExchangeFailed{502, "Errore nella comunicazione con Rollbar", RelayFailure::protocol};
constexpr ErrorAnswer kOverloaded{503, "Errore: relay sovraccarico, riprovare più tardi",
                                  RelayFailure::overloaded, true};
constexpr ErrorAnswer kCorsRefused{403, "Errore: richiesta CORS non consentita", RelayFailure::corsRefused};

// The answer fields a page may read: the SDK reads the replay fields when its endpoint
// ends in /api/1/item/, and the rate-limit fields tell it how long to hold back.
constexpr std::string_view kExposedFields =
    "Rollbar-Replay-Enabled, Rollbar-Replay-RateLimit-Remaining, Rollbar-Replay-RateLimit-Reset, "
    "X-Rate-Limit-Limit, X-Rate-Limit-Remaining, X-Rate-Limit-Reset, X-Rate-Limit-Remaining-Seconds";

bool isCorsField(std::string_view name) {
  constexpr std::string_view prefix = "Access-Control-";  // names in the map are canonical
  return name.size() > prefix.size() && name.starts_with(prefix);
}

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
  // The overload passes as bodies are relayed: the client may send the item again soon.
  if (e.status == 503) w.header().set("Retry-After", "1");
  if (e.refusesBody) w.header().set("Connection", "close");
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

// Cross-origin requests, when browser origins are configured: the fields that let a page
// read the answer go on it now; the verdict says what happens to the request.
CorsVerdict::Kind applyCors(ResponseWriter& w, const Request& r) {
  CorsVerdict cors = judgeCors(corsOrigins, r.method, r.header, kExposedFields);
  for (auto& [name, value] : cors.fields) w.header().add(name, std::move(value));
  return cors.kind;
}

// Whether the endpoint's address parses, asked again only when it has changed: it is set
// once at start-up, and every item would otherwise parse it anew.
bool endpointParsable() {
  thread_local std::string checked;
  thread_local bool parsable = false;
  if (checked.empty() || checked != rollbar_endpoint) {
    parsable = isParsableUrl(rollbar_endpoint);
    checked = rollbar_endpoint;
  }
  return parsable;
}

// The process's spool, when ORVANE_SPOOL_DIR turned it on.
Spool* gSpool = nullptr;

// What an item needs to go to the spool after its exchange: the body as the client sent it
// and the fields it would have carried, without our credentials. Made only with a spool.
struct SpoolCandidate {
  std::string body;
  BodyLease lease;  // the kept body counts in the budget like the one being relayed
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Our answer for an item the spool holds: what the service's SDKs read as success, with the
// uuid the service would have given back.
boost::asio::awaitable<void> writeSpooled(ResponseWriter& w, const std::optional<std::string>& uuid) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Orvane-Spooled", "1");
  w.writeHeader(200);
  std::string text = R"({"err":0,"result":{"id":null,"uuid":)";
  if (uuid) {
    appendJsonString(text, *uuid);
  } else {
    text += "null";
  }
  text += "}}";
  co_await w.write(text);
}

// Hands the item to the spool and waits until it is durable (or not taken). While it waits,
// the record is the item's only copy; one the spool did not take comes back into `c`.
boost::asio::awaitable<SpoolAdd> spoolItem(SpoolCandidate& c, const std::optional<std::string>& uuid) {
  SpooledItem item;
  item.spooledAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  item.hasUuid = uuid.has_value();
  item.method = c.method;
  item.fields = std::move(c.fields);
  item.body = std::move(c.body);
  std::string record = encodeRecord(item);
  item = SpooledItem();
  c.lease.resize(record.capacity());
  auto [added, back] = co_await gSpool->add(std::move(record), boost::asio::use_awaitable);
  if (added != SpoolAdd::spooled && decodeRecord(back, item)) {
    c.body = std::move(item.body);
    c.fields = std::move(item.fields);
  }
  c.lease.resize(c.body.capacity());
  co_return added;
}

// Steps 3 to 7, which need no waiting: the relayed request, or the answer the client gets
// instead. Kept out of the handler's coroutine so that their locals do not enlarge its
// frame, which every item allocates.
const ErrorAnswer* buildOutbound(Request& r, std::string& body, BodyLease& lease, bool fromBrowser,
                                 OutboundRequest& req, SpoolCandidate* candidate) {
  // 3. The token goes into the payload.
  std::string token = getAccessToken(r);
  auto modifiedBody = rewritePayload(body, token);
  if (!modifiedBody) return modifiedBody.error() == PayloadError::decoding ? &kDecodeFailed : &kEncodeFailed;
  if (candidate != nullptr) {
    // The spool keeps the item as the client sent it, never with our key in it.
    candidate->lease.resize(body.capacity());
    candidate->body = std::move(body);
  }
  body = std::string();  // the rewritten copy is all that is needed from here on

  // 4. The upstream request. The incoming path and query play no part: every item goes
  // to the one endpoint address.
  if (!endpointParsable()) return &kBuildFailed;
  req.method = r.method;
  req.url = rollbar_endpoint;
  req.body = lease.hold(std::move(*modifiedBody));

  // 5. The authority the client addressed, not its network address.
  std::string line = "received from ";
  line += r.host;
  logLine(line);

  // 6. Every incoming field, every value in order. Nothing reads them here after this.
  req.header.append(std::move(r.header));
  // A browser attaches the site's cookies to a page's requests; the service never needs them.
  if (fromBrowser) {
    req.header.erase("Cookie");
    req.header.erase("Cookie2");
  }

  // 7. Our credential replaces whatever the client sent. The service's SDKs also send a
  // placeholder token in X-Rollbar-Access-Token, which would compete with ours: when the
  // client sent that field, it carries our key too.
  if (candidate != nullptr) {
    candidate->method = req.method;
    candidate->fields = spooledFields(req.header);
  }
  addCredentials(req.header);
  return nullptr;
}

}  // namespace

void useSpool(Spool* spool) {
  gSpool = spool;
}

ClientOptions& relayClientOptions() {
  static ClientOptions options;
  return options;
}

// GCC 12 takes Asio's coroutine frame allocation and its matching class operator delete for
// a mismatched pair once it inlines both here (as in Connection::serveOne); the pair matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> proxyHandler(ResponseWriter& w, Request& r) {
  // A preflight is answered here, a disallowed origin is refused before anything is read,
  // and every answer to an allowed origin carries the fields that let the page read it.
  const CorsVerdict::Kind cors = applyCors(w, r);
  switch (cors) {
    case CorsVerdict::Kind::preflight: w.writeHeader(204); co_return;
    case CorsVerdict::Kind::refused: co_await writeError(w, kCorsRefused); co_return;
    case CorsVerdict::Kind::allowed:
    case CorsVerdict::Kind::plain: break;
  }
  const bool fromBrowser = cors == CorsVerdict::Kind::allowed;

  // 1. The body, whole, its memory counted in the process's budget until the exchange
  // drops the payload. A failure here leaves the incoming body to the server.
  std::string body;
  BodyLease lease;
  boost::system::error_code ec;
  if (auto now = readWholeBodyNow(r, body, kMaxItemBody, lease)) {
    ec = *now;
  } else {
    ec = co_await readWholeBody(r, body, kMaxItemBody, lease);
  }
  if (ec) {
    const ErrorAnswer& e = ec == boost::system::errc::message_size        ? kBodyTooLarge
                           : ec == boost::system::errc::not_enough_memory ? kOverloaded
                                                                          : kReadFailed;
    co_await writeError(w, e);
    co_return;
  }
  ThreadCounters* counters = threadCounters();
  if (counters) counters->bytesIn.add(body.size());

  // 2. From here on the server closes the incoming body when we return, which is always
  // after the endpoint's body has been closed below.

  // 3.-7. The relayed request.
  OutboundRequest req;
  std::unique_ptr<SpoolCandidate> candidate;
  if (gSpool != nullptr) candidate = std::make_unique<SpoolCandidate>();
  if (const ErrorAnswer* e = buildOutbound(r, body, lease, fromBrowser, req, candidate.get())) {
    co_await writeError(w, *e);
    co_return;
  }

  // While the spool holds items the endpoint did not take, or the service's rate-limit
  // window is open, a new item goes behind them without a try of its own: a failing
  // endpoint is probed by the spool's sender alone. A spool that cannot take it gives the
  // item its own try after all.
  bool spoolTried = false;
  if (candidate && gSpool->queueBehind()) {
    spoolTried = true;
    const std::optional<std::string> uuid = itemUuid(candidate->body);
    req.body.reset();  // the record stands for the item while it waits
    if (co_await spoolItem(*candidate, uuid) == SpoolAdd::spooled) {
      co_await writeSpooled(w, uuid);
      co_return;
    }
    // Not taken: the item gets its own try, rewritten again from what came back.
    auto again = rewritePayload(candidate->body, getAccessToken(r));
    if (!again) {
      co_await writeError(w, kEncodeFailed);
      co_return;
    }
    req.body = lease.hold(std::move(*again));
  }

  // 8. The exchange. Not tied to the incoming connection: a client that goes away does
  // not stop it.
  HttpClient client(relayClientOptions());
  InFlight inFlight(counters);
  const auto sentAt = counters ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  SendReport sent;
  auto resp = co_await client.send(std::move(req), &sent);
  // An item the service did not take goes to the spool, and its client gets our success.
  if (candidate && !spoolTried) {
    const Taken taken =
        resp ? takenByStatus(resp->status) : takenByFailure(resp.error(), sent.requestMayHaveLeft);
    std::optional<std::string> uuid;
    if (taken != Taken::answered) uuid = itemUuid(candidate->body);
    if (spools(taken, uuid.has_value())) {
      if (resp && resp->status == 429) {
        gSpool->openWindow(rateLimitWindow(resp->header.first("X-Rate-Limit-Remaining-Seconds"),
                                           resp->header.first("Retry-After"), std::time(nullptr),
                                           kBackoffFirst));
      }
      gSpool->noteFailing();
      if (co_await spoolItem(*candidate, uuid) == SpoolAdd::spooled) {
        if (resp) resp->body->close();
        flushLogBatch();
        co_await writeSpooled(w, uuid);
        co_return;
      }
    }
  }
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
  // For a page, our cross-origin fields stand in for any the endpoint sent: two
  // Access-Control-Allow-Origin values would make the browser refuse the answer.
  if (fromBrowser) resp->header.eraseIf(isCorsField);
  w.header().append(std::move(resp->header));
  w.writeHeader(resp->status);
  for (;;) {
    boost::system::result<std::string> piece;
    if (auto now = resp->body->readNow()) {
      piece = std::move(*now);
    } else {
      piece = co_await resp->body->read();
    }
    if (!piece || piece->empty()) break;
    boost::system::error_code written;
    if (!w.writeNow(*piece, written)) written = co_await w.write(*piece);
    if (written) break;
    if (counters) counters->bytesOut.add(piece->size());
    if (resp->body->ended()) break;  // no wait for the empty piece that says so
  }
  resp->body->close();
}

#pragma GCC diagnostic pop

}  // namespace orvane
