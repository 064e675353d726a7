// The client side of one HTTP/2 connection (RFC 9113), without I/O: the connection hands in
// the bytes it read (receive) and writes out what the session produces (produce). Each
// request is a stream whose answer goes to an H2StreamSink. Framing, HPACK (hpack.h), flow
// control and the stream states are this file's own, written for the one thing the relay
// does with a connection: many requests, each a head and a body, and their answers.
//
// The session counts its streams itself and refuses a request beyond the peer's limit;
// requests submitted before the peer's SETTINGS named a lower limit, whose HEADERS have not
// left yet, are closed as refused (retryable) rather than left to wait for a stream of this
// connection to end. The stream window opens only as far as the caller passes body bytes on
// (consumed), while the connection window is given back on receipt, so a slow reader bounds
// its own stream's memory without stalling the others.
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
#include "client/h2_frame.h"
#include "client/hpack.h"
#include "error/enum_category.h"
#include "http/header_map.h"

namespace orvane {

enum class H2Error {
  protocol = 1,    // the peer broke HTTP/2: a malformed head (101, a bad :status), a connection error
  refused,         // the peer refused the stream before processing it (REFUSED_STREAM, above GOAWAY)
  reset,           // the stream was reset before its answer was complete
  headTooLarge,    // the answer's heads together exceed Limits::maxHeadBytes
  tooManyInterim,  // a sixth interim (1xx) head
  goingAway,       // the connection takes no new streams (GOAWAY received or sent)
  noStream,        // no stream is available: the caller submitted past availableStreams()
  internal,        // the session could not build a frame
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
// cancel(), resumeBody(), ping(), terminate() and submit(); it must not call receive(),
// produce() or abort(), nor destroy the session.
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
  // once going away. Check again after each receive() and produce().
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
  struct HeadReader;

  // What a stream waits for, as far as its sink is concerned.
  enum class StreamState : std::uint8_t {
    awaitingHead,  // the answer's next head (the first, or the one after a 1xx)
    readingBody,   // DATA after the final head, until END_STREAM
    done,          // the sink had its onClose, or the caller cancelled
  };

  struct Stream {
    H2StreamSink* sink = nullptr;
    StreamState state = StreamState::awaitingHead;
    bool headSeen = false;     // a HEADERS frame of the answer began (interim ones too)
    bool headersSent = false;  // our HEADERS left the session
    bool localClosed = false;  // our END_STREAM left
    bool bodyDeferred = false;
    bool windowHeld = false;   // the body waits in held_ for room in the peer's window
    bool inSendQueue = false;  // in sendQueue_
    bool inTrailers = false;   // the HEADERS being read is a trailer section
    bool bodyless = false;     // a HEAD request: its answer's Content-Length says nothing of DATA
    int status = 0;            // of the head being read
    int interimCount = 0;
    std::size_t headBytes = 0;
    std::size_t unconsumed = 0;       // body bytes handed to the sink and not yet consumed()
    std::int64_t contentLength = -1;  // of the final head, when it has one
    std::uint64_t received = 0;       // DATA bytes of the answer body
    std::int64_t sendWindow = 0;      // what the peer takes of this stream's DATA
    std::int64_t recvWindow = 0;      // what the peer may still send on this stream
    std::uint32_t recvUnacked = 0;    // received and consumed, not yet given back
    std::shared_ptr<const std::string> body;
    std::size_t bodySent = 0;
    // The request's fields until its HEADERS leave, each as two 32-bit lengths and the bytes
    // of its name and value. They are HPACK-coded as they leave, so that a request that never
    // leaves (cancelled, refused while queued) leaves nothing in the peer's table either.
    std::string head;
    HeaderMap fields;

    // RFC 9113 8.1.1: an answer's DATA adds up to its Content-Length, but for the answers that
    // have no body whatever it says (to HEAD, 204, 304). Past it, or short of it at the end,
    // the answer is malformed.
    bool lengthBinds() const { return contentLength >= 0 && !bodyless && status != 204 && status != 304; }
    bool pastLength() const { return lengthBinds() && received > static_cast<std::uint64_t>(contentLength); }
    bool offLength() const { return lengthBinds() && received != static_cast<std::uint64_t>(contentLength); }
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
  void queueBody(std::int32_t id, Stream& s);
  // Ends the stream for its sink (onClose once).
  void closeForSink(Stream& s, const H2StreamEnd& end);
  // A stream error: the sink hears `error`, the peer gets RST_STREAM with `code`.
  void failStream(std::int32_t id, Stream& s, H2Error error, h2::ErrorCode code = h2::ErrorCode::cancel);
  // The end of a head (after its HEADERS and CONTINUATION frames): an interim or the final one.
  void headEnded(std::int32_t id, Stream& s, bool endStream);
  void answerComplete(std::int32_t id, Stream& s);
  // Closes, as refused (retryable when nothing was processed), the stream `id`.
  void refuse(std::int32_t id, Stream& s);
  void closeAll(boost::system::error_code error);
  // Closes, as refused before sending, the submitted requests that the peer's limit keeps
  // waiting (its SETTINGS lowered the limit after they were submitted).
  void shedQueuedRequests();
  void fail(boost::system::error_code error);
  // A connection error of the peer's (RFC 9113 5.4.1): GOAWAY with `code`, then the end.
  void connectionError(h2::ErrorCode code);

  // Reading: one whole frame at a time.
  std::size_t readFrames(std::string_view bytes);
  void onFrame(const h2::FrameHeader& h, std::string_view payload);
  void onData(const h2::FrameHeader& h, std::string_view payload);
  void onHeaders(const h2::FrameHeader& h, std::string_view payload);
  void onContinuation(const h2::FrameHeader& h, std::string_view payload);
  void onHeadBlock(std::int32_t id, bool endStream, std::string_view block);
  void onRstStream(const h2::FrameHeader& h, std::string_view payload);
  void onSettings(const h2::FrameHeader& h, std::string_view payload);
  void onPing(const h2::FrameHeader& h, std::string_view payload);
  void onGoaway(const h2::FrameHeader& h, std::string_view payload);
  void onWindowUpdate(const h2::FrameHeader& h, std::string_view payload);
  // A stream id the peer may not name: ours not yet opened, or one of its own (we take no push).
  bool idle(std::int32_t id) const { return (id & 1) == 0 || id > highestSentId_; }
  // An ACK or an answer queued for the peer; too many unwritten is a flood.
  void noteQueuedReply();

  // Writing.
  void writeHeaders(std::string& out, std::int32_t id, Stream& s);
  void writeData(std::string& out, std::size_t start, std::size_t maxBytes);
  void giveBackStreamWindow(std::int32_t id, Stream& s);

  Limits limits_;
  hpack::Encoder encoder_;
  hpack::Decoder decoder_;
  std::unordered_map<std::int32_t, Stream> streams_;
  std::int32_t nextStreamId_ = 1;
  std::int32_t highestSentId_ = 0;  // the last stream whose HEADERS left
  std::size_t openCount_ = 0;       // streams whose HEADERS left and that are not closed
  // Frames ready to go ahead of any HEADERS or DATA: the preface and SETTINGS, ACKs,
  // WINDOW_UPDATE, RST_STREAM, PING, GOAWAY.
  std::string control_;
  std::size_t queuedReplies_ = 0;       // ACKs in control_
  std::deque<std::int32_t> openQueue_;  // submitted, HEADERS not yet sent, in id order
  std::deque<std::int32_t> sendQueue_;  // streams with body bytes to send, in turn
  std::string partial_;                 // the start of a frame not yet read whole
  // A header block that continues in CONTINUATION frames.
  std::string headBlock_;
  std::int32_t continuingStream_ = 0;  // 0: no block open
  bool continuingEndStream_ = false;
  int continuations_ = 0;
  // The peer's settings.
  bool peerSettingsSeen_ = false;
  std::uint32_t peerMaxStreams_ = 100;  // until its SETTINGS, the limit most servers announce
  std::uint32_t peerInitialWindow_ = h2::kDefaultWindow;
  std::uint32_t peerMaxFrameSize_ = h2::kDefaultMaxFrameSize;
  bool settingsAcked_ = false;  // the peer applied ours
  // Flow control: what the peer takes of our DATA on the connection, what it may still
  // send us, and what we received and have not yet given back.
  std::int64_t connectionSendWindow_ = h2::kDefaultWindow;
  std::int64_t connectionRecvWindow_ = h2::kDefaultWindow;
  std::uint64_t connectionUnacked_ = 0;
  bool terminated_ = false;  // terminate() was called
  bool goawayReceived_ = false;
  std::int32_t peerLastStream_ = h2::kMaxStreamId;  // from the peer's GOAWAY
  bool fatal_ = false;  // the session is dead: nothing more is read, only control_ written
  boost::system::error_code fatalError_;
  std::uint32_t pingsOutstanding_ = 0;
  bool processedAny_ = false;
  // Request bodies are handed on in the order their streams were opened, each once the
  // peer's connection window (RFC 9113 6.9) has room for it beside those handed on before:
  // a window that cannot take them all is shared among the streams, and a body that came
  // early could wait behind many that came later. Their HEADERS go at once all the same.
  std::size_t queuedBody_ = 0;     // bytes of bodies handed on and not yet sent
  std::deque<std::int32_t> held_;  // streams whose body waits for room, oldest first
};

}  // namespace orvane
