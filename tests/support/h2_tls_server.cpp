/*
 * Accepts TLS connections on one thread and serves each on a thread of its own, over HTTP/2
 * through an H2Loop or over HTTP/1.1 through serveHttp1(). In an H2Loop, bytes go from SSL_read
 * into the peer, whose hook applies the script, records the request and runs the handler;
 * produce() then yields the output for SSL_write. A loop's own state belongs to its thread, while
 * the request records that tests read sit behind mutex_, with changed_ signalling updates. The
 * atomics stopping_ and held_ are polled, so a change reaches an H2Loop on its next pass.
 */
#include "support/h2_tls_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <stdexcept>

#include "support/loopback.h"
#include "support/mock_upstream.h"

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection thread sleeps in poll() before it looks again at what other threads
// may have changed (answers released, the server stopping).
constexpr int kPollMs = 5;

// The sizes are compared first because std::equal takes its length from `a` alone and would run
// past a shorter `b`. The casts keep bytes above 127 from reaching std::tolower as negative
// values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The server's protocol when the client offers it; otherwise the handshake fails.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned inLength, void* arg) {
  // `arg` is &script_.http1Only, registered by the constructor.
  const std::string_view wanted = *static_cast<const bool*>(arg) ? "http/1.1" : "h2";
  // The client's list is a run of names, each behind a length byte. For h2 then http/1.1 it is 12
  // bytes long: `i` goes from 0 to 3 (1 + 2) and then to 12 (1 + 8), which ends the loop.
  for (unsigned i = 0; i < inLength;) {
    const unsigned length = in[i];
    if (i + 1 + length > inLength) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::optional<std::string> H2ServerRequest::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Shared by the connection's thread and conns_. The socket is closed only with the last reference,
// so the fd that the server's destructor shuts down cannot meanwhile have been reused for
// something else. SSL_set_fd() leaves the socket to its caller, hence the separate close.
struct H2TlsServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int number = 0;
  H2TlsServer* server = nullptr;
  // Accepted, and its client hello not yet read. The client cannot have finished its
  // handshake before the answer to that hello, so a connection accepted while another is
  // opening was dialled while the first dial was still under way.
  bool opening = true;

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// ---------------------------------------------------------------------------------------
// One HTTP/2 connection: a non-blocking socket polled for a few milliseconds at a time, the
// peer fed with what arrives and its output written as the socket takes it.

class H2TlsServer::H2Loop {
 public:
  H2Loop(H2TlsServer& server, Conn& conn)
      : s_(server),
        c_(conn),
        peer_(H2PeerOptions{server.script_.maxConcurrentStreams, server.script_.pingAck,
                            server.script_.windowUpdates}) {
    // The hook runs inside peer_.receive(), so on this connection's thread and in the middle of
    // readAvailable().
    peer_.onRequest([this](std::int32_t id, bool ended) { onRequest(id, ended); });
  }

  // Each pass hands released answers to the peer, refills the output once the last batch is
  // written, checks for the end after a GOAWAY, then waits for the socket and moves bytes. A
  // return ends the connection; serve() finishes the closing.
  void run() {
    ::fcntl(c_.fd, F_SETFL, ::fcntl(c_.fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
      if (s_.stopping_) return;
      if (!held_.empty() && !s_.held_) {
        for (const auto& [id, reply] : held_) peer_.answer(id, reply);
        held_.clear();
      }
      // Refilled only when empty: after a write that would block, OpenSSL expects the same bytes
      // again, so the unsent part must not change.
      if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
        peer_.produce(out_);
        // produce() moves answer bytes into DATA frames, so the records are refreshed after it.
        publish();
      }
      if (outPos_ == out_.size() && goneAway()) {
        lingeringClose();
        return;
      }
      // Bytes that OpenSSL has already decrypted no longer show on the socket; poll() could sleep
      // while they wait, so it is skipped then.
      const bool buffered = SSL_pending(c_.ssl) > 0;
      // POLLOUT is asked for only with output pending; otherwise a writable socket would end
      // poll() at once and the loop would spin.
      pollfd p{c_.fd, static_cast<short>(POLLIN | (outPos_ < out_.size() ? POLLOUT : 0)), 0};
      if (!buffered && ::poll(&p, 1, kPollMs) < 0 && errno != EINTR) return;
      if ((buffered || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) && !readAvailable()) return;
      if (outPos_ < out_.size() && !writeSome()) return;
    }
  }

 private:
  // Called at the head of a request, where the script decides its fate, and again at its end. Only
  // streams that passed the script enter tracked_, so the end of a refused one does nothing, and
  // answered_ prevents a second answer after answerOnHead.
  void onRequest(std::int32_t id, bool ended) {
    const H2ServerScript& script = s_.script_;
    if (ended) {
      if (tracked_.contains(id) && !answered_.contains(id)) respond(id);
      return;
    }
    ++seen_;
    int ordinal = 0;
    {
      std::lock_guard lock(s_.mutex_);
      // Counted before the GOAWAY check, so streams above a GOAWAY use up an ordinal too. Ordinals
      // start at 1, so a refuseStream of 0 matches none.
      ordinal = ++s_.streamsSeen_;
    }
    if (goAwayLast_ && id > *goAwayLast_) {
      s_.countUnprocessed();
      return;
    }
    if (ordinal == script.refuseStream) {
      peer_.reset(id, NGHTTP2_REFUSED_STREAM);
      s_.countUnprocessed();
      return;
    }
    // seen_ equals goAwayAfter at one stream only, so at most one GOAWAY is sent. With goAwayAfter
    // 2 and client streams 1, 3 and 5, a last id of -1 names stream 3, which is served, while 5 is
    // not; a last id of 1 leaves 3 unprocessed as well.
    if (script.goAwayAfter > 0 && seen_ == script.goAwayAfter) {
      goAwayLast_ = script.goAwayLastStreamId >= 0 ? script.goAwayLastStreamId : id;
      peer_.goAway(*goAwayLast_);
      if (id > *goAwayLast_) {
        s_.countUnprocessed();
        return;
      }
    }
    H2ServerRequest r;
    r.connection = c_.number;
    r.stream = id;
    r.fields = peer_.stream(id)->fields;
    // The index stays valid because requests_ only grows.
    tracked_[id] = s_.record(std::move(r));
    if (script.answerOnHead) respond(id);
  }

  // Brings the record up to date, then gives the handler a copy of it. The handler thus runs
  // without mutex_: it may call the server's accessors, and other connections may append to
  // requests_ meanwhile.
  void respond(std::int32_t id) {
    answered_.insert(id);
    publish();
    H2ServerRequest snapshot;
    {
      std::lock_guard lock(s_.mutex_);
      snapshot = s_.requests_[tracked_.at(id)];
    }
    H2Reply reply = s_.handler_(snapshot);
    if (s_.held_) {
      // The handler has already run; only the sending waits, until run() sees the flag cleared.
      held_.emplace_back(id, std::move(reply));
    } else {
      peer_.answer(id, reply);
    }
  }

  // Copies what the peer saw of the processed streams into their records.
  void publish() {
    std::lock_guard lock(s_.mutex_);
    for (auto it = tracked_.begin(); it != tracked_.end();) {
      const H2PeerStream& ps = *peer_.stream(it->first);
      H2ServerRequest& r = s_.requests_[it->second];
      // An unchanged size is taken to mean an unchanged body, which saves a copy on each pass.
      if (r.body.size() != ps.body.size()) r.body = ps.body;
      r.complete = ps.ended;
      r.answerSent = peer_.answerSent(it->first);
      r.resetByClient = ps.resetByClient;
      r.closed = ps.closed;
      // Its final state has just been copied, so a closed stream leaves the map and its record
      // changes no more.
      it = ps.closed ? tracked_.erase(it) : std::next(it);
    }
    const auto open = static_cast<std::size_t>(std::count_if(peer_.streams().begin(), peer_.streams().end(),
                                                             [](const auto& e) { return !e.second.closed; }));
    s_.maxOpenStreams_ = std::max(s_.maxOpenStreams_, open);
    s_.changed_.notify_all();
  }

  // After a GOAWAY: every stream it let through has ended and everything was written.
  bool goneAway() const { return goAwayLast_ && tracked_.empty() && held_.empty() && !peer_.wantsWrite(); }

  // False once the connection has ended.
  bool readAvailable() {
    char buf[16384];
    for (;;) {
      // SSL_get_error() also looks at the thread's error queue, where an entry left by an earlier
      // call could turn a plain would-block into a failure.
      ERR_clear_error();
      const int n = SSL_read(c_.ssl, buf, sizeof buf);
      if (n > 0) {
        if (peer_.receive(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
        continue;
      }
      const int err = SSL_get_error(c_.ssl, n);
      publish();
      // Both WANT codes mean try later; other results, such as the client's close_notify, end the
      // loop.
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
  }

  bool writeSome() {
    ERR_clear_error();
    // May take only part of the output; outPos_ then moves on and run() calls again for the rest.
    const int n = SSL_write(c_.ssl, out_.data() + outPos_, static_cast<int>(out_.size() - outPos_));
    if (n > 0) {
      outPos_ += static_cast<std::size_t>(n);
      return true;
    }
    const int err = SSL_get_error(c_.ssl, n);
    return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
  }

  // Our side ends first, then what the client still sends is read and dropped until it
  // closes too: closing with unread bytes would reset the connection, and the client could
  // lose the last answers with it.
  void lingeringClose() {
    // Sends close_notify, which has to come before SHUT_WR because nothing can be written after
    // that.
    SSL_shutdown(c_.ssl);
    ::shutdown(c_.fd, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    char buf[16384];
    while (Clock::now() < deadline && !s_.stopping_) {
      pollfd p{c_.fd, POLLIN, 0};
      // A poll() timeout goes back to the loop condition, so that stopping_ and the deadline are
      // looked at every few milliseconds.
      if (SSL_pending(c_.ssl) == 0 && ::poll(&p, 1, kPollMs) <= 0) continue;
      ERR_clear_error();
      const int n = SSL_read(c_.ssl, buf, sizeof buf);
      if (n > 0) continue;
      const int err = SSL_get_error(c_.ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return;
    }
  }

  H2TlsServer& s_;
  Conn& c_;
  H2Peer peer_;
  std::map<std::int32_t, std::size_t> tracked_;  // processed streams not yet closed: index in requests_
  std::set<std::int32_t> answered_;              // the handler ran for them
  // Answers already computed while the server's own held_ flag was set, in the order their
  // handlers ran.
  std::vector<std::pair<std::int32_t, H2Reply>> held_;
  int seen_ = 0;  // streams whose HEADERS arrived on this connection
  // Empty until this connection has sent its GOAWAY.
  std::optional<std::int32_t> goAwayLast_;
  std::string out_;
  // out_ from here on is still to be written.
  std::size_t outPos_ = 0;
};

// ---------------------------------------------------------------------------------------

H2TlsServer::H2TlsServer(H2ServerHandler handler, H2ServerScript script)
    : handler_(std::move(handler)), script_(script) {
  // A client that hangs up must fail a write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  const TestCa& ca = TestCa::instance();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, ca.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("H2TlsServer: TLS set-up failed");
  }
  // Partial writes let writeSome() advance as the socket takes bytes; the other mode lets a retry
  // pass the same contents from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &script_.http1Only);
  SSL_CTX_set_client_hello_cb(ctx, &H2TlsServer::onClientHello, nullptr);
  sslCtx_ = ctx;
  listenFd_ = listenLoopback(port_);
  // Started last, since the thread uses the context and the listening socket.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stopping_ is set before the shutdown that wakes accept4(), so the accept
// thread sees it and returns; once joined, it adds nothing more to conns_ or threads_. Shutting
// down the sockets then wakes connection threads blocked in a read.
H2TlsServer::~H2TlsServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Joined without holding mutex_, which the connection threads still take in publish() and
  // record().
  for (auto& t : threads_) t.join();
  conns_.clear();
  SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string H2TlsServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

std::vector<H2ServerRequest> H2TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Over HTTP/2 a request is recorded at its HEADERS, so a body may still be arriving when this
// returns true.
bool H2TlsServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int H2TlsServer::unprocessed() const {
  std::lock_guard lock(mutex_);
  return unprocessed_;
}

std::size_t H2TlsServer::maxOpenStreams() const {
  std::lock_guard lock(mutex_);
  return maxOpenStreams_;
}

int H2TlsServer::maxOpening() const {
  std::lock_guard lock(mutex_);
  return maxOpening_;
}

std::size_t H2TlsServer::record(H2ServerRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
  return requests_.size() - 1;
}

void H2TlsServer::countUnprocessed() {
  std::lock_guard lock(mutex_);
  ++unprocessed_;
}

// OpenSSL calls this while it processes the hello, before the server's answer goes out.
int H2TlsServer::onClientHello(SSL* ssl, int*, void*) {
  auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
  c->server->endOpening(*c);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Runs more than once for a connection; the flag lets only the first call decrement. It needs no
// lock, because after serve() has started only the connection's own thread touches it.
void H2TlsServer::endOpening(Conn& c) {
  if (!c.opening) return;
  c.opening = false;
  std::lock_guard lock(mutex_);
  --opening_;
}

void H2TlsServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->number = ++connections_;
    conn->server = this;
    std::lock_guard lock(mutex_);
    // The server began to stop after the accept: the connection is not registered, and dropping
    // its only reference closes the socket.
    if (stopping_) return;
    // Counted before the thread starts, so that endOpening() cannot decrement first.
    maxOpening_ = std::max(maxOpening_, ++opening_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void H2TlsServer::serve(std::shared_ptr<Conn> conn) {
  Conn& c = *conn;
  // A handshake that stalls gives up after a while instead of holding the thread.
  timeval limit{5, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  c.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
  // Has to precede SSL_accept(), as onClientHello() reads it during the handshake.
  SSL_set_app_data(c.ssl, &c);
  SSL_set_fd(c.ssl, c.fd);
  if (SSL_accept(c.ssl) == 1) {
    // Zero means no limit: serveHttp1() may wait in SSL_read for the next request as long as the
    // client likes.
    limit = {0, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (script_.http1Only) {
      endOpening(c);
      serveHttp1(c);
    } else {
      H2Loop(*this, c).run();
    }
    SSL_shutdown(c.ssl);
  }
  // Takes effect for a connection that ended before its hello; otherwise it was done already.
  endOpening(c);
  ::shutdown(c.fd, SHUT_RDWR);
}

// Requests one after another, each with a Content-Length body or none.
void H2TlsServer::serveHttp1(Conn& c) {
  std::string buf;
  auto fill = [&] {
    char tmp[16384];
    const int n = SSL_read(c.ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t end = 0;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    // Keeps the last field's CRLF, so that each line in `head` ends in one and the searches below
    // find it. A request without fields leaves `at` equal to head.size() and skips the loop.
    const std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    H2ServerRequest r;
    r.connection = c.number;
    // request-line = method SP request-target SP HTTP-version
    std::size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    // For "GET / HTTP/1.1" the spaces are at 3 and 5, which gives the path 1 character from
    // position 4.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    r.fields.emplace_back(":method", line.substr(0, sp1));
    r.fields.emplace_back(":path", line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    for (std::size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
      lineEnd = head.find("\r\n", at);
      const std::string field = head.substr(at, lineEnd - at);
      const std::size_t colon = field.find(':');
      if (colon == std::string::npos) return;
      r.fields.emplace_back(field.substr(0, colon), trim(std::string_view(field).substr(colon + 1)));
      if (iequals(r.fields.back().first, "Content-Length")) length = std::stoul(r.fields.back().second);
    }
    while (buf.size() < length) {
      if (!fill()) return;
    }
    r.body = buf.substr(0, length);
    // What follows the body belongs to the next request and stays in buf.
    buf.erase(0, length);
    r.complete = true;
    r.closed = true;
    record(r);
    // Called without mutex_. The answer goes out at once, as held_ is not consulted here, and only
    // its status, fields and body are used.
    const H2Reply reply = handler_(r);
    std::string out = "HTTP/1.1 " + reply.status + " Answer\r\n";
    for (const auto& [name, value] : reply.fields) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    for (std::string_view rest = out; !rest.empty();) {
      const int n = SSL_write(c.ssl, rest.data(), static_cast<int>(rest.size()));
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace orvane::test
