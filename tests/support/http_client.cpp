/*
 * A blocking HTTP/1.1 client on a plain TCP socket that sends bytes exactly as given and splits
 * what comes back into responses. fill() appends received bytes to buf_ under a deadline, and
 * read() cuts one final answer from its front, leaving the rest for the next call. readToClose()
 * and closedByPeer() share that buffer, so bytes one of them leaves there are seen by the next.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <strings.h>

namespace orvane::test {

std::optional<std::string> Response::field(const std::string& name) const {
  for (const auto& [n, v] : fields) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

// Each comparison adds 1 or 0, so repeated fields can be told from a single one, which field()
// cannot do.
int Response::count(const std::string& name) const {
  int n = 0;
  for (const auto& f : fields) n += strcasecmp(f.first.c_str(), name.c_str()) == 0;
  return n;
}

Connection::Connection(int port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a dotted IPv4 address; no name is looked up.
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) {
  // The moved-from object must not close the descriptor that now belongs to this one.
  other.fd_ = -1;
}

Connection::~Connection() { close(); }

// May be called again, as the destructor does: fd_ is -1 after the first time.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends only the sending direction; the answer can still be read.
void Connection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool Connection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection into
    // an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more bytes into buf_; false on close, error or deadline.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so an interrupted call does not extend the deadline. Less than
    // a millisecond rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// Reads one final answer, skipping interim ones; a single deadline covers them all. The body's
// extent is settled in this order: none by status or for HEAD, chunked, Content-Length, then up to
// the close. Until an answer is complete its bytes stay in buf_, also when nullopt is returned.
std::optional<Response> Connection::read(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response resp;
    std::string head = buf_.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    resp.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200" the code takes positions 9 to 11, so the line needs at least 12
    // characters.
    if (resp.statusLine.size() >= 12) resp.status = std::stoi(resp.statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    std::optional<std::size_t> length;
    bool chunked = false;
    bool closeDelimited = true;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoull(value);
      if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0 && strcasecmp(value.c_str(), "chunked") == 0) {
        chunked = true;
      }
      resp.fields.emplace_back(name, value);
    }
    std::size_t bodyStart = headEnd + 4;
    bool interim = resp.status >= 100 && resp.status < 200;
    // These answers end at the blank line even when they carry a Content-Length, as one to HEAD
    // may.
    if (interim || headRequest || resp.status == 204 || resp.status == 304) {
      resp.raw = buf_.substr(0, bodyStart);
      buf_.erase(0, bodyStart);
      if (interim) continue;  // 100 Continue and friends: read on to the final answer
      return resp;
    }
    // Checked before the length, because Transfer-Encoding overrides Content-Length.
    if (chunked) {
      resp.chunked = true;
      // An offset into buf_ that stays valid across fill(), which only appends; nothing is erased
      // until the whole body is in.
      std::size_t p = bodyStart;
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n", p)) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        // Hexadecimal, and parsing stops at the first other character, so a chunk extension is
        // ignored: "1a;x=1" gives 26.
        std::size_t size = std::stoul(buf_.substr(p, e - p), nullptr, 16);
        p = e + 2;
        if (size == 0) {
          // Trailer section up to the blank line.
          std::size_t t;
          while ((t = buf_.find("\r\n", p)) == std::string::npos) {
            if (!fill(deadline)) return std::nullopt;
          }
          // Trailers are passed over and appear only in `raw`. For "0", "X: 1" and a blank line,
          // with bodyStart taken as 0, p is 3 and t is 7, then both are 9, and p ends at 11.
          while (t != p) {
            p = t + 2;
            while ((t = buf_.find("\r\n", p)) == std::string::npos) {
              if (!fill(deadline)) return std::nullopt;
            }
          }
          p += 2;
          break;
        }
        // The 2 is the CRLF that follows the chunk's data.
        while (buf_.size() < p + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        resp.body.append(buf_, p, size);
        p += size + 2;
      }
      resp.raw = buf_.substr(0, p);
      buf_.erase(0, p);
      return resp;
    }
    if (length) {
      closeDelimited = false;
      while (buf_.size() < bodyStart + *length) {
        if (!fill(deadline)) return std::nullopt;
      }
      resp.body = buf_.substr(bodyStart, *length);
      resp.raw = buf_.substr(0, bodyStart + *length);
      buf_.erase(0, bodyStart + *length);
      return resp;
    }
    if (closeDelimited) {
      // With no length given, the body is whatever arrives until fill() returns false, by close,
      // error or deadline.
      while (fill(deadline)) {
      }
      resp.body = buf_.substr(bodyStart);
      resp.raw = buf_;
      buf_.clear();
      return resp;
    }
  }
}

std::string Connection::readToClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return all;
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero still passes, so a timeout of 0 can poll once without waiting.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as closed, just like an orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    // Data that arrives before the close is kept for a later read().
    if (n > 0) buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

// Uses a fresh connection, closed on return. A failed connect throws, while a failed send or an
// incomplete answer gives nullopt.
std::optional<Response> exchange(int port, const std::string& request, bool headRequest,
                                 std::chrono::milliseconds timeout) {
  Connection c(port);
  if (!c.send(request)) return std::nullopt;
  return c.read(headRequest, timeout);
}

}  // namespace orvane::test
