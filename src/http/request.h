// The incoming request as the server hands it to a handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "http/body_memory.h"
#include "http/header_map.h"

namespace orvane {

// The body of one incoming request, framed by the server (Content-Length or chunked).
// The first read of a request that announced "Expect: 100-continue" sends the interim
// answer 100 before it waits for body bytes.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `buf.size()` bytes of the body. Zero bytes without an error means the
  // body has ended. An error means the connection broke or the framing is malformed;
  // the body cannot be read further.
  virtual boost::asio::awaitable<boost::system::result<std::size_t>> readSome(std::span<char> buf) = 0;
  // What readSome would give without waiting, when it would not wait: the bytes already
  // received, the body's end, or its error. None when readSome would wait (or send the
  // interim answer 100), and always none from a source that does not say.
  virtual std::optional<boost::system::result<std::size_t>> readReady(std::span<char>) {
    return std::nullopt;
  }
};

struct Request {
  std::string method;     // byte for byte as on the request line
  std::string target;     // the request target as sent
  std::string path;       // the path of the target, percent escapes untouched
  std::string query;      // the text after '?', without it; empty when none
  bool hasQuery = false;  // a '?' was present (possibly followed by nothing)
  std::string host;       // the Host value: absolute-form authority, else the Host field
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap header;  // every field but Host and the framing fields the server consumed
  // The declared length of a body framed by Content-Length; none for chunked or no body.
  std::optional<std::uint64_t> contentLength;
  std::string remoteAddress;   // "ip:port" of the client
  BodySource* body = nullptr;  // never null while a handler runs
};

// Reads the whole body into `out`, its memory held by `lease`. A body of more than
// `limit` bytes fails with boost::system::errc::message_size: at once when its declared
// length says so, else as soon as the limit is passed, without reading the rest. A body
// that finds no room in the lease's budget fails with errc::not_enough_memory.
boost::asio::awaitable<boost::system::error_code> readWholeBody(Request& r, std::string& out,
                                                                std::size_t limit, BodyLease& lease);
// The same as far as the bytes already received go: the outcome when the body ended (or
// failed) with them, nullopt when the rest has to be waited for; readWholeBody() then goes
// on from what `out` holds. Most items arrive with their head and need no coroutine.
std::optional<boost::system::error_code> readWholeBodyNow(Request& r, std::string& out, std::size_t limit,
                                                          BodyLease& lease);

}  // namespace orvane
