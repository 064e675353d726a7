// The HTTP/1.1 client's codec: the request head it writes and the answer it reads, over
// the caller's buffers, with no I/O. The connection owns the bytes; this decides what
// they mean (RFC 9112).
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/answer_head.h"
#include "client/field_list.h"
#include "http/chunked_decoder.h"
#include "http/header_map.h"

namespace orvane {

struct RequestHeadParts {
  std::string_view method;
  std::string_view target;  // origin form, or absolute form to an http proxy
  std::string_view host;    // the Host value: host, with ":port" when the URL names one
  const FieldList* fields = nullptr;
  std::string_view userAgent;           // empty: none added
  std::string_view proxyAuthorization;  // empty: none
  bool hasBody = false;
  std::size_t contentLength = 0;
};

// request-line CRLF, Host, the fields in order, User-Agent, Content-Length, CRLF; appended
// to `out`.
void writeRequestHead(std::string& out, const RequestHeadParts& parts);

// Reads one answer from the connection's bytes: interim heads, the final head, then the
// body by its framing.
class AnswerParser {
 public:
  enum class Framing : std::uint8_t {
    none,     // no body: HEAD, 1xx, 204, 304
    length,   // Content-Length bytes
    chunked,  // chunked transfer coding
    close,    // until the connection closes
  };

  enum class Status : std::uint8_t {
    needMore,  // more bytes are needed; an incomplete head line is left unconsumed
    interim,   // an interim head ended (interimStatus()); call again
    head,      // the final head ended: status(), fields(), framing()
    data,      // `data` holds body bytes
    done,      // the answer has ended
    error,     // `error` says why; nothing more is read
  };

  struct Step {
    Status status = Status::needMore;
    std::size_t consumed = 0;  // bytes taken from the front of the input
    std::string_view data;     // for Status::data: the last `data.size()` consumed bytes or fewer
    boost::system::error_code error;
  };

  explicit AnswerParser(bool headRequest = false, std::size_t maxHead = kMaxAnswerHead)
      : headRequest_(headRequest), maxHead_(maxHead) {}

  // Takes bytes from the front of `in`. Unconsumed bytes must be offered again, with any
  // new ones after them. Body data comes in runs of at most `maxData` bytes.
  Step parse(std::string_view in, std::size_t maxData = SIZE_MAX);
  // The peer closed the connection: the end of a close-delimited body, otherwise an error.
  Step eof();

  int status() const { return head_.status(); }
  HeaderMap& fields() { return head_.fields(); }
  int interimStatus() const { return interimStatus_; }
  Framing framing() const { return framing_; }
  // Whether the connection may carry another exchange once this answer ended by its
  // framing (RFC 9112 9.3 and 6.3).
  bool keepAlive() const { return keepAlive_; }
  bool headDone() const { return state_ != State::head; }
  bool done() const { return state_ == State::done; }
  // Whether any byte of an answer was seen.
  bool started() const { return started_; }

 private:
  enum class State : std::uint8_t {
    head,     // status line and fields, line by line
    length,   // counted body bytes
    chunked,  // chunked body, through the decoder
    close,    // body bytes up to the connection's end
    done,     // the answer ended
    failed,   // malformed; nothing more is read
  };

  Step finishHead(std::size_t consumed);
  Step fail(boost::system::error_code ec, std::size_t consumed = 0);

  bool headRequest_;
  std::size_t maxHead_;
  State state_ = State::head;
  AnswerHeadReader head_;
  bool atLineStart_ = true;  // the next line is a status line
  bool http10_ = false;
  bool started_ = false;
  std::size_t headBytes_ = 0;  // of the head being read
  std::size_t scanned_ = 0;    // bytes of an incomplete line already searched for LF
  int interimStatus_ = 0;
  Framing framing_ = Framing::none;
  bool keepAlive_ = false;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
};

}  // namespace orvane
