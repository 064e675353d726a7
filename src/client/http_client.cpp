// The exchange as a whole: the redirect chain, the header policy of each hop, the proxy
// choice, the deadlines, and the answer body as the caller reads it (gzip decoded where
// we asked for it).
#include "client/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "client/answer_head.h"
#include "client/client_error.h"
#include "client/gzip_decoder.h"
#include "client/redirect_policy.h"
#include "client/transport.h"
#include "client/upstream_fields.h"
#include "client/url.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;
using Clock = std::chrono::steady_clock;

namespace {

// Closes an exchange that is dropped before it is handed on (the caller went away, a
// redirect was followed, an error ended the chain).
class ExchangeGuard {
 public:
  explicit ExchangeGuard(std::shared_ptr<HopExchange> x) : x_(std::move(x)) {}
  ~ExchangeGuard() {
    if (x_) x_->close();
  }
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  HopExchange& operator*() const { return *x_; }
  HopExchange* operator->() const { return x_.get(); }
  std::shared_ptr<HopExchange> release() { return std::move(x_); }

 private:
  std::shared_ptr<HopExchange> x_;
};

class EmptyBody final : public AnswerBody {
 public:
  asio::awaitable<result<std::string>> read() override { co_return std::string{}; }
  std::optional<result<std::string>> readNow() override { return std::string{}; }
  bool ended() const override { return true; }
  void close() override {}
};

class StreamedBody final : public AnswerBody {
 public:
  StreamedBody(std::shared_ptr<HopExchange> x, bool gunzip) : x_(std::move(x)) {
    if (gunzip) decoder_.emplace();
  }
  ~StreamedBody() override { close(); }

  asio::awaitable<result<std::string>> read() override {
    if (auto now = readNow()) co_return std::move(*now);
    for (;;) {
      if (decoder_) {
        std::string out;
        switch (decoder_->next(out)) {
          case GzipDecoder::Status::output: co_return out;
          case GzipDecoder::Status::error: co_return fail(ClientError::badBody);
          case GzipDecoder::Status::needInput: break;
        }
      }
      auto piece = co_await x_->piece();
      if (!piece) co_return fail(piece.error());
      if (piece->empty()) {
        if (decoder_ && !decoder_->complete()) co_return fail(ClientError::badBody);
        ended_ = true;
        co_return std::string{};
      }
      if (!decoder_) co_return std::move(*piece);
      decoder_->feed(*piece);
    }
  }

  // Without gzip decoding, a piece that is here already; the decoder's pieces go through read().
  std::optional<result<std::string>> readNow() override {
    if (failure_) return failure_;
    if (ended_) return std::string{};
    if (!x_) return make_error_code(ClientError::closed);
    if (decoder_) return std::nullopt;
    auto piece = x_->pieceNow();
    if (!piece) return std::nullopt;
    if (!*piece) return fail(piece->error());
    if (piece->value().empty()) ended_ = true;
    return piece;
  }

  bool ended() const override { return ended_ || (!decoder_ && !failure_ && x_ && x_->drained()); }

  void close() override {
    if (x_) x_->close();
    x_.reset();
  }

 private:
  error_code fail(error_code ec) {
    failure_ = ec;
    close();
    return ec;
  }

  std::shared_ptr<HopExchange> x_;
  std::optional<GzipDecoder> decoder_;
  error_code failure_;
  bool ended_ = false;
};

bool isHttpUrl(const Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.hasAuthority && !url.host.empty();
}

// The request target in origin form: what requestUrl() writes after the authority.
std::string originForm(const std::string& absolute) {
  auto scheme = absolute.find("://");
  auto start = absolute.find_first_of("/?", scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  std::string target = absolute.substr(start);
  if (target.front() == '?') target.insert(0, "/");
  return target;
}

// The Host field: the host as written, with the port unless it is the scheme's own.
std::string hostField(const Url& url) {
  std::string host = url.host;
  const unsigned port = urlPort(url);
  if (!url.port.empty() && port != (url.scheme == "https" ? 443u : 80u)) host += ":" + std::to_string(port);
  return host;
}

}  // namespace

bool isParsableUrl(std::string_view url) {
  return parseUrl(url).has_value();
}

namespace {

// What the hops need of a URL: made once per thread for the last URL a chain began with,
// since a relay sends every item to the same endpoint.
struct HopTarget {
  Url url;
  std::string host;  // comparableHost
  unsigned port = 0;
  std::string hostField;  // the Host field
  std::string target;     // origin form
};

HopTarget hopTarget(Url url) {
  HopTarget t;
  t.host = comparableHost(url);
  t.port = urlPort(url);
  t.hostField = hostField(url);
  t.target = originForm(requestUrl(url));
  t.url = std::move(url);
  return t;
}

// Shared rather than copied into every chain: a chain holds it across its waits, while
// another URL may take the thread's place.
std::shared_ptr<const HopTarget> firstHopTarget(const std::string& text) {
  thread_local std::string lastText;
  thread_local std::shared_ptr<const HopTarget> last;
  if (last && lastText == text) return last;
  auto parsed = parseUrl(text);
  if (!parsed || !isHttpUrl(*parsed)) return nullptr;
  last = std::make_shared<const HopTarget>(hopTarget(std::move(*parsed)));
  lastText = text;
  return last;
}

// What the redirect chain carries from one hop to the next. The work between the hops is
// done in plain functions, so that their locals stay on the stack: the coroutine's frame,
// allocated for every item, then stays small enough for the event loop to recycle it.
struct Chain {
  std::shared_ptr<const HopTarget> current;  // where the next hop goes
  std::string endpointHost;
  std::string method;
  std::shared_ptr<const std::string> body;
  std::optional<std::string> referer;
  bool sensitiveAllowed = true;
  bool refusedOnH2 = false;
  bool gzipRequested = false;  // by the hop in flight
  Clock::time_point deadline = Clock::time_point::max();
  error_code deadlineError;
};

error_code startChain(const OutboundRequest& req, const ClientOptions& options, Chain& chain) {
  const auto start = Clock::now();
  if (options.headerTimeout.count() > 0) {
    chain.deadline = start + options.headerTimeout;
    chain.deadlineError = ClientError::headerTimeout;
  }
  const auto timeoutAt = options.timeout.count() > 0 ? start + options.timeout : Clock::time_point::max();
  if (timeoutAt <= chain.deadline) {
    chain.deadline = timeoutAt;
    if (timeoutAt != Clock::time_point::max()) chain.deadlineError = ClientError::timeout;
  }
  std::shared_ptr<const HopTarget> first = firstHopTarget(req.url);
  if (first == nullptr) return make_error_code(ClientError::badUrl);
  chain.endpointHost = first->host;
  chain.current = std::move(first);
  chain.refusedOnH2 = refusedOnHttp2(req.header);
  chain.method = req.method;
  chain.body = req.body;
  return {};
}

// The next hop's exchange, started.
result<std::shared_ptr<HopExchange>> startHop(Transport& transport, const OutboundRequest& req, bool readBody,
                                              Chain& chain) {
  const HopTarget& current = *chain.current;
  auto proxy = transport.proxySelector().proxyFor(current.url);
  if (!proxy) return proxy.error();
  UpstreamFields fields = upstreamFields(req.header, {chain.method, chain.sensitiveAllowed, chain.referer});
  chain.gzipRequested = fields.gzipRequested;

  HopRequest hopRequest;
  hopRequest.https = current.url.scheme == "https";
  hopRequest.host = current.host;
  hopRequest.port = current.port;
  hopRequest.hostField = current.hostField;
  hopRequest.target = current.target;
  hopRequest.method = chain.method;
  hopRequest.fields = std::move(fields.fields);
  hopRequest.defaultUserAgent = fields.defaultUserAgent;
  hopRequest.body = chain.body;
  hopRequest.proxy = std::move(*proxy);
  hopRequest.readBody = readBody;
  hopRequest.refusedOnHttp2 = chain.refusedOnH2;
  hopRequest.deadline = chain.deadline;
  hopRequest.deadlineError = chain.deadlineError;
  // A deadline already passed fails the exchange as it begins.
  return transport.start(std::move(hopRequest));
}

// Sets the chain on to a redirect's target, or says why it may not go there.
error_code followRedirect(const HopHead& head, int hop, Chain& chain) {
  if (hop == kMaxRequestsPerChain) return make_error_code(ClientError::tooManyRedirects);
  auto location = parseUrl(head.fields.first("Location"));
  if (!location) return make_error_code(ClientError::badLocation);
  Url next = resolveReference(chain.current->url, *location);
  if (!isHttpUrl(next)) return make_error_code(ClientError::badUrl);
  const std::string nextHost = comparableHost(next);
  if (!mayFollowRedirect(head.status, chain.body && !chain.body->empty(), nextHost, chain.endpointHost))
    return make_error_code(ClientError::crossHostBody);
  RedirectMethod rm = redirectMethod(head.status, chain.method);
  chain.method = std::move(rm.method);
  if (!rm.keepBody) chain.body.reset();
  // Credentials stay with the endpoint's host and the names below it; once the chain
  // leaves them, they are not sent again.
  if (!isSameOrSubdomain(nextHost, chain.endpointHost)) chain.sensitiveAllowed = false;
  chain.referer = redirectReferer(chain.current->url, next);
  chain.current = std::make_shared<const HopTarget>(hopTarget(std::move(next)));
  return {};
}

OutboundResponse finalResponse(HopHead&& head, std::shared_ptr<HopExchange> x, bool gzipRequested,
                               bool readBody) {
  FinalFields final = finalFields(std::move(head.fields), gzipRequested);
  OutboundResponse resp;
  resp.status = head.status;
  resp.header = std::move(final.fields);
  if (readBody) {
    resp.body = std::make_unique<StreamedBody>(std::move(x), final.decodeGzip);
  } else {
    resp.body = std::make_unique<EmptyBody>();
  }
  return resp;
}

}  // namespace

asio::awaitable<error_code> HttpClient::probe(std::string_view url) {
  Transport& transport = Transport::forThisThread();
  std::shared_ptr<const HopTarget> target = firstHopTarget(std::string(url));
  if (target == nullptr) co_return make_error_code(ClientError::badUrl);
  auto proxy = transport.proxySelector().proxyFor(target->url);
  if (!proxy) co_return proxy.error();
  HopRequest hop;
  hop.https = target->url.scheme == "https";
  hop.host = target->host;
  hop.port = target->port;
  hop.proxy = std::move(*proxy);
  co_return co_await transport.probe(std::move(hop));
}

asio::awaitable<result<OutboundResponse>> HttpClient::send(OutboundRequest req, SendReport* report) {
  Transport& transport = Transport::forThisThread();
  Chain chain;
  if (error_code ec = startChain(req, options_, chain)) co_return ec;
  for (int hop = 1;; ++hop) {
    auto started = startHop(transport, req, options_.readBody, chain);
    if (!started) co_return started.error();
    ExchangeGuard x(std::move(*started));
    auto head = co_await x->head();
    if (report != nullptr && (head || x->requestMayHaveLeft())) report->requestMayHaveLeft = true;
    if (!head) co_return head.error();
    if (head->redirect) {
      if (error_code ec = followRedirect(*head, hop, chain)) co_return ec;
      continue;
    }
    co_return finalResponse(std::move(*head), x.release(), chain.gzipRequested, options_.readBody);
  }
}

}  // namespace orvane
