/*
 * Hands out the body bytes of one request, and can also throw away what is left of them.
 * readReady() answers without suspending; when it gives nothing, readSome() sends the interim
 * answer if one is due and then waits on the socket. Bytes held in the connection's input buffer
 * are used before the socket is read. Length framing ends when remaining_ reaches zero, chunked
 * framing when the decoder says so. An error is kept in failed_ and repeated to later reads.
 */
#include "http/incoming_body.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "http/connection_io.h"
#include "http/http_error.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::optional<boost::system::result<std::size_t>> IncomingBody::readReady(std::span<char> buf) {
  if (closed_) return make_error_code(HttpError::bodyClosed);
  if (failed_) return failed_;
  if (finished() || buf.empty()) return std::size_t{0};
  // Chunked bodies are left to readSome() even when bytes are held, because only its loop runs the
  // decoder.
  if (continuePending() || framing_ != BodyFraming::length || io_.input().empty()) return std::nullopt;
  return takeBuffered(buf);
}

asio::awaitable<boost::system::result<std::size_t>> IncomingBody::readSome(std::span<char> buf) {
  if (auto ready = readReady(buf)) co_return *ready;
  if (continuePending()) {
    // The client waits for this before it sends the body (RFC 9110 10.1.1).
    continueSent_ = true;
    if (error_code ec = co_await io_.writeAll(asio::buffer(kContinue))) co_return fail(ec);
  }
  if (framing_ == BodyFraming::length) {
    if (!io_.input().empty()) co_return takeBuffered(buf);
    // Compared in 64 bits, so a huge remainder is not cut before the minimum is taken. With 10
    // bytes remaining and room for 4096, 10 are asked for, and a following request stays in the
    // socket.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
    // Straight into the caller's buffer, never past the end of the body.
    auto [ec, n] = co_await io_.readSome(asio::buffer(buf.data(), want));
    if (ec) co_return fail(ec);
    remaining_ -= n;
    co_return n;
  }
  for (;;) {
    if (!io_.input().empty()) {
      // A step may use up framing bytes and yield no data; the loop then goes on, since returning
      // zero would mean the end of the body.
      ChunkedDecoder::Step step = decoder_.decode(io_.input().view(), buf.size());
      if (!step.data.empty()) std::memcpy(buf.data(), step.data.data(), step.data.size());
      io_.input().consume(step.consumed);
      if (decoder_.failed()) co_return fail(make_error_code(HttpError::badChunkedEncoding));
      if (!step.data.empty()) co_return step.data.size();
      if (decoder_.done()) co_return std::size_t{0};
    }
    if (error_code ec = co_await fill()) co_return fail(ec);
  }
}

std::size_t IncomingBody::takeBuffered(std::span<char> buf) {
  InputBuffer& in = io_.input();
  // With 10 bytes remaining, room for 4 and 7 held, 4 are copied; 3 stay held and 6 remain.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, buf.size(), in.size()}));
  std::memcpy(buf.data(), in.view().data(), n);
  in.consume(n);
  remaining_ -= n;
  return n;
}

asio::awaitable<bool> IncomingBody::discardRest(std::size_t limit) {
  // A declared remainder above the limit is not worth waiting for: the client may well
  // hold it back until it has the answer.
  if (framing_ == BodyFraming::length && remaining_ > limit) co_return false;
  std::size_t dropped = 0;
  while (!finished()) {
    // Only chunked data can pass the limit here, as a longer declared remainder was turned away
    // above.
    if (failed_ || closed_ || dropped > limit) co_return false;
    if (io_.input().empty()) {
      if (error_code ec = co_await fill()) {
        fail(ec);
        co_return false;
      }
    }
    if (framing_ == BodyFraming::length) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, io_.input().size()));
      io_.input().consume(n);
      remaining_ -= n;
      dropped += n;
    } else {
      ChunkedDecoder::Step step = decoder_.decode(io_.input().view(), io_.input().size());
      io_.input().consume(step.consumed);
      dropped += step.data.size();
      if (decoder_.failed()) {
        fail(make_error_code(HttpError::badChunkedEncoding));
        co_return false;
      }
    }
  }
  co_return true;
}

error_code IncomingBody::fail(error_code ec) {
  // Reads are made only while body bytes are due, so an end of stream means a truncated body.
  failed_ = ec == asio::error::eof ? make_error_code(HttpError::unexpectedEnd) : ec;
  return failed_;
}

asio::awaitable<error_code> IncomingBody::fill() {
  // prepare() may move the held bytes, so a view taken earlier must not be used afterwards.
  std::span<char> space = io_.input().prepare();
  auto [ec, n] = co_await io_.readSome(asio::buffer(space.data(), space.size()));
  if (!ec) io_.input().commit(n);
  co_return ec;
}

}  // namespace orvane
