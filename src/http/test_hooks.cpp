/*
 * Handlers that turn what the server parsed, and how it sends answers, into something a client can
 * observe. Each is a coroutine that shares no state with the others and is reached only after
 * registerTestHooks has bound it to its path. Header fields are set before writeHeader or the
 * first write. Two handlers take their instructions from the query through queryValues.
 */
#include "http/test_hooks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

// Kept out of line so that the trace of the failure shows a frame of its own.
[[gnu::noinline]] void failOnPurpose() {
  throw std::runtime_error("test hook failure");
}

boost::asio::awaitable<void> throwingHandler(ResponseWriter& w, Request&) {
  w.header().set("X-Test", "never sent");
  failOnPurpose();
  // Makes this function a coroutine, so the exception surfaces when the result is awaited, not at
  // the call.
  co_return;
}

boost::asio::awaitable<void> slowHandler(ResponseWriter& w, Request&) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  // as_tuple returns the wait's error instead of throwing; it is dropped, so a cancelled wait
  // still goes on to the answer.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  co_await w.write("slow answer\n");
}

boost::asio::awaitable<void> echoHandler(ResponseWriter& w, Request& r) {
  std::string body;
  BodyLease lease;
  boost::system::error_code ec = co_await readWholeBody(r, body, 16 << 20, lease);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  if (ec) {
    w.writeHeader(500);
    co_await w.write("body error: " + ec.message() + "\n");
    co_return;
  }
  std::string out = "method " + r.method + "\ntarget " + r.target + "\npath " + r.path + "\n";
  // Tests the flag, not the text: a target ending in a bare '?' still gets a "query " line.
  if (r.hasQuery) out += "query " + r.query + "\n";
  out += "host " + r.host + "\nversion " + std::to_string(r.versionMajor) + "." +
         std::to_string(r.versionMinor) + "\n";
  for (const auto& [name, values] : r.header) {
    for (const std::string& value : values) out += "field " + name + ": " + value + "\n";
  }
  out += "body " + std::to_string(body.size()) + "\n" + body;
  co_await w.write(out);
}

// Splits without percent-decoding; the last duplicate wins. "a=1&b&a=2" gives a="2" and b="".
std::map<std::string, std::string> queryValues(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    std::size_t eq = item.find('=');
    out[std::string(item.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return out;
}

boost::asio::awaitable<void> answerHandler(ResponseWriter& w, Request& r) {
  auto q = queryValues(r.query);
  std::size_t size = q.count("size") ? std::stoul(q["size"]) : 0;
  // At least 1, since the step below divides by it.
  std::size_t pieces = q.count("pieces") ? std::max<std::size_t>(1, std::stoul(q["pieces"])) : 1;
  if (q.count("length")) w.header().set("Content-Length", q["length"]);
  if (q.count("type")) w.header().set("Content-Type", q["type"]);
  if (q.count("close")) w.header().set("Connection", "close");
  w.writeHeader(q.count("status") ? std::stoi(q["status"]) : 200);
  std::string body(size, ' ');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  // Rounded up, so `pieces` is a maximum: size 10 in 4 gives 3, 3, 3, 1, but size 5 in 4 gives 2,
  // 2, 1. The step is 0 only for size 0, when the loop does not run.
  std::size_t step = (size + pieces - 1) / pieces;
  for (std::size_t at = 0; at < size; at += step) {
    if (co_await w.write(std::string_view(body).substr(at, step))) break;
  }
}

// What the relay's environment holds now, as a program it started would inherit it.
boost::asio::awaitable<void> environmentHandler(ResponseWriter& w, Request& r) {
  const char* value = std::getenv(queryValues(r.query)["name"].c_str());
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // A variable set to the empty text still answers 200.
  w.writeHeader(value != nullptr ? 200 : 404);
  co_await w.write(value != nullptr ? value : "");
}

}  // namespace

void registerTestHooks(Router& router) {
  router.handle("/__throw", throwingHandler);
  router.handle("/__slow", slowHandler);
  router.handle("/__echo", echoHandler);
  router.handle("/__answer", answerHandler);
  router.handle("/__environment", environmentHandler);
}

}  // namespace orvane
