// A raw loopback HTTP/1.x client for tests: sends exact bytes, reads answers as they come.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

struct Response {
  std::string statusLine;  // without CR LF
  int status = 0;
  // Field lines in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;   // de-chunked when the answer was chunked
  bool chunked = false;
  std::string raw;    // the answer's bytes exactly as received

  // The value of the first field named `name` (case-insensitive), if any.
  std::optional<std::string> field(const std::string& name) const;
  int count(const std::string& name) const;
};

class Connection {
 public:
  explicit Connection(int port, const std::string& host = "127.0.0.1");
  Connection(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  bool send(const std::string& bytes);
  // Reads one answer. `headRequest` tells it that the answer has no body. Returns
  // std::nullopt when the connection closed or `timeout` passed before a whole answer.
  std::optional<Response> read(bool headRequest = false, std::chrono::milliseconds timeout = 10s);
  // Reads until the peer closes (or timeout); returns everything received, buffered bytes included.
  std::string readToClose(std::chrono::milliseconds timeout = 10s);
  // Whether the peer has closed the connection (waits up to `timeout` for it).
  bool closedByPeer(std::chrono::milliseconds timeout = 2s);
  void shutdownWrite();
  void close();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection; the answer, or std::nullopt.
std::optional<Response> exchange(int port, const std::string& request, bool headRequest = false,
                                 std::chrono::milliseconds timeout = 10s);

}  // namespace orvane::test
