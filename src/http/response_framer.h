// The ResponseWriter of the request being served: holds the first bytes of the body,
// then frames the answer (Content-Length, chunked, or until close) and writes it to the
// connection's socket. It decides whether the connection closes after this answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/header_map.h"
#include "http/response_head.h"
#include "http/response_writer.h"

namespace orvane {

class ConnectionIo;
class IncomingBody;
class ServerContext;

class ResponseFramer final : public ResponseWriter {
 public:
  // What the framing takes from the request's head.
  struct RequestFacts {
    bool headRequest = false;
    bool atLeast11 = true;
    bool http10KeepAlive = false;  // the HTTP/1.0 client asked to keep the connection
    bool closeAfter = false;       // the request asked to close the connection after its answer
  };

  // `body` is the request's, read no further once the answer has begun.
  ResponseFramer(ConnectionIo& io, const ServerContext& server, IncomingBody& body, RequestFacts request)
      : io_(io), server_(server), body_(body), request_(request) {}

  HeaderMap& header() override;
  void writeHeader(int status) override;
  boost::asio::awaitable<boost::system::error_code> write(std::string_view data) override;
  bool writeNow(std::string_view data, boost::system::error_code& ec) override;

  // The handler has returned: sends what is still held and ends the body.
  boost::asio::awaitable<boost::system::error_code> finish();
  // The same when it needs no wait, as it mostly does not: true with the outcome in `ec`;
  // false when finish() must be awaited, which then goes on from where this stopped.
  bool finishNow(boost::system::error_code& ec);

  // The connection closes after this answer.
  bool closeAfter() const { return plan_.closeAfter; }

 private:
  boost::asio::awaitable<boost::system::error_code> commit(bool complete, std::string_view rest);
  // The part of commit() after the request body is dealt with: builds the head and writes
  // the answer's first bytes as far as the socket takes them now. False when the rest of
  // commitBuffers() must follow (sendRest), before endCommit().
  bool beginCommit(bool complete, std::string_view rest);
  boost::system::error_code endCommit(bool complete);
  // The request, a shutdown or the handler's Connection field asks to close after this answer.
  bool closeAsked() const;
  std::span<const boost::asio::const_buffer> commitBuffers() const {
    return {commitOut_.data(), commitParts_};
  }
  boost::asio::awaitable<boost::system::error_code> sendBody(std::string_view data);
  // Cuts `a` then `b` so that together they do not pass the declared length.
  void limitToLength(std::string_view& a, std::string_view& b) const;
  void chunkHeader(std::size_t size);
  // Writes `buffers` as far as the socket takes them now: true when that was all of
  // them or the write failed (failed_ says which), false when the rest has to wait for
  // room (sendRest). Most answers go out here, without a coroutine of their own.
  bool sendNow(std::span<const boost::asio::const_buffer> buffers);
  boost::asio::awaitable<boost::system::error_code> sendRest(
      std::span<const boost::asio::const_buffer> buffers);

  ConnectionIo& io_;
  const ServerContext& server_;
  IncomingBody& body_;
  const RequestFacts request_;
  int status_ = 0;
  HeaderMap header_;
  std::optional<HeaderMap> late_;
  std::string held_;
  bool committed_ = false;
  bool closeForBody_ = false;  // the request body's rest could not be dropped: the connection closes
  ResponsePlan plan_;
  std::uint64_t sent_ = 0;
  std::string chunkHeader_;
  // The head and what goes with it in the first write, kept until all of it is out.
  std::string head_;
  std::array<boost::asio::const_buffer, 5> commitOut_;
  std::size_t commitParts_ = 0;
  std::size_t commitOffered_ = 0;  // body bytes the first write was given, before the cut to the length
  bool commitUnsent_ = false;      // finishNow() left part of the first write to finish()
  std::size_t sentNow_ = 0;
  boost::system::error_code failed_;
};

}  // namespace orvane
