// Shared pieces of the relay's end-to-end tests: the relay binary started in front of a
// mock endpoint, and requests written as raw bytes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/mock_upstream.h"
#include "support/process.h"

namespace orvane::test {

inline constexpr const char* kKey = "test-key";

// The relay, started with our key in front of `endpoint`.
struct Relay {
  explicit Relay(const std::string& endpoint,
                 const std::map<std::string, std::optional<std::string>>& env = {})
      : process(startRelay(port, {"-key", kKey, "-endpoint", endpoint}, env)) {}

  // The "received from" lines logged so far.
  std::vector<std::string> receivedLines() {
    process.drain();
    std::vector<std::string> lines;
    std::size_t start = 0;
    const std::string& err = process.err();
    while (start < err.size()) {
      std::size_t end = err.find('\n', start);
      if (end == std::string::npos) break;
      std::string line = err.substr(start, end - start);
      if (line.find(" received from ") != std::string::npos) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  int port = 0;
  Process process;
};

// A request as raw bytes: the request line, Host (unless `host` is nullopt), the
// `fields` in order, Content-Length of `body` (unless a field frames the body itself or
// `body` is nullopt) and the body.
inline std::string request(const std::string& method, const std::string& target,
                           std::optional<std::string> body, const Fields& fields = {},
                           std::optional<std::string> host = "relay.test",
                           const std::string& version = "HTTP/1.1") {
  std::string out = method + " " + target + " " + version + "\r\n";
  if (host) out += "Host: " + *host + "\r\n";
  bool framed = false;
  for (const auto& [name, value] : fields) {
    out += name + ": " + value + "\r\n";
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    framed = framed || lower == "content-length" || lower == "transfer-encoding";
  }
  if (body && !framed) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

// Reads raw bytes from `conn` until they hold `needle` or `timeout` passes; returns them.
// For answers that Connection::read would skip or wait past (interim ones, a body still
// arriving).
inline std::string readUntil(Connection& conn, const std::string& needle,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (raw.find(needle) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

// The item most tests send, and what the endpoint receives for it: the members in
// ascending order with our key as `access_token`.
inline const std::string kItem =
    R"({"data":{"body":{"message":{"body":"hello"}}},"access_token":"client-token"})";
inline const std::string kRelayedItem =
    R"({"access_token":"test-key","data":{"body":{"message":{"body":"hello"}}}})";

// An endpoint that answers every request with a small JSON body.
inline MockHandler okAnswer() {
  return [](MockExchange& x) {
    x.write(answer(200, {{"Content-Type", "application/json"}}, R"({"err":0})"));
  };
}

}  // namespace orvane::test
