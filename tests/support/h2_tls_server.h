// A scripted HTTP/2 server over TLS on 127.0.0.1 for tests of the outbound transport on real
// sockets: H2Peer behind the TestCa's certificate, one thread per connection. ALPN offers
// "h2" only (a client that does not take it fails the handshake), or "http/1.1" only when
// asked, with the same handler behind a small HTTP/1.1 loop.
//
// Typical use:
//
//   H2TlsServer server([](const H2ServerRequest& r) {
//     H2Reply reply;
//     reply.body = r.body;  // echo
//     return reply;
//   }, {.maxConcurrentStreams = 2});
//   ... send to server.url("/item") ...
//   server.requests();     // what reached the handler, in order
//   server.connections();  // connections accepted
//
// The handler runs on the connection's thread, once per request it processes: when the
// request's END_STREAM arrives, or as soon as its HEADERS have with answerOnHead. Requests
// the script refuses, and those above a GOAWAY, never reach it. H2Reply::when is not used
// (the script decides when to answer); the rest of the reply is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/h2_peer.h"

struct ssl_st;  // OpenSSL's SSL

namespace orvane::test {

// One request that the server processed, as far as it has arrived.
struct H2ServerRequest {
  int connection = 0;       // 1-based, in the order the connections were accepted
  std::int32_t stream = 0;  // its stream; 0 for a request that came over HTTP/1.1
  // As received: the pseudo-header fields first (":method", ":path", ...; on HTTP/1.1 the
  // request line as ":method" and ":path"), then the fields.
  Fields fields;
  std::string body;                            // what arrived of the body, until the stream closed
  bool complete = false;                       // the whole body arrived (END_STREAM, or Content-Length)
  std::size_t answerSent = 0;                  // answer body bytes sent in DATA frames so far
  std::optional<std::uint32_t> resetByClient;  // the code of the client's RST_STREAM, if any
  bool closed = false;                         // the stream closed on the server

  // The value of the first field named `name` (any letter case), if any.
  std::optional<std::string> field(std::string_view name) const;
};

using H2ServerHandler = std::function<H2Reply(const H2ServerRequest&)>;

struct H2ServerScript {
  std::uint32_t maxConcurrentStreams = 100;  // announced in the server's SETTINGS
  bool http1Only = false;                    // ALPN "http/1.1" only, served as HTTP/1.1
  bool pingAck = true;                       // false: PINGs go unanswered
  bool windowUpdates = true;                 // false: request bodies are never acknowledged
  bool answerOnHead = false;                 // the handler runs once HEADERS arrive, before the body
  // RST_STREAM(REFUSED_STREAM) for the Nth stream the server sees (1-based, counted over all
  // connections); 0: none.
  int refuseStream = 0;
  // GOAWAY once a connection has seen this many streams (0: never), naming goAwayLastStreamId
  // as its last stream, or the stream that reached the count when that is negative. Streams
  // above it are left unprocessed; the connection closes once the others have ended.
  int goAwayAfter = 0;
  std::int32_t goAwayLastStreamId = -1;
};

class H2TlsServer {
 public:
  explicit H2TlsServer(H2ServerHandler handler, H2ServerScript script = {});
  ~H2TlsServer();
  H2TlsServer(const H2TlsServer&) = delete;
  H2TlsServer& operator=(const H2TlsServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port><path>".
  std::string url(std::string_view path = "/") const;

  int connections() const { return connections_.load(); }
  std::vector<H2ServerRequest> requests() const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Streams that never reached the handler: refused by the script, or above a GOAWAY.
  int unprocessed() const;
  // The most streams open at once on one connection.
  std::size_t maxOpenStreams() const;
  // The most connections at once that were accepted and whose client hello had not yet
  // been read (their dial still under way on the client's side).
  int maxOpening() const;

  // While held, the answers of processed requests wait; release sends them.
  void holdAnswers() { held_ = true; }
  void releaseAnswers() { held_ = false; }

 private:
  struct Conn;
  class H2Loop;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  void serveHttp1(Conn& conn);
  // Adds a processed request; returns its index in requests_.
  std::size_t record(H2ServerRequest request);
  void countUnprocessed();
  // The connection's handshake and preface are over, or it ended before them.
  void endOpening(Conn& conn);
  static int onClientHello(ssl_st* ssl, int* alert, void* arg);

  H2ServerHandler handler_;
  H2ServerScript script_;
  void* sslCtx_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<H2ServerRequest> requests_;
  int streamsSeen_ = 0;
  int unprocessed_ = 0;
  std::size_t maxOpenStreams_ = 0;
  int opening_ = 0;
  int maxOpening_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::test
