#include "http/response_framer.h"

#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "http/connection_io.h"
#include "http/http_date.h"
#include "http/incoming_body.h"
#include "http/server_context.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A handler that leaves this much of the request body unread (or less) has the rest read
// and dropped, so that the connection can carry the next request; more, and it closes.
constexpr std::size_t kMaxUnreadBody = 256 * 1024;

constexpr std::string_view kLastChunk = "0\r\n\r\n";  // last-chunk, no trailer, CRLF
constexpr std::string_view kCrLf = "\r\n";

}  // namespace

HeaderMap& ResponseFramer::header() {
  if (status_ == 0) return header_;
  // Changes after the status was written are not sent: they go to a copy.
  if (!late_) late_.emplace(header_);
  return *late_;
}

void ResponseFramer::writeHeader(int status) {
  if (status_ != 0) return;
  // A status line holds three digits; an interim (1xx) code is no final answer.
  if (status < 200 || status > 999)
    throw std::invalid_argument("invalid status code " + std::to_string(status));
  status_ = status;
}

asio::awaitable<error_code> ResponseFramer::write(std::string_view data) {
  error_code ec;
  if (writeNow(data, ec)) co_return ec;
  if (!committed_) {
    std::size_t take = std::min(kHeldBodyBytes - held_.size(), data.size());
    held_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) co_return error_code{};
    co_return co_await commit(false, data);
  }
  co_return co_await sendBody(data);
}

bool ResponseFramer::writeNow(std::string_view data, error_code& ec) {
  if (status_ == 0) writeHeader(200);
  ec = failed_;
  if (failed_ || !bodyAllowedForStatus(status_) || data.empty()) return true;
  if (committed_ || data.size() > kHeldBodyBytes - held_.size()) return false;
  held_.append(data);
  return true;
}

asio::awaitable<error_code> ResponseFramer::finish() {
  error_code ec;
  if (!commitUnsent_ && finishNow(ec)) co_return ec;
  if (commitUnsent_) {  // finishNow() began the answer; the socket took only part of it
    commitUnsent_ = false;
    co_await sendRest(commitBuffers());
    co_return endCommit(true);
  }
  if (!committed_) co_return co_await commit(true, {});
  // What finishNow() leaves of a committed answer: a chunked body's last chunk.
  std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk)};
  if (!sendNow(last)) co_await sendRest(last);
  co_return failed_;
}

bool ResponseFramer::finishNow(error_code& ec) {
  if (status_ == 0) writeHeader(200);
  ec = failed_;
  if (failed_) return true;
  if (!committed_) {
    // A request body still unread may have to be read and dropped first: finish() does that.
    if (!body_.finished()) return false;
    if (!beginCommit(true, {})) {
      commitUnsent_ = true;
      return false;
    }
    ec = endCommit(true);
    return true;
  }
  if (plan_.body == ResponseBody::chunked) return false;  // the last chunk is finish()'s
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (plan_.body == ResponseBody::length && sent_ < plan_.contentLength) plan_.closeAfter = true;
  return true;
}

asio::awaitable<error_code> ResponseFramer::commit(bool complete, std::string_view rest) {
  committed_ = true;
  if (!body_.finished()) {
    // Without the 100 it expects, the client may or may not send the body: the next
    // bytes cannot be told apart from a request. Otherwise drop a moderate remainder.
    bool closing = closeAsked();
    if (body_.continuePending()) {
      closing = true;
    } else if (!closing && !co_await body_.discardRest(kMaxUnreadBody)) {
      closing = true;
    }
    body_.close();
    closeForBody_ = closing;
  }
  if (!beginCommit(complete, rest)) co_await sendRest(commitBuffers());
  co_return endCommit(complete);
}

bool ResponseFramer::closeAsked() const {
  return request_.closeAfter || server_.draining() || hasToken(header_.find("Connection"), "close");
}

bool ResponseFramer::beginCommit(bool complete, std::string_view rest) {
  committed_ = true;
  ResponseHeadInput in;
  in.status = status_;
  in.heldBody = held_;
  in.bodyComplete = complete;
  in.headRequest = request_.headRequest;
  in.requestAtLeast11 = request_.atLeast11;
  in.http10KeepAlive = request_.http10KeepAlive;
  in.closeAfter = closeForBody_ || closeAsked();
  in.date = currentHttpDate();
  head_.clear();
  head_.reserve(256);
  plan_ = buildResponseHead(in, header_, head_);

  std::size_t parts = 0;
  commitOut_[parts++] = asio::buffer(head_);
  std::string_view first = held_;
  switch (plan_.body) {
    case ResponseBody::none: first = rest = {}; break;
    case ResponseBody::length: break;  // cut below, after `offered` is known
    case ResponseBody::chunked:
      if (first.size() + rest.size() > 0) {
        chunkHeader(first.size() + rest.size());
        commitOut_[parts++] = asio::buffer(chunkHeader_);
      }
      break;
    case ResponseBody::untilClose: break;
  }
  commitOffered_ = first.size() + rest.size();
  if (plan_.body == ResponseBody::length) limitToLength(first, rest);
  if (!first.empty()) commitOut_[parts++] = asio::buffer(first);
  if (!rest.empty()) commitOut_[parts++] = asio::buffer(rest);
  if (plan_.body == ResponseBody::chunked && first.size() + rest.size() > 0) {
    commitOut_[parts++] = asio::buffer(kCrLf);
  }
  sent_ = first.size() + rest.size();
  commitParts_ = parts;
  return sendNow(commitBuffers());
}

error_code ResponseFramer::endCommit(bool complete) {
  error_code ec = failed_;
  if (!ec && plan_.body == ResponseBody::length) {
    if (sent_ < plan_.contentLength && complete) plan_.closeAfter = true;  // declared longer than written
    // Bytes past the declared length are not sent; the write that brought them fails.
    if (sent_ < commitOffered_ && !complete) ec = make_error_code(boost::system::errc::message_size);
  }
  return ec;
}

asio::awaitable<error_code> ResponseFramer::sendBody(std::string_view data) {
  std::array<asio::const_buffer, 3> parts;
  std::size_t count = 0;
  std::size_t wanted = data.size();
  switch (plan_.body) {
    case ResponseBody::none: co_return error_code{};
    case ResponseBody::length: {
      std::string_view none;
      limitToLength(data, none);
      sent_ += data.size();
      if (!data.empty()) parts[count++] = asio::buffer(data);
      break;
    }
    case ResponseBody::chunked:
      chunkHeader(data.size());
      parts[count++] = asio::buffer(chunkHeader_);
      parts[count++] = asio::buffer(data);
      parts[count++] = asio::buffer(kCrLf);
      break;
    case ResponseBody::untilClose: parts[count++] = asio::buffer(data); break;
  }
  std::span<const asio::const_buffer> buffers(parts.data(), count);
  if (count > 0 && !sendNow(buffers)) co_await sendRest(buffers);
  // Bytes past the declared length are not sent; the answer stays well framed.
  if (!failed_ && data.size() < wanted) co_return make_error_code(boost::system::errc::message_size);
  co_return failed_;
}

void ResponseFramer::limitToLength(std::string_view& a, std::string_view& b) const {
  std::uint64_t room = plan_.contentLength - std::min(plan_.contentLength, sent_);
  if (a.size() > room) a = a.substr(0, static_cast<std::size_t>(room));
  room -= a.size();
  if (b.size() > room) b = b.substr(0, static_cast<std::size_t>(room));
}

void ResponseFramer::chunkHeader(std::size_t size) {
  // chunk-size = 1*HEXDIG, then CRLF
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%zx\r\n", size);
  chunkHeader_.assign(buf, static_cast<std::size_t>(n));
}

bool ResponseFramer::sendNow(std::span<const asio::const_buffer> buffers) {
  error_code ec;
  sentNow_ = 0;
  bool done = io_.writeNow(buffers, sentNow_, ec);
  if (ec) failed_ = ec;
  return done;
}

asio::awaitable<error_code> ResponseFramer::sendRest(std::span<const asio::const_buffer> buffers) {
  error_code ec = co_await io_.writeRest(buffers, sentNow_);
  if (ec) failed_ = ec;
  co_return ec;
}

}  // namespace orvane
