// Helpers for the outbound client's tests: run one exchange to its end from a test thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>

#include "client/http_client.h"
#include "support/mock_upstream.h"

namespace orvane::test {

struct Outcome {
  boost::system::error_code error;  // send() failed
  int status = 0;
  HeaderMap header;
  std::string body;
  boost::system::error_code bodyError;  // reading the body failed
};

inline OutboundRequest makeRequest(std::string method, std::string url, Fields fields = {},
                                   std::optional<std::string> body = std::nullopt) {
  OutboundRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  for (auto& [n, v] : fields) req.header.add(n, v);
  if (body) req.body = std::make_shared<const std::string>(std::move(*body));
  return req;
}

inline boost::asio::awaitable<Outcome> fetchAsync(OutboundRequest req, ClientOptions options) {
  Outcome out;
  HttpClient client(options);
  auto resp = co_await client.send(std::move(req));
  if (!resp) {
    out.error = resp.error();
    co_return out;
  }
  out.status = resp->status;
  out.header = resp->header;
  for (;;) {
    auto piece = co_await resp->body->read();
    if (!piece) {
      out.bodyError = piece.error();
      break;
    }
    if (piece->empty()) break;
    out.body += *piece;
  }
  co_return out;
}

// Sends `req` and reads the whole answer, on an io_context of the test's own.
inline Outcome fetch(OutboundRequest req, ClientOptions options = {}) {
  boost::asio::io_context ioc;
  Outcome out;
  boost::asio::co_spawn(ioc, fetchAsync(std::move(req), options), [&](std::exception_ptr e, Outcome o) {
    if (e) std::rethrow_exception(e);
    out = std::move(o);
  });
  ioc.run();
  return out;
}

}  // namespace orvane::test
