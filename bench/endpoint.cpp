// A fast stand-in for the item endpoint, for the relay benchmarks. It answers every
// request with a small JSON body shaped like the service's, after an optional fixed
// delay, over plain HTTP/1.1 or over TLS with HTTP/2 or HTTP/1.1 chosen by ALPN, so that
// the relay and the proxies it is compared with all talk to the same peer. It counts the
// connections it accepts (the figure that shows how many upstream connections a relay
// needed) and the requests it answers (compared with what the clients sent, so that an
// item delivered twice shows).
//
//   bench_endpoint --port N [--threads N] [--delay-ms N] [--tls CERT KEY] [--max-streams N]
//                  [--keepalive-requests N] [--window BYTES]
//
// --keepalive-requests N ends every connection after N requests, as nginx's directive of
// that name does: on HTTP/2 a GOAWAY naming the Nth stream as the last one processed,
// streams above it refused, the connection closed once the rest are answered; on HTTP/1.1
// "Connection: close" on the Nth answer. 0 (the default) keeps connections open.
//
// --window BYTES: the HTTP/2 receive windows it announces, for each stream and for the whole
// connection. Without it, nghttp2's defaults: 65,535 bytes each.
//
// Prints "ready" once it listens. On SIGUSR1 it prints its counts and goes on, on SIGTERM or
// SIGINT it prints them and exits:
// "connections=<accepted> max_open=<most open at once> requests=<answered>
//  refused=<requests reset or dropped past a connection's limit> limit_closes=<connections
//  ended by --keepalive-requests>" (one line).
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct Options {
  int port = 0;
  int threads = 1;
  int delayMs = 0;
  int maxStreams = 100;
  unsigned long keepaliveRequests = 0;  // 0: no limit
  std::uint32_t window = 0;             // 0: nghttp2's default receive windows
  std::string cert;
  std::string key;
};

std::atomic<unsigned long> gAccepted{0};
std::atomic<long> gOpen{0};
std::atomic<long> gMaxOpen{0};
std::atomic<unsigned long> gRequests{0};
std::atomic<unsigned long> gRefused{0};
std::atomic<unsigned long> gLimitCloses{0};

constexpr std::string_view kBody =
    R"({"err":0,"result":{"id":null,"uuid":"8a1c5e2f4b7d4c0e9f3a6b1d2c4e5f70"}})";
std::string gHttp1Answer;
std::string gHttp1LastAnswer;  // the same with "Connection: close"

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class OpenCount {
 public:
  OpenCount() {
    ++gAccepted;
    long now = ++gOpen;
    long seen = gMaxOpen.load();
    while (now > seen && !gMaxOpen.compare_exchange_weak(seen, now)) {
    }
  }
  ~OpenCount() { --gOpen; }
};

// The declared body length of a request head; 0 without Content-Length. The benchmark's
// clients never send chunked bodies.
std::size_t contentLength(std::string_view head) {
  std::size_t pos = 0;
  while ((pos = head.find('\n', pos)) != std::string_view::npos) {
    ++pos;
    constexpr std::string_view kName = "content-length:";
    if (head.size() - pos < kName.size()) break;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(head[pos + i])) == kName[i];
    }
    if (match) return std::strtoull(head.data() + pos + kName.size(), nullptr, 10);
  }
  return 0;
}

tcp::socket& tcpLayer(tcp::socket& s) {
  return s;
}
tcp::socket& tcpLayer(asio::ssl::stream<tcp::socket>& s) {
  return s.next_layer();
}

// Ends a connection that we chose to end, the way nginx's lingering close does. The peer may
// still be sending (requests it wrote before our last answer reached it); closing a socket
// with unread bytes resets the connection, and a reset can destroy answers the peer has not
// read yet. So: TLS close_notify, no more sending, then read and drop until the peer closes,
// for a second at most each.
template <class Stream>
asio::awaitable<void> closeAfterLimit(Stream& s) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(s.get_executor());
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    timer.expires_after(1s);
    co_await (s.async_shutdown(kAwait) || timer.async_wait(kAwait));
  }
  tcp::socket& socket = tcpLayer(s);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
      if (ec) co_return;
    }
  };
  timer.expires_after(1s);
  co_await (drain() || timer.async_wait(kAwait));
}

template <class Stream>
asio::awaitable<void> serveHttp1(Stream& s, const Options& o) {
  std::string in;
  std::array<char, 16384> chunk;
  asio::steady_timer timer(s.get_executor());
  unsigned long answered = 0;  // on this connection
  for (;;) {
    // Answer every request that is complete in the buffer (pipelining included), up to the
    // connection's limit; complete requests past it are dropped with the connection.
    std::size_t complete = 0;
    bool last = false;
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::size_t total = end + 4 + contentLength(std::string_view(in).substr(0, end + 2));
      if (in.size() < total) break;
      in.erase(0, total);
      if (last) {
        ++gRefused;
        continue;
      }
      ++complete;
      last = o.keepaliveRequests > 0 && answered + complete == o.keepaliveRequests;
    }
    if (complete > 0) {
      if (o.delayMs > 0) {
        timer.expires_after(std::chrono::milliseconds(o.delayMs));
        co_await timer.async_wait(kAwait);
      }
      std::string out;
      for (std::size_t i = 0; i < complete; ++i) {
        out += last && i + 1 == complete ? gHttp1LastAnswer : gHttp1Answer;
      }
      answered += complete;
      gRequests += complete;
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kAwait);
      if (ec) co_return;
      if (last) {
        ++gLimitCloses;
        co_await closeAfterLimit(s);
        co_return;
      }
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kAwait);
    if (ec) co_return;
    in.append(chunk.data(), n);
  }
}

// HTTP/2 through nghttp2's in-memory interface: bytes read go to mem_recv, whatever the
// session wants to send is written before the next read.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void*) {
  std::size_t n = std::min(length, kBody.size());  // the body always fits one frame
  std::memcpy(buf, kBody.data(), n);
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// One HTTP/2 connection's count of streams against --keepalive-requests.
struct StreamLimit {
  unsigned long limit = 0;      // 0: no limit
  unsigned long begun = 0;      // streams opened by the client so far
  std::int32_t lastStream = 0;  // the last stream id our GOAWAY names; 0 before it
};

int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
  auto& streams = *static_cast<StreamLimit*>(userData);
  std::int32_t id = frame->hd.stream_id;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // Streams open in increasing id order, so the Nth one is the highest id we process.
    // nghttp2 ignores streams that open after the GOAWAY is sent; those that opened in the
    // meantime are refused, which tells the client it may send them again elsewhere.
    if (streams.lastStream != 0) {
      ++gRefused;
      return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM) == 0
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (streams.limit > 0 && ++streams.begun == streams.limit) {
      streams.lastStream = id;
      ++gLimitCloses;
      if (nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
  }
  if (streams.lastStream != 0 && id > streams.lastStream) return 0;  // refused above
  bool requestDone = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                     (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!requestDone) return 0;
  static const std::string length = std::to_string(kBody.size());
  nghttp2_nv nva[] = {header(":status", "200"), header("content-type", "application/json"),
                      header("content-length", length)};
  nghttp2_data_provider body{};
  body.read_callback = readBody;
  ++gRequests;
  return nghttp2_submit_response(session, id, nva, std::size(nva), &body) == 0 ? 0
                                                                               : NGHTTP2_ERR_CALLBACK_FAILURE;
}

template <class Stream>
asio::awaitable<void> serveHttp2(Stream& s, const Options& o) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  StreamLimit streams{.limit = o.keepaliveRequests};
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new(&session, callbacks, &streams);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(o.maxStreams)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.window}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, o.window != 0 ? 2 : 1);
  if (o.window != 0) {
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(o.window));
  }

  std::array<uint8_t, 16384> chunk;
  std::string out;
  bool failed = false;
  while (!failed) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (failed) break;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kAwait);
      if (ec) {
        failed = true;
        break;
      }
    }
    // Both false once our GOAWAY is sent and its streams are answered.
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) break;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kAwait);
    failed = ec || nghttp2_session_mem_recv(session, chunk.data(), n) < 0;
  }
  nghttp2_session_del(session);
  if (!failed && streams.lastStream != 0) co_await closeAfterLimit(s);
}

asio::awaitable<void> serveConnection(tcp::socket socket, asio::ssl::context* tls, const Options& o) {
  OpenCount count;
  socket.set_option(tcp::no_delay(true));
  if (tls == nullptr) {
    co_await serveHttp1(socket, o);
    co_return;
  }
  asio::ssl::stream<tcp::socket> s(std::move(socket), *tls);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (ec) co_return;
  const unsigned char* proto = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &length);
  if (std::string_view(reinterpret_cast<const char*>(proto), proto == nullptr ? 0 : length) == "h2") {
    co_await serveHttp2(s, o);
  } else {
    co_await serveHttp1(s, o);
  }
}

// ALPN: h2 when the client offers it, else HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
  static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kOffer, sizeof kOffer - 1, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::ssl::context* tls, const Options& o) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // EMFILE and the like: the benchmark sees the failures on its side
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), tls, o), asio::detached);
  }
}

void report() {
  std::printf("connections=%lu max_open=%ld requests=%lu refused=%lu limit_closes=%lu\n", gAccepted.load(),
              gMaxOpen.load(), gRequests.load(), gRefused.load(), gLimitCloses.load());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      o.port = std::atoi(next());
    } else if (a == "--threads") {
      o.threads = std::max(1, std::atoi(next()));
    } else if (a == "--delay-ms") {
      o.delayMs = std::atoi(next());
    } else if (a == "--max-streams") {
      o.maxStreams = std::atoi(next());
    } else if (a == "--keepalive-requests") {
      o.keepaliveRequests = std::strtoul(next(), nullptr, 10);
    } else if (a == "--window") {
      o.window = static_cast<std::uint32_t>(std::clamp(std::strtoul(next(), nullptr, 10), 1ul, 0x7fffffffUL));
    } else if (a == "--tls") {
      o.cert = next();
      o.key = next();
    } else {
      std::fprintf(stderr,
                   "usage: %s --port N [--threads N] [--delay-ms N] [--tls CERT KEY] [--max-streams N] "
                   "[--keepalive-requests N] [--window BYTES]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
      "\r\n";
  gHttp1Answer = head + "\r\n" + std::string(kBody);
  gHttp1LastAnswer = head + "Connection: close\r\n\r\n" + std::string(kBody);

  asio::io_context io(o.threads);
  asio::ssl::context tlsContext(asio::ssl::context::tls_server);
  asio::ssl::context* tls = nullptr;
  if (!o.cert.empty()) {
    tlsContext.use_certificate_chain_file(o.cert);
    tlsContext.use_private_key_file(o.key, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tlsContext.native_handle(), selectProtocol, nullptr);
    tls = &tlsContext;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([](const boost::system::error_code&, int) {
    report();
    std::_Exit(0);
  });
  // SIGUSR1: the counts so far, for a benchmark that compares them between its runs.
  asio::signal_set reportSignal(io, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> onReport =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        report();
        reportSignal.async_wait(onReport);
      };
  reportSignal.async_wait(onReport);
  std::signal(SIGPIPE, SIG_IGN);

  // Listening only now: whoever sees the port open may send the signals above.
  tcp::acceptor acceptor(io);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port));
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(io, acceptLoop(acceptor, tls, o), asio::detached);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (int i = 1; i < o.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
