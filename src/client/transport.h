// The outbound transport: one libcurl multi handle driven by Asio on an io_context that
// one thread runs. Each thread that runs one of the server's io_contexts has a transport of
// its own on that io_context, made at its first exchange, so that a relayed item never
// leaves its connection's thread. Every other caller (tests, tools, anything outside the
// server) uses the process-wide transport, which runs on a thread of its own. The curl
// handles of a transport are only ever touched on its io_context's thread ("transport
// side" below); callers on any executor start exchanges and await their results through a
// channel. The proxy settings and the CA store are read once per process and shared by all
// transports.
//
// One Exchange is one request/answer on the wire (one hop of a redirect chain). Its
// channel carries, in order: one head message (an error, or success with head() filled),
// then for the final answer the body in pieces, then an empty piece at its end or an
// error. A full channel pauses the transfer (CURL_WRITEFUNC_PAUSE); reading resumes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/answer_head.h"
#include "client/hop.h"
#include "client/proxy_env.h"
#include "http/header_map.h"

namespace orvane {

const boost::system::error_category& curlErrorCategory();

class Transport;

class Exchange final : public HopExchange, public std::enable_shared_from_this<Exchange> {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  Exchange(Transport& transport, HopRequest hopRequest);
  ~Exchange() override;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Caller side: one coroutine at a time.
  // The final answer's head (or a followed redirect's), or the failure that came first.
  boost::asio::awaitable<boost::system::result<HopHead>> head() override;
  // The next body piece; an empty piece marks the end.
  boost::asio::awaitable<boost::system::result<std::string>> piece() override;
  // Stops the transfer if it still runs; safe from any thread, more than once.
  void close() override;

 private:
  friend class Transport;
  struct Callbacks;

  // Transport side.
  void setUp();
  void launch();
  void finish(boost::system::error_code ec, bool completed = false);
  void deliver(boost::system::error_code ec);
  void resume();
  bool isHttp2() const;
  bool awaitsContinue() const;

  Transport& transport_;
  HopRequest hopRequest_;
  Channel channel_;
  std::atomic<bool> pauseHint_{false};

  // Owned by the transport side until the head message is sent; the caller reads it afterwards.
  HopHead head_;

  // Transport side state.
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::shared_ptr<Exchange> self_;  // holds the exchange while curl knows it
  AnswerHeadReader reader_;
  boost::system::error_code abortReason_;
  bool closed_ = false;
  bool headDone_ = false;       // the final head ended
  bool headSent_ = false;       // the head message went out
  bool stoppedAtHead_ = false;  // readBody=false, or a 417 that curl wants to send again
  bool draining_ = false;       // a followed redirect's body is read and dropped
  std::size_t drained_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  bool watchingDeadline_ = false;  // waits for its head within a deadline
  bool admitted_ = false;          // counted in its origin's active exchanges
  bool opener_ = false;            // admitted to open a further HTTP/2 connection
  // In the transport's list of exchanges that curl holds.
  Exchange* prevLive_ = nullptr;
  Exchange* nextLive_ = nullptr;
};

class Transport {
 public:
  // The process-wide transport, made (and the environment read) at the first call.
  static Transport& instance();
  // The calling thread's transport: the one of the server io_context that the thread runs,
  // made at the first call, or else the process-wide one.
  static Transport& forThisThread();

  // Starts one exchange; safe from any thread.
  std::shared_ptr<Exchange> start(HopRequest hopRequest);

  const ProxySelector& proxySelector() const;

  // Exchanges that curl still holds (for tests: a dropped body must not leave one behind).
  std::size_t runningExchanges() const { return running_.load(); }

 private:
  friend class Exchange;
  struct SocketState;
  struct Callbacks;
  class Local;
  struct Origin {
    bool known = false;  // whether the protocol is known (from a first exchange)
    bool http2 = false;
    std::size_t active = 0;       // exchanges handed to curl
    std::size_t connections = 1;  // HTTP/2 connections we believe exist
    bool opening = false;         // an exchange is opening a further connection
    std::deque<std::shared_ptr<Exchange>> waiting;
  };

  Transport();                                       // on a thread of its own
  explicit Transport(boost::asio::io_context& ioc);  // on a server io_context
  ~Transport();
  void setUpMulti();
  void shutdown();
  void run();
  void add(const std::shared_ptr<Exchange>& x);
  void remove(Exchange& x);
  curl_socket_t onOpen(const curl_sockaddr& address);
  bool onClose(curl_socket_t s);
  void onSocket(curl_socket_t s, int what, SocketState* state);
  void arm(const std::shared_ptr<SocketState>& state);
  void onTimer(long ms);
  void armTimer(std::chrono::steady_clock::time_point at);
  void action(curl_socket_t s, int mask);
  void reap();
  void resizePool();
  void watchDeadline(std::chrono::steady_clock::time_point deadline);
  void armSweep(std::chrono::steady_clock::time_point at);
  void sweepDeadlines();
  CURL* takeEasy();
  void recycleEasy(CURL* e, bool reusable);
  void admit(const std::shared_ptr<Exchange>& x);
  void connected(Exchange& x, bool http2);
  void release(Exchange& x);
  void drain(Origin& o);

  std::unique_ptr<boost::asio::io_context> ownContext_;  // the process-wide transport's
  boost::asio::io_context& ioc_;
  // Every handler of the transport runs here: one thread runs the io_context, so they never
  // run at the same time.
  boost::asio::io_context::executor_type executor_;
  boost::asio::steady_timer timer_;  // for curl's deadline
  std::chrono::steady_clock::time_point curlDue_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerAt_ = std::chrono::steady_clock::time_point::max();
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets_;
  std::unordered_map<std::string, Origin> origins_;
  std::atomic<std::size_t> running_{0};
  // Transport side state of resizePool().
  std::size_t peakRunning_ = 0;
  std::chrono::steady_clock::time_point peakAt_;
  std::size_t poolCap_ = 0;
  std::vector<CURL*> spareEasy_;          // reset before reuse
  Exchange* live_ = nullptr;              // the exchanges that curl holds
  boost::asio::steady_timer sweepTimer_;  // for the earliest head deadline
  std::chrono::steady_clock::time_point sweepAt_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace orvane
