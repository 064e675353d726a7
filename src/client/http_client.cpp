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
#include "client/native_transport.h"
#include "client/redirect_policy.h"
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
  void close() override {}
};

class StreamedBody final : public AnswerBody {
 public:
  StreamedBody(std::shared_ptr<HopExchange> x, bool gunzip) : x_(std::move(x)) {
    if (gunzip) decoder_.emplace();
  }
  ~StreamedBody() override { close(); }

  asio::awaitable<result<std::string>> read() override {
    if (failure_) co_return failure_;
    if (ended_) co_return std::string{};
    if (!x_) co_return make_error_code(ClientError::closed);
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

asio::awaitable<result<OutboundResponse>> HttpClient::send(OutboundRequest req) {
  NativeTransport& transport = NativeTransport::forThisThread();
  const auto start = Clock::now();
  auto deadline = Clock::time_point::max();
  error_code deadlineError;
  if (options_.headerTimeout.count() > 0) {
    deadline = start + options_.headerTimeout;
    deadlineError = ClientError::headerTimeout;
  }
  const auto timeoutAt = options_.timeout.count() > 0 ? start + options_.timeout : Clock::time_point::max();
  if (timeoutAt <= deadline) {
    deadline = timeoutAt;
    if (timeoutAt != Clock::time_point::max()) deadlineError = ClientError::timeout;
  }

  auto parsed = parseUrl(req.url);
  if (!parsed || !isHttpUrl(*parsed)) co_return make_error_code(ClientError::badUrl);
  const std::string endpointHost = comparableHost(*parsed);
  const bool refusedOnH2 = refusedOnHttp2(req.header);

  Url current = *parsed;
  std::string method = req.method;
  std::shared_ptr<const std::string> body = req.body;
  bool sensitiveAllowed = true;
  std::optional<std::string> referer;

  for (int hop = 1;; ++hop) {
    auto proxy = transport.proxySelector().proxyFor(current);
    if (!proxy) co_return proxy.error();
    UpstreamFields fields = upstreamFields(req.header, {method, sensitiveAllowed, referer});

    HopRequest hopRequest;
    hopRequest.https = current.scheme == "https";
    hopRequest.host = comparableHost(current);
    hopRequest.port = urlPort(current);
    hopRequest.hostField = hostField(current);
    hopRequest.target = originForm(requestUrl(current));
    hopRequest.method = method;
    hopRequest.fields = std::move(fields.fields);
    hopRequest.defaultUserAgent = fields.defaultUserAgent;
    hopRequest.body = body;
    hopRequest.proxy = std::move(*proxy);
    hopRequest.readBody = options_.readBody;
    hopRequest.refusedOnHttp2 = refusedOnH2;
    hopRequest.deadline = deadline;
    hopRequest.deadlineError = deadlineError;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return deadlineError;
    ExchangeGuard x(transport.start(std::move(hopRequest)));
    auto head = co_await x->head();
    if (!head) co_return head.error();

    if (head->redirect) {
      if (hop == kMaxRequestsPerChain) co_return make_error_code(ClientError::tooManyRedirects);
      auto location = parseUrl(head->fields.first("Location"));
      if (!location) co_return make_error_code(ClientError::badLocation);
      Url next = resolveReference(current, *location);
      if (!isHttpUrl(next)) co_return make_error_code(ClientError::badUrl);
      const std::string nextHost = comparableHost(next);
      if (!mayFollowRedirect(head->status, body && !body->empty(), nextHost, endpointHost))
        co_return make_error_code(ClientError::crossHostBody);
      RedirectMethod rm = redirectMethod(head->status, method);
      method = std::move(rm.method);
      if (!rm.keepBody) body.reset();
      // Credentials stay with the endpoint's host and the names below it; once the
      // chain leaves them, they are not sent again.
      if (!isSameOrSubdomain(nextHost, endpointHost)) sensitiveAllowed = false;
      referer = redirectReferer(current, next);
      current = std::move(next);
      continue;
    }

    FinalFields final = finalFields(std::move(head->fields), fields.gzipRequested);
    OutboundResponse resp;
    resp.status = head->status;
    resp.header = std::move(final.fields);
    if (options_.readBody) {
      resp.body = std::make_unique<StreamedBody>(x.release(), final.decodeGzip);
    } else {
      resp.body = std::make_unique<EmptyBody>();
    }
    co_return resp;
  }
}

}  // namespace orvane
