// Mock servers for tests that exercise outbound HTTP: a scripted HTTP/1.1 server (plain or
// TLS), which can also act as a forward proxy, a throwaway certificate authority, an
// HTTP/2 server (Debian's nghttpd) and a TCP forwarder that counts connections.
//
// Typical use:
//
//   MockUpstream up([](MockExchange& x) {
//     x.write(answer(200, {{"Content-Type", "application/json"}}, R"({"err":0})"));
//   });
//   ... send to up.url("/api/1/item/") ...
//   auto reqs = up.requests();   // what reached the server, in order
//
// Each accepted connection is served by a thread of its own, requests one after another.
// The handler runs on that thread and writes raw answer bytes, so it can send interim
// answers, chunked or gzip bodies, a body in slow pieces, or nothing at all (it may block
// until the client hangs up; see MockExchange::waitForPeerClose).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

namespace orvane::test {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RawRequest {
  std::string method;
  std::string target;  // as on the request line (absolute form when sent to a proxy)
  std::string version;
  Fields fields;     // in the order received, names as sent
  std::string head;  // the raw bytes of the request line and fields, blank line included
  std::string body;  // de-chunked when it came chunked
  bool chunked = false;
  bool bodyRead = false;                         // false when an answer to "Expect" ended the exchange first
  int connection = 0;                            // 1-based number of the connection it came on
  std::chrono::steady_clock::time_point headAt;  // when the head was complete
  std::chrono::steady_clock::time_point bodyAt;  // when the body was complete

  // The value of the first field named `name` (any case).
  std::optional<std::string> field(std::string_view name) const;
  // Every value of `name` (any case), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The field names in the order received.
  std::vector<std::string> names() const;
};

// What a handler works with: the request and the connection to answer on.
class MockExchange {
 public:
  const RawRequest& request;

  // Writes raw bytes on the connection; false once the client has gone.
  bool write(std::string_view bytes);
  // Closes the connection after the handler returns (no further request is read).
  void closeAfter() { close_ = true; }
  // Writes the last bytes of the connection: on plain TCP they go in one segment with the
  // FIN, so that the client's kernel has both before it reports either. The connection
  // closes after the handler returns.
  bool writeAndClose(std::string_view bytes);
  // Waits until the client closes its end (or `timeout` passes); true when it did.
  bool waitForPeerClose(std::chrono::milliseconds timeout = 10s);

 private:
  friend class MockUpstream;
  struct Conn;
  MockExchange(const RawRequest& r, Conn& c) : request(r), conn_(c) {}
  Conn& conn_;
  bool close_ = false;
};

using MockHandler = std::function<void(MockExchange&)>;

struct MockOptions {
  // Serve HTTPS with the TestCa's server certificate (names: localhost, 127.0.0.1,
  // endpoint.test, sub.endpoint.test, other.test, api.rollbar.com). ALPN is not offered:
  // HTTP/1.1 only.
  bool tls = false;
  // With `tls`: present a self-signed certificate for localhost and 127.0.0.1 instead, which
  // no trust store holds.
  bool untrusted = false;
  // With `tls`: speak TLS 1.2 at most.
  bool tls12 = false;
  // The port to listen on at 127.0.0.1; 0 lets the kernel pick a free one. A fixed port is
  // for tests in a network namespace of their own (e.g. 443 for a service's real address).
  int port = 0;
  // Bytes written when a request carries "Expect: 100-continue", before its body is read.
  // Empty: nothing is written and the body is read as it comes. A final answer here (status
  // 200 or more) ends the exchange: the body is not read and the connection is closed.
  std::string expectReply = "HTTP/1.1 100 Continue\r\n\r\n";
  // Act as a forward proxy: a CONNECT request is answered "200 Connection established" and
  // tunnelled to 127.0.0.1 on the port it names (the host name is not resolved, so tests
  // can use names that exist nowhere); every other request goes to the handler as usual,
  // with its absolute-form target.
  bool proxy = false;
};

class MockUpstream {
 public:
  explicit MockUpstream(MockHandler handler, MockOptions options = {});
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>", or "https://localhost:<port><path>" with TLS.
  std::string url(std::string_view path = "/") const;
  // Like url() with another host name (which must lead to 127.0.0.1, e.g. through a proxy).
  std::string urlFor(std::string_view host, std::string_view path = "/") const;

  int connections() const { return connections_.load(); }
  // With TLS: the connections whose handshake resumed an earlier session.
  int resumed() const { return resumed_.load(); }
  std::vector<RawRequest> requests() const;
  // CONNECT targets seen by a proxy, in order ("host:port").
  std::vector<std::string> tunnels() const;
  // Waits until at least `n` requests were read whole (or an Expect answer ended them).
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

 private:
  void acceptLoop();
  void serve(std::shared_ptr<MockExchange::Conn> conn, int number);
  void tunnel(MockExchange::Conn& conn, const RawRequest& req);

  MockHandler handler_;
  MockOptions options_;
  int listenFd_ = -1;
  int port_ = 0;
  void* sslCtx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RawRequest> requests_;
  std::vector<std::string> tunnels_;
  std::vector<std::shared_ptr<MockExchange::Conn>> conns_;
  std::vector<std::thread> threads_;
};

// A complete answer: status line (with the code's usual phrase), the fields in order, a
// Content-Length unless `fields` name Content-Length or Transfer-Encoding (or the status
// has no body), then `body`.
std::string answer(int status, const Fields& fields = {}, std::string_view body = {});
// A chunked body: each piece as one chunk, then the last chunk and optional trailer fields.
std::string chunked(const std::vector<std::string>& pieces, const Fields& trailers = {});
// `data` compressed as one gzip member.
std::string gzip(std::string_view data);

// A certificate authority made for this test process (EC P-256, one server certificate),
// in a temporary directory that is removed at exit; beside it a certificate it did not sign.
struct TestCa {
  std::string dir;
  std::string caFile;    // the CA certificate (PEM)
  std::string certFile;  // the server certificate (PEM), signed by the CA
  std::string keyFile;   // its private key (PEM)
  // A self-signed certificate for localhost and 127.0.0.1 (PEM) that nothing trusts, and its key.
  std::string untrustedCertFile;
  std::string untrustedKeyFile;
  static const TestCa& instance();
};

// Points SSL_CERT_FILE at the TestCa (and unsets SSL_CERT_DIR). The outbound transport
// reads these once, at its first request: call this before any outbound request of the
// process, e.g. from a global test environment.
void trustTestCa();

// Accepts connections on 127.0.0.1:<port()> and relays each to 127.0.0.1:<target>,
// counting them.
class TcpForwarder {
 public:
  explicit TcpForwarder(int target);
  ~TcpForwarder();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // With TLS: the connections whose handshake resumed an earlier session.
  int resumed() const { return resumed_.load(); }

 private:
  int target_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// An HTTP/2 server over TLS (nghttpd with the TestCa's certificate) behind a
// TcpForwarder, so that tests can count the connections made to it. It serves the files
// of a temporary document root (addFile) and echoes the body of POST and PUT requests.
class H2Server {
 public:
  explicit H2Server(int maxConcurrentStreams = 100);
  ~H2Server();
  // Adds a file under the document root; it is served at "/<name>".
  void addFile(const std::string& name, const std::string& content);
  // "https://localhost:<port><path>" (through the forwarder).
  std::string url(std::string_view path = "/") const;
  int connections() const { return forwarder_->connections(); }
  static bool available();  // whether nghttpd is installed

 private:
  std::string docroot_;
  int port_ = 0;
  std::optional<Process> process_;
  std::unique_ptr<TcpForwarder> forwarder_;
};

}  // namespace orvane::test
