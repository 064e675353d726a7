// The client side of one HTTP/2 connection (RFC 9113) over nghttp2, without I/O: the
// connection hands in the bytes it read (receive) and writes out what the session
// produces (produce). Each request is a stream whose answer goes to an H2StreamSink.
//
// The session counts its streams itself and refuses a request beyond the peer's limit
// instead of letting nghttp2 queue it; requests submitted before the peer's SETTINGS named a
// lower limit, whose HEADERS have not left yet, are closed as refused (retryable) rather than
// left to wait for a stream of this connection to end. The stream window opens only as far
// as the caller passes body bytes on (consumed), while the connection window is given back
// on receipt, so a slow reader bounds its own stream's memory without stalling the others.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/answer_head.h"
#include "client/field_list.h"
#include "error/enum_category.h"
#include "http/header_map.h"

struct nghttp2_session;

namespace orvane {

enum class H2Error {
  protocol = 1,    // the peer broke HTTP/2: a malformed head (101, a bad :status), a connection error
  refused,         // the peer refused the stream before processing it (REFUSED_STREAM, above GOAWAY)
  reset,           // the stream was reset before its answer was complete
  headTooLarge,    // the answer's heads together exceed Limits::maxHeadBytes
  tooManyInterim,  // a sixth interim (1xx) head
  goingAway,       // the connection takes no new streams (GOAWAY received or sent)
  noStream,        // no stream is available: the caller submitted past availableStreams()
  internal,        // nghttp2 failed (memory, a frame it could not build)
};

const boost::system::error_category& h2ErrorCategory();
inline const boost::system::error_category& errorCategoryOf(H2Error) {
  return h2ErrorCategory();
}

struct H2StreamEnd {
  boost::system::error_code error;  // empty: the answer is complete (END_STREAM received)
  // Refused before any processing (REFUSED_STREAM, above a GOAWAY's last-stream-id, or
  // HEADERS never sent) with no answer head seen: the request may be sent again whole.
  bool retryable = false;
  std::uint32_t code = 0;  // the HTTP/2 error code of the RST_STREAM or GOAWAY, if any
};

// One per request stream; implemented by the transport's exchange. The calls come from
// inside receive(), produce() and abort(). From inside them a sink may call consumed(),
// cancel(), resumeBody(), ping(), terminate() and submit() (the nghttp2 calls they make wait
// until nghttp2 has returned); it must not call receive(), produce() or abort(), nor destroy
// the session.
class H2StreamSink {
 public:
  virtual ~H2StreamSink() = default;
  // Each interim (1xx) head; 100 is the signal to resumeBody() a deferred body.
  virtual void onInterim(int status) = 0;
  // The final head, names in canonical form.
  virtual void onHead(int status, HeaderMap fields) = 0;
  // Body bytes, valid only during the call. The stream's window reopens only as the caller
  // reports them passed on with consumed().
  virtual void onData(std::string_view bytes) = 0;
  // The last call for the stream.
  virtual void onClose(const H2StreamEnd& end) = 0;
};

struct H2Request {
  std::string_view method, scheme, authority, path;
  // HTTP/1.1-style names in the caller's order, `fields` then `moreFields`; the caller
  // keeps them until submit() returns. Connection-specific fields are dropped, names are
  // lower-cased, Content-Length is written from the body.
  std::span<const std::pair<std::string, std::string>> fields;
  std::span<const std::pair<std::string, std::string>> moreFields;
  std::shared_ptr<const std::string> body;  // nullptr or empty: no body (END_STREAM on HEADERS)
  bool deferBody = false;                   // "Expect: 100-continue": the body waits for resumeBody()
};

class H2Session {
 public:
  struct Limits {
    std::size_t maxHeadBytes = kMaxAnswerHead;  // names and values of all heads of one answer
    std::uint32_t streamWindow = 256 * 1024;
    std::uint32_t connectionWindow = 4 * 1024 * 1024;
    std::uint32_t ourMaxStreams = 100;
  };

  // Queues the connection preface and SETTINGS (ENABLE_PUSH 0, INITIAL_WINDOW_SIZE).
  H2Session();
  explicit H2Session(Limits limits);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Takes bytes read from the connection. Sinks are called from here. An error is fatal for
  // the connection: every open stream has been closed with it; flush produce() and close.
  boost::system::error_code receive(std::string_view bytes);
  // Appends what is ready to be written, stopping once about `maxBytes` were added (a frame
  // is never split, so a little more may come).
  void produce(std::string& out, std::size_t maxBytes = 65536);
  bool wantsWrite() const;
  // Nothing more to read or write (after GOAWAY with no stream left, or a fatal error): the
  // connection may be closed.
  bool finished() const;

  // Opens a stream. Fails with noStream when availableStreams() is 0 (goingAway once the
  // connection is closing). `sink` must outlive the stream's onClose or its cancel().
  boost::system::result<std::int32_t> submit(const H2Request& req, H2StreamSink* sink);
  // The caller passed `n` body bytes of `stream` on: its window may reopen by as much.
  void consumed(std::int32_t stream, std::size_t n);
  // A deferred body may go now (100 seen, or the wait for it is over).
  void resumeBody(std::int32_t stream);
  // RST_STREAM(CANCEL); the sink gets no further calls.
  void cancel(std::int32_t stream);
  // The connection is gone (read or write failed, deadline): every open stream closes with
  // `error`, retryable when its HEADERS never left the session. The session is then dead.
  void abort(boost::system::error_code error);

  // min(peer's MAX_CONCURRENT_STREAMS (100 until its SETTINGS), ours) - activeStreams(); 0
  // once going away. A stream holds its place until nghttp2 has closed it, which can come
  // after its onClose (the RST_STREAM that ends it is still to be written): check again
  // after each receive() and produce().
  std::size_t availableStreams() const;
  std::size_t activeStreams() const { return streams_.size(); }
  // Bodies held back until the peer's connection window has room for them.
  std::size_t heldBodies() const { return held_.size(); }
  // Whether the peer has shown it processes requests on this connection: an answer head
  // arrived, or a GOAWAY named a stream as processed.
  bool processedAny() const { return processedAny_; }
  // GOAWAY received or sent, or a fatal error.
  bool goingAway() const;

  // PING and its ACK, for idle liveness.
  void ping();
  bool pingOutstanding() const { return pingsOutstanding_ > 0; }
  // GOAWAY(NO_ERROR): no new stream may be submitted; open ones run to their end.
  void terminate();

 private:
  struct Callbacks;

  // What a stream waits for, as far as its sink is concerned.
  enum class StreamState : std::uint8_t {
    awaitingHead,  // the answer's next head (the first, or the one after a 1xx)
    readingBody,   // DATA after the final head, until END_STREAM
    done,          // the sink had its onClose, or the caller cancelled: only nghttp2's close is awaited
  };

  struct Stream {
    H2StreamSink* sink = nullptr;
    StreamState state = StreamState::awaitingHead;
    bool headSeen = false;     // a HEADERS frame of the answer began (interim ones too)
    bool headersSent = false;  // our HEADERS left the session
    bool bodyDeferred = false;
    bool windowHeld = false;  // the body waits in held_ for room in the peer's window
    bool inTrailers = false;  // the HEADERS being read is a trailer section
    int status = 0;           // of the head being read
    int interimCount = 0;
    std::size_t headBytes = 0;
    std::size_t unconsumed = 0;  // body bytes handed to the sink and not yet consumed()
    std::shared_ptr<const std::string> body;
    std::size_t bodySent = 0;
    HeaderMap fields;
  };

  // nghttp2 calls that a sink asks for from inside a callback wait here until the library
  // has returned.
  struct PendingCall {
    enum class Kind : std::uint8_t { consume, reset, resume, ping, goaway } kind;
    std::int32_t stream;
    std::size_t n;  // bytes to consume, or the RST_STREAM error code
  };

  Stream* find(std::int32_t id);
  // Drops the stream's state, and its body's bytes not yet sent from queuedBody_.
  void forget(std::int32_t id);
  void forgetAll();
  // Whether the peer's connection window takes `bodyBytes` beside the bodies already handed
  // on; with none handed on, any body goes, however wide.
  bool windowTakes(std::size_t bodyBytes) const;
  // Hands on the held bodies, oldest first, as far as the window takes them.
  void releaseHeld();
  // Ends the stream for its sink (onClose once), leaving nghttp2's state alone.
  void closeForSink(Stream& s, const H2StreamEnd& end);
  void failStream(std::int32_t id, Stream& s, H2Error error);
  // The end of a head (after its HEADERS and CONTINUATION frames): an interim or the final one.
  void headEnded(std::int32_t id, Stream& s);
  void answerComplete(std::int32_t id, Stream& s);
  void closeAll(boost::system::error_code error);
  // Closes, as refused before sending, the submitted requests that the peer's limit keeps in
  // nghttp2's queue (its SETTINGS lowered the limit after they were submitted).
  void shedQueuedRequests();
  void fail(boost::system::error_code error);
  void callOrDefer(PendingCall call);
  void run(const PendingCall& call);
  // Once nghttp2 has returned: the connection window, the calls sinks asked for, and a
  // session that nghttp2 gave up.
  void afterLibrary();

  nghttp2_session* session_ = nullptr;
  Limits limits_;
  std::unordered_map<std::int32_t, Stream> streams_;
  std::vector<PendingCall> pending_;
  int inLibrary_ = 0;                   // > 0 while nghttp2 runs, so callbacks are on the stack
  std::size_t connectionConsumed_ = 0;  // DATA bytes received during this call into nghttp2
  bool terminated_ = false;             // terminate() was called
  bool fatal_ = false;                  // the session is dead: nothing more is read or written
  boost::system::error_code fatalError_;
  bool errorGoawaySent_ = false;  // nghttp2 sent GOAWAY with an error code
  std::uint32_t pingsOutstanding_ = 0;
  bool processedAny_ = false;
  // Request bodies are handed to nghttp2 in the order their streams were opened, each once
  // the peer's connection window (RFC 9113 6.9) has room for it beside those handed on before:
  // nghttp2 shares a window that cannot take them all among its streams, and a body that came
  // early could wait behind many that came later. Their HEADERS go at once all the same.
  std::size_t queuedBody_ = 0;     // bytes of bodies handed to nghttp2 and not yet sent
  std::deque<std::int32_t> held_;  // streams whose body waits for room, oldest first
  // submit()'s lower-cased names and field list, kept for their capacity.
  struct SubmitScratch;
  std::unique_ptr<SubmitScratch> scratch_;
};

}  // namespace orvane
