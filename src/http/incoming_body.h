// The body of the request being served, framed by Content-Length or chunked coding, read
// from the connection's input buffer and, once that is used up, from its socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "http/chunked_decoder.h"
#include "http/request.h"
#include "http/request_head.h"

namespace orvane {

class ConnectionIo;

class IncomingBody final : public BodySource {
 public:
  // `contentLength` counts for length framing only. With `expectContinue`, the first read
  // sends the interim answer 100.
  IncomingBody(ConnectionIo& io, BodyFraming framing, std::uint64_t contentLength, bool expectContinue)
      : io_(io), framing_(framing), remaining_(contentLength), expectContinue_(expectContinue) {}

  std::optional<boost::system::result<std::size_t>> readReady(std::span<char> buf) override;
  boost::asio::awaitable<boost::system::result<std::size_t>> readSome(std::span<char> buf) override;

  bool finished() const {
    switch (framing_) {
      case BodyFraming::none: return true;
      case BodyFraming::length: return remaining_ == 0;
      case BodyFraming::chunked: return decoder_.done();
    }
    return true;
  }
  // The client waits for the interim answer 100 before it sends the body, and has not had it.
  bool continuePending() const { return expectContinue_ && !continueSent_; }

  // Reads and drops the rest of the body; false when more than `limit` bytes remain or
  // the body cannot be read to its end.
  boost::asio::awaitable<bool> discardRest(std::size_t limit);

  // The answer has begun: the body can no longer be read.
  void close() { closed_ = true; }

 private:
  // Length framing: what has been received of the body, up to the buffer's size.
  std::size_t takeBuffered(std::span<char> buf);
  boost::system::error_code fail(boost::system::error_code ec);
  // Reads more bytes into the connection's input buffer.
  boost::asio::awaitable<boost::system::error_code> fill();

  ConnectionIo& io_;
  BodyFraming framing_;
  std::uint64_t remaining_;
  ChunkedDecoder decoder_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool closed_ = false;
  boost::system::error_code failed_;
};

}  // namespace orvane
