#include "client/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "client/client_error.h"
#include "client/redirect_policy.h"
#include "client/upstream_fields.h"
#include "http/server_thread.h"
#include "log/logger.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The most bytes of a followed redirect's body that are read (to keep the connection);
// beyond that the transfer is cut.
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr std::size_t kChannelCapacity = 8;
// The most idle connections kept in the pool.
constexpr std::size_t kIdleConnections = 100;
// The most easy handles kept for reuse. Like connections, handles are needed again by
// callers that are between two exchanges, and with hundreds of clients hundreds of them are.
constexpr std::size_t kSpareEasyHandles = 1024;
// How long a connection may stay idle (CURLOPT_MAXAGE_CONN).
constexpr std::chrono::seconds kIdleLifetime{90};
// curl's CURLMOPT_MAX_CONCURRENT_STREAMS default, and the usual server limit.
constexpr std::size_t kStreamsPerConnection = 100;

class CurlErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int ev) const override { return curl_easy_strerror(static_cast<CURLcode>(ev)); }
};

error_code curlError(CURLcode code) {
  return {static_cast<int>(code), curlErrorCategory()};
}

const char* envOrNull(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What every transport of the process shares, read from the environment once.
struct Environment {
  Environment() : proxy(ProxyEnv::read([](const char* name) { return std::getenv(name); })) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (const char* file = envOrNull("SSL_CERT_FILE")) caFile = file;
    if (const char* dir = envOrNull("SSL_CERT_DIR")) caPath = dir;
  }
  ProxySelector proxy;
  std::string caFile;
  std::string caPath;
};

const Environment& environment() {
  // Never destroyed: transports may run until the process ends.
  static const Environment* env = new Environment();
  return *env;
}

}  // namespace

const boost::system::error_category& curlErrorCategory() {
  static const CurlErrorCategory category;
  return category;
}

// ---------------------------------------------------------------------------------------
// The C callbacks. None lets an exception unwind into curl: each returns curl's error
// value for that callback instead.

struct Transport::SocketState {
  SocketState(asio::io_context::executor_type ex, curl_socket_t fd) : sd(ex, fd), fd(fd) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int what = 0;  // CURL_POLL_IN / OUT / INOUT, as curl last asked
  bool readArmed = false;
  bool writeArmed = false;
  bool gone = false;  // curl is done with the descriptor (CURL_POLL_REMOVE, or closed)
  // A connection's socket, opened through openSocket: it stays registered with the event
  // loop between exchanges, until curl closes it through closeSocket.
  bool connection = false;
};

struct Transport::Callbacks {
  static int socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) noexcept {
    try {
      static_cast<Transport*>(userp)->onSocket(s, what, static_cast<SocketState*>(socketp));
      return 0;
    } catch (...) {
      return -1;
    }
  }
  static curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* address) noexcept {
    try {
      return static_cast<Transport*>(clientp)->onOpen(*address);
    } catch (...) {
      return CURL_SOCKET_BAD;
    }
  }
  static int closeSocket(void* clientp, curl_socket_t s) noexcept {
    return static_cast<Transport*>(clientp)->onClose(s) ? 0 : 1;
  }
  static int timer(CURLM*, long ms, void* userp) noexcept {
    try {
      static_cast<Transport*>(userp)->onTimer(ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }
};

struct Exchange::Callbacks {
  static std::size_t header(char* data, std::size_t size, std::size_t n, void* userp) noexcept {
    auto& x = *static_cast<Exchange*>(userp);
    std::size_t length = size * n;
    try {
      if (x.headDone_) return length;  // trailer fields: not part of the answer's fields
      switch (x.reader_.line(std::string_view(data, length))) {
        case AnswerHeadReader::Step::more:
        case AnswerHeadReader::Step::interimEnd: return length;
        case AnswerHeadReader::Step::tooManyInterim: x.abortReason_ = ClientError::tooManyInterim; return 0;
        case AnswerHeadReader::Step::malformed: x.abortReason_ = ClientError::malformedAnswer; return 0;
        case AnswerHeadReader::Step::finalEnd: break;
      }
      x.headDone_ = true;
      x.head_.status = x.reader_.status();
      x.head_.fields = x.reader_.fields();
      if (isFollowedRedirect(x.head_.status) && !x.head_.fields.first("Location").empty()) {
        // The caller follows it: read the body away so the connection can serve the next hop.
        x.head_.redirect = true;
        x.draining_ = true;
        return length;
      }
      if (x.head_.status == 417 && x.awaitsContinue()) {
        // curl 7.88 drops the body of a 417 that ends the wait for 100 (it means to send
        // the request again); the answer is relayed as it is, with the empty body it has.
        x.head_.fields.erase("Content-Length");
        x.stoppedAtHead_ = true;
        return 0;
      }
      if (!x.hopRequest_.readBody) {
        x.stoppedAtHead_ = true;
        return 0;  // ends the transfer here; finish() delivers the head
      }
      x.headSent_ = true;
      x.watchingDeadline_ = false;                       // the sweep passes it over from now on
      x.channel_.try_send(error_code{}, std::string{});  // the channel is empty: this fits
      return length;
    } catch (...) {
      return 0;
    }
  }

  static std::size_t write(char* data, std::size_t size, std::size_t n, void* userp) noexcept {
    auto& x = *static_cast<Exchange*>(userp);
    std::size_t length = size * n;
    try {
      if (x.draining_) {
        x.drained_ += length;
        return x.drained_ > kDrainLimit ? 0 : length;
      }
      if (!x.headSent_) return 0;  // body bytes without a final head
      if (length == 0) return 0;
      if (x.channel_.try_send(error_code{}, std::string(data, length))) return length;
      // Full. The hint is raised before the second try, so a reader that empties the
      // channel after that try is sure to see it and ask for a resume.
      x.pauseHint_.store(true);
      if (x.channel_.try_send(error_code{}, std::string(data, length))) return length;
      x.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes over again after the resume
    } catch (...) {
      return 0;
    }
  }

  static int prereq(void* userp, char*, char*, int, int) noexcept {
    auto& x = *static_cast<Exchange*>(userp);
    try {
      if (x.headDone_) {
        // curl 7.88 sends the request again after a 417 to a request with
        // "Expect: 100-continue", and loops when the field is the client's own. The 417
        // is the final answer.
        x.stoppedAtHead_ = true;
        return CURL_PREREQFUNC_ABORT;
      }
      bool h2 = x.isHttp2();
      x.transport_.connected(x, h2);
      if (h2 && x.hopRequest_.refusedOnHttp2) {
        x.abortReason_ = ClientError::h2ConnectionField;
        return CURL_PREREQFUNC_ABORT;
      }
      if (x.hopRequest_.defaultUserAgent) {
        std::string agent = std::string(kDefaultUserAgentToken) + (h2 ? "2.0" : "1.1");
        curl_easy_setopt(x.easy_, CURLOPT_USERAGENT, agent.c_str());
      }
      return CURL_PREREQFUNC_OK;
    } catch (...) {
      return CURL_PREREQFUNC_ABORT;
    }
  }
};

// ---------------------------------------------------------------------------------------
// Exchange

Exchange::Exchange(Transport& transport, HopRequest hopRequest)
    : transport_(transport),
      hopRequest_(std::move(hopRequest)),
      channel_(transport.executor_, kChannelCapacity) {}

Exchange::~Exchange() {
  if (headerList_ != nullptr) curl_slist_free_all(headerList_);
}

asio::awaitable<boost::system::result<HopHead>> Exchange::head() {
  auto [ec, unused] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)unused;
  if (ec) co_return ec;
  co_return std::move(head_);
}

asio::awaitable<boost::system::result<std::string>> Exchange::piece() {
  auto [ec, data] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (pauseHint_.exchange(false)) {
    asio::post(transport_.executor_, [self = shared_from_this()] { self->resume(); });
  }
  if (ec == asio::experimental::error::channel_closed || ec == asio::experimental::error::channel_cancelled) {
    co_return make_error_code(ClientError::closed);
  }
  if (ec) co_return ec;
  co_return std::move(data);
}

void Exchange::close() {
  asio::post(transport_.executor_, [self = shared_from_this()] {
    self->closed_ = true;
    if (!self->finished_) self->finish(ClientError::closed);
    self->channel_.close();
  });
}

bool Exchange::isHttp2() const {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return false;
  if (info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) return false;
  const unsigned char* alpn = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &length);
  return length == 2 && std::memcmp(alpn, "h2", 2) == 0;
}

void Exchange::setUp() {
  if (closed_) return;
  easy_ = transport_.takeEasy();
  if (easy_ == nullptr) {
    finish(ClientError::transportFailure);
    return;
  }
  // libcurl's header list: "Name: value", "Name;" for an empty value ("Name:" would
  // delete it), and "Name:" to keep libcurl from adding a field of its own.
  std::vector<std::string> lines;
  for (const auto& [name, value] : hopRequest_.fields) {
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (std::string_view name : {"Accept", "Content-Type", "Expect"}) {
    bool present = std::any_of(hopRequest_.fields.begin(), hopRequest_.fields.end(),
                               [&](const auto& f) { return f.first == name; });
    if (!present) lines.push_back(std::string(name) + ":");
  }
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(headerList_, line.c_str());
    if (next == nullptr) {
      finish(ClientError::transportFailure);
      return;
    }
    headerList_ = next;
  }
  CURL* e = easy_;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_URL, hopRequest_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that may multiplex only pays where HTTP/2 can be negotiated
  // (TLS with ALPN). On plain HTTP, libcurl would hold every concurrent exchange to the host
  // until the one in flight has its answer, queueing items behind a slow endpoint.
  set(CURLOPT_PIPEWAIT, hopRequest_.url.rfind("https:", 0) == 0 ? 1L : 0L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLifetime.count()));
  set(CURLOPT_PROXY, hopRequest_.proxy.c_str());  // "" also stops curl's own environment lookup
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const Environment& env = environment();
  if (!env.caFile.empty()) {
    set(CURLOPT_CAINFO, env.caFile.c_str());
    set(CURLOPT_PROXY_CAINFO, env.caFile.c_str());
  }
  if (!env.caPath.empty()) {
    set(CURLOPT_CAPATH, env.caPath.c_str());
    set(CURLOPT_PROXY_CAPATH, env.caPath.c_str());
  }
  if (hopRequest_.curlTimeoutMs > 0) set(CURLOPT_TIMEOUT_MS, hopRequest_.curlTimeoutMs);
  if (hopRequest_.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hopRequest_.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hopRequest_.body->size()));
    set(CURLOPT_POSTFIELDS, hopRequest_.body->data());
    if (hopRequest_.method != "POST") set(CURLOPT_CUSTOMREQUEST, hopRequest_.method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (hopRequest_.method != "GET") set(CURLOPT_CUSTOMREQUEST, hopRequest_.method.c_str());
  }
  if (hopRequest_.defaultUserAgent) {
    std::string agent = std::string(kDefaultUserAgentToken) + "1.1";
    set(CURLOPT_USERAGENT, agent.c_str());
  }
  set(CURLOPT_HTTPHEADER, headerList_);
  set(CURLOPT_HEADERFUNCTION, &Callbacks::header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Callbacks::write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Callbacks::prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set(CURLOPT_OPENSOCKETFUNCTION, &Transport::Callbacks::openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transport_));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Transport::Callbacks::closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&transport_));
  if (!ok) {
    finish(ClientError::transportFailure);
    return;
  }
  if (hopRequest_.deadline != std::chrono::steady_clock::time_point::max()) {
    watchingDeadline_ = true;
    transport_.watchDeadline(hopRequest_.deadline);
  }
  transport_.admit(shared_from_this());
}

// Hands the transfer to curl.
void Exchange::launch() {
  if (finished_) return;
  self_ = shared_from_this();
  if (curl_multi_add_handle(transport_.multi_, easy_) != CURLM_OK) {
    self_.reset();
    finish(ClientError::transportFailure);
    return;
  }
  nextLive_ = transport_.live_;
  if (nextLive_ != nullptr) nextLive_->prevLive_ = this;
  transport_.live_ = this;
  ++transport_.running_;
  transport_.resizePool();
}

// Ends the transfer (if curl still has it) and sends what the caller is waiting for.
// `completed`: curl reported the transfer done without an error.
void Exchange::finish(error_code ec, bool completed) {
  if (finished_) return;
  finished_ = true;
  watchingDeadline_ = false;
  auto keep = shared_from_this();
  if (easy_ != nullptr) {
    if (self_) {
      curl_multi_remove_handle(transport_.multi_, easy_);
      --transport_.running_;
      transport_.resizePool();
      (prevLive_ != nullptr ? prevLive_->nextLive_ : transport_.live_) = nextLive_;
      if (nextLive_ != nullptr) nextLive_->prevLive_ = prevLive_;
      prevLive_ = nextLive_ = nullptr;
    }
    transport_.recycleEasy(easy_, completed && self_);
    easy_ = nullptr;
  }
  self_.reset();
  transport_.release(*this);
  deliver(ec);
}

void Exchange::deliver(error_code ec) {
  if (closed_) return;
  if (!headSent_) {
    headSent_ = true;
    // A transfer stopped on purpose at its head (or a drained redirect) has its answer.
    if (stoppedAtHead_ || (draining_ && (!ec || drained_ > kDrainLimit))) ec = {};
    if (!ec && !headDone_) ec = ClientError::malformedAnswer;
    channel_.try_send(ec, std::string{});  // the channel is empty: this fits
    if (ec || head_.redirect || !hopRequest_.readBody) return;
    // A final answer stopped at its head and read by the caller: its body is empty.
  } else if (stoppedAtHead_) {
    ec = {};
  }
  // The end message may have to wait for room behind the body's last pieces.
  channel_.async_send(ec, std::string{}, [keep = shared_from_this()](error_code) {});
}

bool Exchange::awaitsContinue() const {
  if (!hopRequest_.body || hopRequest_.body->empty()) return false;
  bool expect = false;
  for (const auto& [name, value] : hopRequest_.fields) {
    if (name == "Expect" && strcasecmp(value.c_str(), "100-continue") == 0) expect = true;
  }
  if (!expect) return false;
  curl_off_t sent = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
  return sent < static_cast<curl_off_t>(hopRequest_.body->size());
}

void Exchange::resume() {
  if (!paused_ || finished_ || easy_ == nullptr) return;
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand buffered data to write() at once
  transport_.reap();
}

// ---------------------------------------------------------------------------------------
// Transport

Transport& Transport::instance() {
  static std::once_flag once;
  static Transport* transport = nullptr;
  // Never destroyed: curl callbacks and the transport thread may run until the process ends.
  std::call_once(once, [] { transport = new Transport(); });
  return *transport;
}

// A server io_context's own transport: made at the first exchange of the thread that runs
// it, shut down (its transfers ended, its connections closed) when the io_context ends.
class Transport::Local final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Local(asio::io_context& ioc) : service(ioc), transport_(ioc) {}
  Transport& transport() { return transport_; }

 private:
  void shutdown() override { transport_.shutdown(); }
  Transport transport_;
};

asio::execution_context::id Transport::Local::id;

Transport& Transport::forThisThread() {
  if (asio::io_context* ioc = serverContextOfThisThread()) return asio::use_service<Local>(*ioc).transport();
  return instance();
}

const ProxySelector& Transport::proxySelector() const {
  return environment().proxy;
}

Transport::Transport()
    : ownContext_(std::make_unique<asio::io_context>(1)),
      ioc_(*ownContext_),
      executor_(ioc_.get_executor()),
      timer_(executor_),
      sweepTimer_(executor_) {
  setUpMulti();
  std::thread([this] { run(); }).detach();
}

Transport::Transport(asio::io_context& ioc)
    : ioc_(ioc), executor_(ioc_.get_executor()), timer_(executor_), sweepTimer_(executor_) {
  setUpMulti();
}

Transport::~Transport() {
  shutdown();
}

void Transport::setUpMulti() {
  environment();  // curl_global_init first
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdleConnections));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Callbacks::socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Callbacks::timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

// The io_context ends (no handler of it runs again): every transfer is dropped without a
// word to its caller (whose coroutine ends with the io_context too), and every
// connection closed.
void Transport::shutdown() {
  if (multi_ == nullptr) return;
  std::vector<std::shared_ptr<Exchange>> held;
  for (Exchange* x = live_; x != nullptr; x = x->nextLive_) held.push_back(x->self_);
  live_ = nullptr;
  for (auto& [key, origin] : origins_) {
    for (auto& x : origin.waiting) held.push_back(std::move(x));
  }
  origins_.clear();
  for (auto& x : held) {
    x->finished_ = true;
    x->closed_ = true;
    if (x->easy_ != nullptr) {
      if (x->self_) curl_multi_remove_handle(multi_, x->easy_);
      curl_easy_cleanup(x->easy_);
      x->easy_ = nullptr;
    }
    x->prevLive_ = x->nextLive_ = nullptr;
    x->self_.reset();
  }
  running_ = 0;
  held.clear();
  for (CURL* e : spareEasy_) curl_easy_cleanup(e);
  spareEasy_.clear();
  curl_multi_cleanup(multi_);  // closes the pooled connections (through onClose)
  multi_ = nullptr;
  for (auto& [fd, state] : sockets_) {
    state->gone = true;
    state->sd.release();  // curl's to close
  }
  sockets_.clear();
  timer_.cancel();
  sweepTimer_.cancel();
}

void Transport::run() {
  auto work = asio::make_work_guard(ioc_);
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      logLine(std::string("outbound transport: ") + e.what());
    } catch (...) {
      logLine("outbound transport: unknown exception");
    }
  }
}

std::shared_ptr<Exchange> Transport::start(HopRequest hopRequest) {
  auto x = std::make_shared<Exchange>(*this, std::move(hopRequest));
  asio::post(executor_, [x] { x->setUp(); });
  return x;
}

// HTTP/2 admission. curl 7.88 opens a new connection for every transfer that finds the
// origin's connections at their stream limit, even while another new connection is still
// being set up (hundreds of connections for a burst of a few hundred exchanges). So for an
// origin known to speak HTTP/2, exchanges beyond the streams of the connections we know of
// wait here; one of them goes ahead to open the next connection, and the others follow
// once it is up.
void Transport::admit(const std::shared_ptr<Exchange>& x) {
  if (x->hopRequest_.origin.empty()) {
    x->launch();
    return;
  }
  Origin& o = origins_[x->hopRequest_.origin];
  o.waiting.push_back(x);
  drain(o);
}

void Transport::connected(Exchange& x, bool http2) {
  if (!x.admitted_) return;
  Origin& o = origins_[x.hopRequest_.origin];
  if (!o.known) {
    o.known = true;
    o.http2 = http2;
    o.connections = 1;
  } else if (x.opener_ && o.http2) {
    ++o.connections;
  }
  if (x.opener_) {
    x.opener_ = false;
    o.opening = false;
  }
  // Called from inside curl (the pre-request hook), where curl_multi_add_handle is refused.
  asio::post(executor_, [this, key = x.hopRequest_.origin] { drain(origins_[key]); });
}

void Transport::release(Exchange& x) {
  if (x.hopRequest_.origin.empty()) return;
  auto it = origins_.find(x.hopRequest_.origin);
  if (it == origins_.end()) return;
  Origin& o = it->second;
  if (x.admitted_) {
    x.admitted_ = false;
    --o.active;
    if (x.opener_) {
      // It failed before its connection was up. Where the protocol is still unknown, the
      // waiting exchanges go to curl at once rather than fail one after another (an
      // endpoint that does not answer would hold each for the connect timeout).
      x.opener_ = false;
      o.opening = false;
      if (!o.known) {
        while (!o.waiting.empty()) {
          auto next = std::move(o.waiting.front());
          o.waiting.pop_front();
          next->admitted_ = true;
          ++o.active;
          next->launch();
        }
      }
    }
  } else {
    std::erase_if(o.waiting, [&x](const std::shared_ptr<Exchange>& w) { return w.get() == &x; });
  }
  if (o.active == 0) o.connections = 1;  // idle connections may be gone by the next burst
  drain(o);
}

void Transport::drain(Origin& o) {
  while (!o.waiting.empty()) {
    bool opener = false;
    if (!o.known || (o.http2 && o.active >= kStreamsPerConnection * o.connections)) {
      // Unknown protocol: one exchange finds out (as CURLOPT_PIPEWAIT would make the rest
      // wait anyway). HTTP/2 at its streams: one exchange opens the next connection.
      if (o.opening) return;
      opener = true;
    }
    auto next = std::move(o.waiting.front());
    o.waiting.pop_front();
    next->admitted_ = true;
    next->opener_ = opener;
    o.opening = o.opening || opener;
    ++o.active;
    next->launch();
  }
}

// A connection's socket is registered with the event loop once, from its opening to its
// closing. curl lets go of it after every exchange (CURL_POLL_REMOVE) and takes it up
// again for the next; registering it anew each time cost three system calls an exchange.
curl_socket_t Transport::onOpen(const curl_sockaddr& address) {
  curl_socket_t s = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (s == CURL_SOCKET_BAD) return s;
  try {
    auto state = std::make_shared<SocketState>(executor_, s);
    state->connection = true;
    sockets_[s] = std::move(state);
  } catch (...) {
    ::close(s);
    return CURL_SOCKET_BAD;
  }
  return s;
}

bool Transport::onClose(curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return ::close(s) == 0;
  std::shared_ptr<SocketState> state = std::move(it->second);
  sockets_.erase(it);
  state->gone = true;
  error_code ec;
  state->sd.close(ec);  // waits still pending end with operation_aborted
  return !ec;
}

void Transport::onSocket(curl_socket_t s, int what, SocketState* state) {
  if (what == CURL_POLL_REMOVE) {
    if (state == nullptr) return;
    if (state->connection) {
      state->what = 0;  // between exchanges: a wait that ends now asks nothing of curl
      return;
    }
    state->gone = true;
    error_code ignored;
    state->sd.cancel(ignored);
    state->sd.release();  // curl closes the descriptor itself
    sockets_.erase(s);
    return;
  }
  std::shared_ptr<SocketState> shared;
  if (auto it = sockets_.find(s); it != sockets_.end()) {
    shared = it->second;
  } else {
    shared = std::make_shared<SocketState>(executor_, s);
    sockets_.emplace(s, shared);
  }
  if (state == nullptr) curl_multi_assign(multi_, s, shared.get());
  shared->what = what;
  arm(shared);
}

void Transport::arm(const std::shared_ptr<SocketState>& st) {
  if ((st->what & CURL_POLL_IN) && !st->readArmed) {
    st->readArmed = true;
    st->sd.async_wait(asio::posix::descriptor_base::wait_read, [this, st](error_code ec) {
      st->readArmed = false;
      if (ec || st->gone) return;
      if (st->what & CURL_POLL_IN) action(st->fd, CURL_CSELECT_IN);
      if (!st->gone) arm(st);
    });
  }
  if ((st->what & CURL_POLL_OUT) && !st->writeArmed) {
    st->writeArmed = true;
    st->sd.async_wait(asio::posix::descriptor_base::wait_write, [this, st](error_code ec) {
      st->writeArmed = false;
      if (ec || st->gone) return;
      if (st->what & CURL_POLL_OUT) action(st->fd, CURL_CSELECT_OUT);
      if (!st->gone) arm(st);
    });
  }
}

// CURLMOPT_MAXCONNECTS counts connections in use as well as idle ones: with more exchanges
// in flight than the cap, every finished exchange would close its connection and the next
// one open a new one. Idle connections are also what callers need between their exchanges:
// a caller that answers its own client and waits for its next request before it starts the
// next exchange leaves its connection idle meanwhile, and with hundreds of such callers far
// more than 100 connections are idle at any moment. So the cap is 100 idle connections above
// the most exchanges that were in flight at once within the idle lifetime of a connection;
// a burst that has passed lets the pool shrink again once that lifetime is over.
void Transport::resizePool() {
  const std::size_t running = running_.load();
  const auto now = std::chrono::steady_clock::now();
  if (running >= peakRunning_ || now - peakAt_ > kIdleLifetime) {
    peakRunning_ = running;
    peakAt_ = now;
  }
  const std::size_t cap = kIdleConnections + peakRunning_;
  if (cap != poolCap_) {
    poolCap_ = cap;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(cap));
  }
}

// Deadlines for the final head. One timer per transport instead of one per exchange: it is
// set for the earliest deadline of the exchanges still waiting for their head, and when it
// expires the waiting exchanges are looked over and it is set for the next one. Most
// exchanges get their head long before their deadline and only clear their flag. The timer
// is never cancelled when an exchange gets its head: re-arming it for every exchange of a
// light load would cost a system call each time, while an expiry that finds nothing costs
// next to nothing.
void Transport::watchDeadline(std::chrono::steady_clock::time_point deadline) {
  if (deadline < sweepAt_) armSweep(deadline);
}

void Transport::armSweep(std::chrono::steady_clock::time_point at) {
  sweepAt_ = at;
  sweepTimer_.expires_at(at);
  sweepTimer_.async_wait([this](error_code ec) {
    if (ec) return;  // re-armed or cancelled
    sweepAt_ = std::chrono::steady_clock::time_point::max();
    sweepDeadlines();
  });
}

void Transport::sweepDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  std::vector<std::shared_ptr<Exchange>> expired;
  auto look = [&](Exchange& x) {
    if (!x.watchingDeadline_) return;
    if (x.hopRequest_.deadline <= now) {
      expired.push_back(x.shared_from_this());
    } else {
      next = std::min(next, x.hopRequest_.deadline);
    }
  };
  for (Exchange* x = live_; x != nullptr; x = x->nextLive_) look(*x);
  for (auto& [key, origin] : origins_) {
    for (auto& x : origin.waiting) look(*x);
  }
  for (auto& x : expired) {
    if (!x->finished_ && !x->headSent_) x->finish(x->hopRequest_.deadlineError);
  }
  if (next != std::chrono::steady_clock::time_point::max() && next < sweepAt_) armSweep(next);
}

// A fresh easy handle allocates some 20 KiB of buffers and state; one that ended its
// transfer normally is reset (every option back to its default) and kept for the next
// exchange. A handle whose transfer failed or was cut off is not reused.
CURL* Transport::takeEasy() {
  if (spareEasy_.empty()) return curl_easy_init();
  CURL* e = spareEasy_.back();
  spareEasy_.pop_back();
  curl_easy_reset(e);
  return e;
}

void Transport::recycleEasy(CURL* e, bool reusable) {
  if (reusable && spareEasy_.size() < kSpareEasyHandles) {
    spareEasy_.push_back(e);
  } else {
    curl_easy_cleanup(e);
  }
}

// curl's timer: one deadline at a time, each call replacing the last. curl moves it with
// nearly every step of an exchange (mostly to some 30 s later), and moving the timer of
// the event loop costs a system call whenever it is the earliest of the loop's timers. So
// the timer is only moved earlier: a deadline that moved later is looked at when the
// timer fires, and the timer is set again for it then.
void Transport::onTimer(long ms) {
  if (ms < 0) {
    curlDue_ = Clock::time_point::max();  // a firing timer finds nothing due
    return;
  }
  if (ms == 0) {
    // "Act now": a posted call, not a timer.
    curlDue_ = Clock::time_point::max();
    asio::post(executor_, [this] { action(CURL_SOCKET_TIMEOUT, 0); });
    return;
  }
  curlDue_ = Clock::now() + std::chrono::milliseconds(ms);
  if (curlDue_ < timerAt_) armTimer(curlDue_);
}

void Transport::armTimer(Clock::time_point at) {
  timerAt_ = at;
  timer_.expires_at(at);
  // Never call socket_action from inside curl's callback: run it from the timer.
  timer_.async_wait([this](error_code ec) {
    if (ec) return;  // set again, or shut down
    timerAt_ = Clock::time_point::max();
    if (curlDue_ == Clock::time_point::max()) return;
    if (Clock::now() < curlDue_) {
      armTimer(curlDue_);
      return;
    }
    curlDue_ = Clock::time_point::max();
    action(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Transport::action(curl_socket_t s, int mask) {
  if (multi_ == nullptr) return;  // shut down
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
  reap();
}

void Transport::reap() {
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* e = msg->easy_handle;
    CURLcode result = msg->data.result;
    Exchange* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    if (raw == nullptr) continue;
    error_code ec;
    if (result != CURLE_OK) ec = raw->abortReason_ ? raw->abortReason_ : curlError(result);
    // curl's own limit is the overall deadline's stand-in for a hop that stops at its head.
    if (result == CURLE_OPERATION_TIMEDOUT && raw->hopRequest_.curlTimeoutMs > 0)
      ec = raw->hopRequest_.deadlineError;
    raw->finish(ec, result == CURLE_OK);
  }
}

}  // namespace orvane
