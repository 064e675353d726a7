/*
 * Runs servers on loopback sockets for tests: a scripted HTTP/1.x server with optional TLS and
 * CONNECT tunnels, a TCP relay that counts connections, and an nghttpd process reached through
 * that relay. In the scripted server an accept thread gives each connection its own thread, which
 * parses a request, records it under mutex_ and then lets the test's handler write the answer.
 * Shutdown relies on one order: set stopping_, wake and join the accept thread, shut the
 * connections down, join their threads, and only then release descriptors. The TLS servers share
 * one set of certificates, generated on first use.
 */
#include "support/mock_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "http/status_text.h"
#include "support/loopback.h"

namespace orvane::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// pump() with TLS on the client's side (an https proxy's tunnel): what SSL_read gives goes
// to `plain` as it is, and what arrives on `plain` goes back through SSL_write.
void pumpTls(SSL* ssl, int fd, int plain) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
    // Bytes that OpenSSL already decrypted are not seen by poll.
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) return;
    // When decrypted bytes are pending, poll is skipped and revents keeps its initial zero, so the
    // plain side waits until they are drained. Any event counts, including a hang-up, because the
    // read that follows then reports the end.
    if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      // send() may take only part of the buffer, so p and n advance until the whole decrypted
      // block has gone out.
      for (const char* p = buf; n > 0;) {
        ssize_t w = ::send(plain, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<int>(w);
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(plain, buf, sizeof buf);
      if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RawRequest

std::optional<std::string> RawRequest::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RawRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

std::vector<std::string> RawRequest::names() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) out.push_back(n);
  return out;
}

// ---------------------------------------------------------------------------------------
// One connection: a socket, optionally wrapped in TLS, with a read buffer.

struct MockExchange::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;
  std::atomic<bool> open{true};

  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and it is
  // closed here, after the SSL object that uses it.
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Appends what arrives to buf; false at the end of the stream or on error.
  bool fill() {
    char tmp[16384];
    ssize_t n = ssl != nullptr ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Loops over partial writes and returns true only when everything was accepted; empty input
  // succeeds without touching the socket.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                 : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads one line ending in LF (returned without CR LF); nullopt at the end of the stream.
  std::optional<std::string> line() {
    for (;;) {
      // Looks in the buffer before reading, since one read can bring several lines. With "a\r\nb"
      // buffered it returns "a" and leaves "b" for the next call.
      auto lf = buf.find('\n');
      if (lf != std::string::npos) {
        std::string out = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Appends to out instead of replacing it, which lets the chunked reader gather a body piece by
  // piece. Bytes beyond n stay in buf for the next read; on false, out is unchanged.
  bool exactly(std::size_t n, std::string& out) {
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

bool MockExchange::write(std::string_view bytes) {
  return conn_.write(bytes);
}

bool MockExchange::writeAndClose(std::string_view bytes) {
  // Tells serve() to stop after this exchange. Without TLS the end of the stream leaves together
  // with the last bytes; with TLS the closing is left to serve().
  close_ = true;
  return conn_.ssl != nullptr ? conn_.write(bytes) : sendWithFin(conn_.fd, bytes);
}

bool MockExchange::waitForPeerClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is worked out again on each round, so a peer that keeps sending cannot
    // extend the wait. Less than a whole millisecond left counts as expired.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_.fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0) return true;
    if (rc == 0) return false;
    // Data from the peer does not end the wait: it is kept in buf, where the next request is
    // parsed from, and only the end of the stream or an error gives true.
    if (!conn_.fill()) return true;
  }
}

// ---------------------------------------------------------------------------------------
// MockUpstream

MockUpstream::MockUpstream(MockHandler handler, MockOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  // A client that hangs up must not kill the test process through a TLS write.
  ::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    // OpenSSL writes to the socket with write(2), which raises SIGPIPE once the client has
    // hung up (a close_notify after the client stopped reading, for instance); that must
    // fail the write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    const TestCa& ca = TestCa::instance();
    const std::string& cert = options_.untrusted ? ca.untrustedCertFile : ca.certFile;
    const std::string& key = options_.untrusted ? ca.untrustedKeyFile : ca.keyFile;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("mock server: TLS set-up failed");
    }
    if (options_.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    sslCtx_ = ctx;
  }
  // With port 0 the kernel picks one and listenLoopback writes it back to port_, which the URLs
  // are built from.
  port_ = options_.port;
  listenFd_ = listenLoopback(port_);
  // Started last, because the thread uses the listening socket at once and its connections use the
  // TLS context.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

MockUpstream::~MockUpstream() {
  // Set before the listener is shut down, so that acceptLoop takes the failing accept4 as the
  // signal to end.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Only acceptLoop adds to conns_ and threads_, so after this join both lists are final.
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked on a client's socket. The lock is dropped before they are joined,
    // since a thread that is recording a request needs it to finish.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  conns_.clear();
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string MockUpstream::url(std::string_view path) const {
  // The TLS form uses the name localhost, which is among the names in the test certificates.
  return options_.tls ? urlFor("localhost", path) : urlFor("127.0.0.1", path);
}

std::string MockUpstream::urlFor(std::string_view host, std::string_view path) const {
  return std::string(options_.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> MockUpstream::requests() const {
  // Returns a copy made under the lock, so a test can go through it while connections are still
  // adding requests.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> MockUpstream::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

bool MockUpstream::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests are recorded before they are answered, so true means that n have arrived, not that
  // their answers were sent.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void MockUpstream::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // Neither an interrupted call nor a client that left before being accepted says anything
      // about the listener, so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<MockExchange::Conn>();
    conn->fd = fd;
    int number = ++connections_;
    std::lock_guard lock(mutex_);
    // Returning here drops the only reference to the connection, and its destructor closes the
    // socket.
    if (stopping_) return;
    // This reference lasts until the server is destroyed, so the descriptor stays open after
    // serving ends and its number cannot pass to another socket before the destructor shuts it
    // down.
    conns_.push_back(conn);
    threads_.emplace_back([this, conn, number] { serve(conn, number); });
  }
}

void MockUpstream::serve(std::shared_ptr<MockExchange::Conn> conn, int number) {
  // Whatever way serving ends, the client sees the connection close.
  struct Closer {
    MockExchange::Conn& c;
    ~Closer() {
      // Sends the TLS close_notify while the socket can still carry it. The descriptor is only
      // shut down here; closing it is left to ~Conn.
      if (c.ssl != nullptr) SSL_shutdown(c.ssl);
      ::shutdown(c.fd, SHUT_RDWR);
    }
  } closer{*conn};
  if (sslCtx_ != nullptr) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) return;
    if (SSL_session_reused(conn->ssl) == 1) ++resumed_;
  }
  for (;;) {
    RawRequest req;
    req.connection = number;
    // request-line = method SP request-target SP HTTP-version
    std::optional<std::string> first;
    // Skips blank lines ahead of a request line, such as a stray CR LF after the previous body.
    do {
      first = conn->line();
    } while (first && first->empty());
    if (!first) return;
    // line() strips the line ending, so head is rebuilt with CR LF even where the client sent a
    // bare LF.
    req.head = *first + "\r\n";
    auto sp1 = first->find(' ');
    // Splits at the first and the last space, so a target may itself contain spaces: "GET /a b
    // HTTP/1.1" gives "/a b". A line with fewer than two spaces ends the connection.
    auto sp2 = first->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = first->substr(0, sp1);
    req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = first->substr(sp2 + 1);
    for (;;) {
      auto l = conn->line();
      if (!l) return;
      req.head += *l + "\r\n";
      if (l->empty()) break;
      auto colon = l->find(':');
      if (colon == std::string::npos) return;
      std::string value = l->substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      // The name is stored as sent, for tests that look at its letter case, while blanks around
      // the value are gone: "X-A:  b " becomes "X-A" and "b".
      req.fields.emplace_back(l->substr(0, colon), value);
    }
    req.headAt = std::chrono::steady_clock::now();

    // Without the proxy option a CONNECT goes to the handler like other methods. After a tunnel
    // the connection carries no further requests.
    if (options_.proxy && req.method == "CONNECT") {
      tunnel(*conn, req);
      return;
    }

    bool closeAfter = false;
    auto expect = req.field("Expect");
    // With an empty expectReply the client gets no interim answer and the server goes straight on
    // to wait for the body.
    if (expect && iequals(*expect, "100-continue") && !options_.expectReply.empty()) {
      // The status starts at offset 9: "HTTP/1.1 417 Expectation Failed" gives 417. The min keeps
      // the pointer inside a shorter reply, where atoi then gives 0 and the text is sent as an
      // interim answer.
      int code =
          std::atoi(options_.expectReply.c_str() + std::min<std::size_t>(9, options_.expectReply.size()));
      if (code >= 200) {
        // A final answer instead of 100: the body is never read. The request is on
        // record before the client can see the answer.
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req);
          changed_.notify_all();
        }
        conn->write(options_.expectReply);
        return;
      }
      conn->write(options_.expectReply);
    }
    auto te = req.field("Transfer-Encoding");
    // Looked at before Content-Length, so chunked framing wins when a request carries both.
    if (te && te->find("chunked") != std::string::npos) {
      req.chunked = true;
      for (;;) {
        auto sizeLine = conn->line();
        if (!sizeLine) return;
        // strtoul stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=y" gives 26.
        std::size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
        if (size == 0) {
          // Trailer fields are read off the stream but not stored; left in the buffer they would
          // be taken for the next request line.
          while (true) {  // trailer section up to the blank line
            auto t = conn->line();
            if (!t) return;
            if (t->empty()) break;
          }
          break;
        }
        std::string crlf;
        // The second read takes the CR LF that follows the chunk's data, leaving the buffer at the
        // next size line.
        if (!conn->exactly(size, req.body) || !conn->exactly(2, crlf)) return;
      }
    } else if (auto cl = req.field("Content-Length")) {
      // A request with neither field has no body, and nothing more is read for it.
      if (!conn->exactly(std::strtoul(cl->c_str(), nullptr, 10), req.body)) return;
    }
    req.bodyRead = true;
    req.bodyAt = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      // Stored before the handler runs, so a test that has seen the answer also finds the request
      // in requests().
      requests_.push_back(req);
      changed_.notify_all();
    }
    MockExchange x(req, *conn);
    handler_(x);
    closeAfter = x.close_;
    // Otherwise the loop parses the next request on the same connection, starting with bytes
    // already in the buffer, which is what makes pipelining work.
    if (closeAfter || stopping_) return;
  }
}

void MockUpstream::tunnel(MockExchange::Conn& conn, const RawRequest& req) {
  {
    std::lock_guard lock(mutex_);
    tunnels_.push_back(req.target);
    // A CONNECT shows up in requests() as well as in tunnels(), so it counts towards
    // waitForRequests().
    requests_.push_back(req);
    changed_.notify_all();
  }
  auto colon = req.target.rfind(':');
  int port = colon == std::string::npos ? 443 : std::atoi(req.target.c_str() + colon + 1);
  int upstream = connectLoopback(port);
  if (upstream < 0) {
    conn.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
  // A client may send its first tunnel bytes along with the CONNECT. They are already in buf,
  // where the pumps do not look, so they have to be forwarded first.
  if (!conn.buf.empty()) ::send(upstream, conn.buf.data(), conn.buf.size(), MSG_NOSIGNAL);
  if (conn.ssl != nullptr) {
    pumpTls(conn.ssl, conn.fd, upstream);
  } else {
    pump(conn.fd, upstream);
  }
  ::close(upstream);
}

// ---------------------------------------------------------------------------------------
// Answer helpers

std::string answer(int status, const Fields& fields, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
  // True when no Content-Length is to be added: for 1xx, 204 and 304, or when the caller's fields
  // already set the framing. So answer(200, {}, "hi") gains "Content-Length: 2", while a test can
  // declare a length that does not match the body.
  bool framed = status < 200 || status == 204 || status == 304;
  for (const auto& [n, v] : fields) {
    out += n + ": " + v + "\r\n";
    if (iequals(n, "Content-Length") || iequals(n, "Transfer-Encoding")) framed = true;
  }
  if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string chunked(const std::vector<std::string>& pieces, const Fields& trailers) {
  std::string out;
  char size[32];
  for (const auto& p : pieces) {
    // A chunk of size zero would end the body early, so empty pieces are dropped. The pieces "abc"
    // and "" give "3\r\nabc\r\n0\r\n\r\n".
    if (p.empty()) continue;
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  out += "0\r\n";
  for (const auto& [n, v] : trailers) out += n + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below has
  // room to complete. The unused tail is cut off afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// ---------------------------------------------------------------------------------------
// TestCa

const TestCa& TestCa::instance() {
  // Never destroyed: the exit handler below still reads it after static destructors ran.
  static const TestCa& ca = *[] {
    // Runs once, as the initialiser of a function-local static: threads that arrive together wait
    // for it, and if it throws, the next call tries again.
    auto* made = new TestCa;
    TestCa& c = *made;
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-ca-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    c.dir = tmpl;
    c.caFile = c.dir + "/ca.pem";
    c.certFile = c.dir + "/server.pem";
    c.keyFile = c.dir + "/server.key";
    std::string caKey = c.dir + "/ca.key";
    std::string csr = c.dir + "/server.csr";
    std::string ext = c.dir + "/ext.cnf";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before openssl reads it.
    std::ofstream(ext)
        << "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:endpoint.test,DNS:sub.endpoint.test,"
           "DNS:other.test,DNS:api.rollbar.com\n"
           "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    auto openssl = [](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/openssl");
      RunResult r = run(args);
      if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    };
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             caKey, "-out", c.caFile, "-days", "2", "-subj", "/CN=orvane test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // Creates the server's key and a signing request. The next command signs it with the CA key
    // and takes the host names from the extension file.
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             c.keyFile, "-out", csr, "-subj", "/CN=localhost"});
    openssl({"x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
             c.certFile, "-days", "2", "-extfile", ext});
    c.untrustedCertFile = c.dir + "/untrusted.pem";
    c.untrustedKeyFile = c.dir + "/untrusted.key";
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             c.untrustedKeyFile, "-out", c.untrustedCertFile, "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    std::atexit([] { std::filesystem::remove_all(TestCa::instance().dir); });
    return made;
  }();
  return ca;
}

void trustTestCa() {
  // OpenSSL reads this variable when a context loads its default trust locations, so the call has
  // to come before the client under test does that.
  setenv("SSL_CERT_FILE", TestCa::instance().caFile.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

// ---------------------------------------------------------------------------------------
// TcpForwarder

TcpForwarder::TcpForwarder(int target) : target_(target) {
  listenFd_ = listenLoopback(port_);
  acceptThread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Counted before the target is dialled, so a connection whose target cannot be reached is
      // included.
      ++connections_;
      int up = connectLoopback(target_);
      std::lock_guard lock(mutex_);
      // A failed dial drops only this client and accepting goes on; during shutdown both sockets
      // are closed and the thread ends.
      if (up < 0 || stopping_) {
        ::close(fd);
        if (up >= 0) ::close(up);
        if (stopping_) return;
        continue;
      }
      // The relay threads only shut these sockets down. They are closed in the destructor after
      // all joins, so it never acts on a number that has been reused.
      fds_.push_back(fd);
      fds_.push_back(up);
      threads_.emplace_back([fd, up] {
        pump(fd, up);
        ::shutdown(fd, SHUT_RDWR);
        ::shutdown(up, SHUT_RDWR);
      });
    }
  });
}

TcpForwarder::~TcpForwarder() {
  // The same order as in ~MockUpstream: the accept thread has to be gone before fds_ and threads_
  // are final.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

// ---------------------------------------------------------------------------------------
// H2Server

bool H2Server::available() {
  return ::access("/usr/sbin/nghttpd", X_OK) == 0 || ::access("/usr/bin/nghttpd", X_OK) == 0;
}

H2Server::H2Server(int maxConcurrentStreams) {
  const TestCa& ca = TestCa::instance();
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-h2-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  docroot_ = tmpl;
  std::string program = ::access("/usr/sbin/nghttpd", X_OK) == 0 ? "/usr/sbin/nghttpd" : "nghttpd";
  // The free port is chosen before nghttpd binds it, so something else can take it in between.
  // Each of up to five attempts picks a port again, and a set forwarder_ marks success for both
  // loops.
  for (int attempt = 0; attempt < 5 && !forwarder_; ++attempt) {
    port_ = freeLoopbackPort();
    process_.emplace(Process::start({program, "-a", "127.0.0.1", "-d", docroot_, "--echo-upload", "-m",
                                     std::to_string(maxConcurrentStreams), std::to_string(port_), ca.keyFile,
                                     ca.certFile}));
    // Up to 400 tries with 10 ms between them give each process at least four seconds to start
    // listening.
    for (int i = 0; i < 400; ++i) {
      int fd = connectLoopback(port_);
      if (fd >= 0) ::close(fd);
      // Another test's listener may hold the port: only nghttpd's own will do.
      if (fd >= 0 && ownsListener(process_->pid(), port_)) {
        forwarder_ = std::make_unique<TcpForwarder>(port_);
        break;
      }
      // The process has already exited, for instance because it could not bind the port, so the
      // remaining tries are pointless.
      if (process_->wait(0ms)) break;
      usleep(10000);
    }
    if (!forwarder_) process_.reset();
  }
  if (!forwarder_) throw std::runtime_error("nghttpd did not start");
}

H2Server::~H2Server() {
  // The relay goes first, while its target still runs, and the document root last, once the
  // process that serves it is gone.
  forwarder_.reset();
  process_.reset();
  std::filesystem::remove_all(docroot_);
}

void H2Server::addFile(const std::string& name, const std::string& content) {
  std::ofstream(docroot_ + "/" + name, std::ios::binary) << content;
}

std::string H2Server::url(std::string_view path) const {
  // Points at the relay and not at nghttpd's own port_, so that the relay counts the client's
  // connections.
  return "https://localhost:" + std::to_string(forwarder_->port()) + std::string(path);
}

}  // namespace orvane::test
