// What the peer sends: frames read whole from the bytes handed in, each checked against
// RFC 9113 before it changes a stream. A fault of a stream is a stream error (RST_STREAM, the
// stream's sink hears it); a fault of the connection ends it (GOAWAY).
#include <algorithm>
#include <charconv>
#include <vector>

#include "client/h2_session.h"
#include "http/ascii.h"
#include "http/request_head.h"

namespace orvane {

using h2::ErrorCode;
using h2::FrameHeader;
using h2::FrameType;

namespace {

// RFC 9113 6.10: a HEADERS block may go on in CONTINUATION frames; more than this many is
// taken as an attack on the memory that joins them.
constexpr int kMaxContinuations = 8;

// RFC 9113 8.3.2: ":status" is the three-digit status code.
int parseStatus(std::string_view value) {
  if (value.size() != 3) return 0;
  int status = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
  if (ec != std::errc() || end != value.data() + value.size() || status < 100) return 0;
  return status;
}

// RFC 9113 8.2.1: a name is lower-case tchar; a value holds no NUL, CR or LF, no other
// control but HTAB, and starts and ends with neither SP nor HTAB.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTchar(c) || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

bool validValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return value.empty() ||
         (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
}

// RFC 9113 8.2.2: fields that belong to one HTTP/1.1 connection make the message malformed.
bool connectionSpecific(std::string_view name, std::string_view value) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || (name == "te" && value != "trailers");
}

// Strips the Pad Length field and the padding (RFC 9113 6.1, 6.2); false when the padding
// is longer than the payload.
bool unpad(const FrameHeader& h, std::string_view& payload) {
  if ((h.flags & h2::flag::padded) == 0) return true;
  if (payload.empty()) return false;
  const std::size_t pad = static_cast<unsigned char>(payload.front());
  if (pad >= payload.size()) return false;
  payload = payload.substr(1, payload.size() - 1 - pad);
  return true;
}

}  // namespace

// The fields of one answer head (or trailer section) as HPACK decodes them. The block is
// always decoded whole, so that the peer's dynamic table stays in step, even for a stream
// that is closed or fails on the way.
struct H2Session::HeadReader final : hpack::FieldHandler {
  H2Session& session;
  std::int32_t id;
  Stream* stream;  // nullptr: the fields are dropped
  bool regularSeen = false;

  HeadReader(H2Session& s, std::int32_t i, Stream* st) : session(s), id(i), stream(st) {}

  void onField(std::string_view name, std::string_view value) override {
    if (stream == nullptr) return;
    Stream& s = *stream;
    s.headBytes += name.size() + value.size();
    if (s.headBytes > session.limits_.maxHeadBytes) {
      drop(H2Error::headTooLarge, ErrorCode::cancel);
      return;
    }
    if (!name.empty() && name.front() == ':') {
      // RFC 9113 8.3: pseudo-header fields come first; an answer has ":status" only, once.
      if (regularSeen || name != ":status" || s.status != 0) return malformed();
      s.status = parseStatus(value);
      if (s.status == 0) malformed();
      return;
    }
    regularSeen = true;
    if (!validName(name) || !validValue(value) || connectionSpecific(name, value)) return malformed();
    if (name == "content-length") {
      std::uint64_t n = 0;
      // RFC 9110 8.6: repeated values must agree.
      if (!parseContentLength(value, n) ||
          (s.contentLength >= 0 && static_cast<std::uint64_t>(s.contentLength) != n)) {
        return malformed();
      }
      s.contentLength = static_cast<std::int64_t>(n);
    }
    s.fields.add(name, std::string(value));
  }

  void malformed() { drop(H2Error::protocol, ErrorCode::protocolError); }

  void drop(H2Error error, ErrorCode code) {
    Stream* s = stream;
    stream = nullptr;
    session.failStream(id, *s, error, code);
  }
};

boost::system::error_code H2Session::receive(std::string_view bytes) {
  if (fatal_) return fatalError_;
  if (partial_.empty()) {
    const std::size_t used = readFrames(bytes);
    if (!fatal_ && used < bytes.size()) partial_.assign(bytes.substr(used));
  } else {
    partial_.append(bytes);
    const std::size_t used = readFrames(partial_);
    if (!fatal_) partial_.erase(0, used);
  }
  if (fatal_) {
    partial_.clear();
    return fatalError_;
  }
  // The connection window is given back at once: only a stream's own window waits for its
  // reader, so a slow stream cannot stall the others.
  if (connectionUnacked_ >= limits_.connectionWindow / 2 && connectionUnacked_ > 0) {
    h2::appendWindowUpdate(control_, 0, static_cast<std::uint32_t>(connectionUnacked_));
    connectionRecvWindow_ += static_cast<std::int64_t>(connectionUnacked_);
    connectionUnacked_ = 0;
  }
  shedQueuedRequests();
  releaseHeld();
  return fatalError_;
}

std::size_t H2Session::readFrames(std::string_view bytes) {
  std::size_t at = 0;
  while (!fatal_ && bytes.size() - at >= h2::kFrameHeaderSize) {
    const FrameHeader h = h2::readFrameHeader(bytes.data() + at);
    // RFC 9113 4.2: we announce no SETTINGS_MAX_FRAME_SIZE, so 16,384 is the most.
    if (h.length > h2::kDefaultMaxFrameSize) {
      connectionError(ErrorCode::frameSizeError);
      break;
    }
    if (bytes.size() - at - h2::kFrameHeaderSize < h.length) break;
    onFrame(h, bytes.substr(at + h2::kFrameHeaderSize, h.length));
    at += h2::kFrameHeaderSize + h.length;
  }
  return at;
}

void H2Session::onFrame(const FrameHeader& h, std::string_view payload) {
  // RFC 9113 3.4: the server's preface is a SETTINGS frame.
  if (!peerSettingsSeen_ &&
      (h.type != static_cast<std::uint8_t>(FrameType::settings) || (h.flags & h2::flag::ack) != 0)) {
    return connectionError(ErrorCode::protocolError);
  }
  // RFC 9113 6.10: nothing may come between a header block's frames.
  if (continuingStream_ != 0 && h.type != static_cast<std::uint8_t>(FrameType::continuation)) {
    return connectionError(ErrorCode::protocolError);
  }
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::data: return onData(h, payload);
    case FrameType::headers: return onHeaders(h, payload);
    case FrameType::priority:
      // RFC 9113 6.3: priorities are not used here; the frame is only checked.
      if (h.stream == 0) return connectionError(ErrorCode::protocolError);
      if (h.length != 5) return connectionError(ErrorCode::frameSizeError);
      return;
    case FrameType::rstStream: return onRstStream(h, payload);
    case FrameType::settings: return onSettings(h, payload);
    case FrameType::pushPromise:
      // RFC 9113 8.4: we sent SETTINGS_ENABLE_PUSH 0.
      return connectionError(ErrorCode::protocolError);
    case FrameType::ping: return onPing(h, payload);
    case FrameType::goaway: return onGoaway(h, payload);
    case FrameType::windowUpdate: return onWindowUpdate(h, payload);
    case FrameType::continuation: return onContinuation(h, payload);
  }
  // RFC 9113 5.5: frames of unknown types are ignored.
}

void H2Session::onData(const FrameHeader& h, std::string_view payload) {
  if (h.stream == 0 || idle(h.stream)) return connectionError(ErrorCode::protocolError);
  // RFC 9113 6.9: the whole payload, padding included, counts against both windows.
  if (h.length > connectionRecvWindow_) return connectionError(ErrorCode::flowControlError);
  connectionRecvWindow_ -= h.length;
  connectionUnacked_ += h.length;
  std::string_view data = payload;
  if (!unpad(h, data)) return connectionError(ErrorCode::protocolError);
  Stream* s = find(h.stream);
  if (s == nullptr) return;  // closed (we reset it, or it ended): what was on the way is dropped
  if (h.length > s->recvWindow) return connectionError(ErrorCode::flowControlError);
  s->recvWindow -= h.length;
  // The padding is given back as if consumed.
  s->recvUnacked += static_cast<std::uint32_t>(h.length - data.size());
  const bool endStream = (h.flags & h2::flag::endStream) != 0;
  if (s->state == StreamState::done) return;
  if (s->state == StreamState::awaitingHead) {
    // RFC 9113 8.1: DATA before the final head.
    return failStream(h.stream, *s, H2Error::protocol, ErrorCode::protocolError);
  }
  s->received += data.size();
  if (s->pastLength() || (endStream && s->offLength())) {
    return failStream(h.stream, *s, H2Error::protocol, ErrorCode::protocolError);
  }
  if (!data.empty()) {
    s->unconsumed += data.size();
    s->sink->onData(data);
    s = find(h.stream);  // the sink may have cancelled it
  } else {
    giveBackStreamWindow(h.stream, *s);
  }
  if (endStream && s != nullptr && s->state == StreamState::readingBody) answerComplete(h.stream, *s);
}

void H2Session::onHeaders(const FrameHeader& h, std::string_view payload) {
  if (h.stream == 0 || idle(h.stream)) return connectionError(ErrorCode::protocolError);
  std::string_view fragment = payload;
  if (!unpad(h, fragment)) return connectionError(ErrorCode::protocolError);
  if ((h.flags & h2::flag::priority) != 0) {
    if (fragment.size() < 5) return connectionError(ErrorCode::frameSizeError);
    fragment.remove_prefix(5);  // stream dependency and weight, unused
  }
  const bool endStream = (h.flags & h2::flag::endStream) != 0;
  if ((h.flags & h2::flag::endHeaders) != 0) return onHeadBlock(h.stream, endStream, fragment);
  headBlock_.assign(fragment);
  continuingStream_ = h.stream;
  continuingEndStream_ = endStream;
  continuations_ = 0;
}

void H2Session::onContinuation(const FrameHeader& h, std::string_view payload) {
  if (continuingStream_ == 0 || h.stream != continuingStream_)
    return connectionError(ErrorCode::protocolError);
  if (++continuations_ > kMaxContinuations) return connectionError(ErrorCode::enhanceYourCalm);
  headBlock_.append(payload);
  if ((h.flags & h2::flag::endHeaders) == 0) return;
  continuingStream_ = 0;
  const std::string block = std::move(headBlock_);
  headBlock_.clear();
  onHeadBlock(h.stream, continuingEndStream_, block);
}

void H2Session::onHeadBlock(std::int32_t id, bool endStream, std::string_view block) {
  Stream* s = find(id);
  if (s != nullptr && s->state == StreamState::done) s = nullptr;
  if (s != nullptr) {
    // HEADERS after the final head is a trailer section (RFC 9113 8.1), whose fields are
    // dropped.
    s->inTrailers = s->state == StreamState::readingBody;
    if (!s->inTrailers) {
      s->headSeen = true;
      s->status = 0;
      s->fields.clear();
    }
  }
  HeadReader reader(*this, id, s != nullptr && !s->inTrailers ? s : nullptr);
  if (!decoder_.decode(block, reader)) return connectionError(ErrorCode::compressionError);
  s = find(id);
  if (s == nullptr || s->state == StreamState::done) return;
  processedAny_ = true;
  if (s->inTrailers) {
    // RFC 9113 8.1: trailers end the stream.
    if (!endStream) return failStream(id, *s, H2Error::protocol, ErrorCode::protocolError);
    if (s->offLength()) {
      return failStream(id, *s, H2Error::protocol, ErrorCode::protocolError);
    }
    return answerComplete(id, *s);
  }
  headEnded(id, *s, endStream);
}

void H2Session::onRstStream(const FrameHeader& h, std::string_view payload) {
  if (h.stream == 0 || idle(h.stream)) return connectionError(ErrorCode::protocolError);
  if (h.length != 4) return connectionError(ErrorCode::frameSizeError);
  Stream* s = find(h.stream);
  if (s == nullptr) return;
  const std::uint32_t code = h2::readU32(payload.data());
  if (s->state != StreamState::done) {
    H2StreamEnd end;
    end.code = code;
    if (code == static_cast<std::uint32_t>(ErrorCode::refusedStream)) {
      // RFC 9113 8.7: refused before any processing. A head already seen says otherwise.
      end.error = H2Error::refused;
      end.retryable = !s->headSeen;
    } else if (code == static_cast<std::uint32_t>(ErrorCode::protocolError)) {
      end.error = H2Error::protocol;
    } else {
      end.error = H2Error::reset;
    }
    closeForSink(*s, end);
  }
  forget(h.stream);
}

void H2Session::onSettings(const FrameHeader& h, std::string_view payload) {
  if (h.stream != 0) return connectionError(ErrorCode::protocolError);
  if ((h.flags & h2::flag::ack) != 0) {
    if (h.length != 0) return connectionError(ErrorCode::frameSizeError);
    settingsAcked_ = true;
    return;
  }
  if (h.length % 6 != 0) return connectionError(ErrorCode::frameSizeError);
  peerSettingsSeen_ = true;
  for (std::size_t at = 0; at < payload.size(); at += 6) {
    const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[at]) << 8) |
                                               static_cast<unsigned char>(payload[at + 1]));
    const std::uint32_t value = h2::readU32(payload.data() + at + 2);
    switch (static_cast<h2::Setting>(id)) {
      case h2::Setting::headerTableSize: encoder_.setPeerMaxTableSize(value); break;
      case h2::Setting::enablePush:
        // RFC 9113 6.5.2: a server never enables push.
        if (value != 0) return connectionError(ErrorCode::protocolError);
        break;
      case h2::Setting::maxConcurrentStreams: peerMaxStreams_ = value; break;
      case h2::Setting::initialWindowSize: {
        if (value > h2::kMaxWindow) return connectionError(ErrorCode::flowControlError);
        // RFC 9113 6.9.2: the change applies to every open stream's window.
        const std::int64_t delta = std::int64_t{value} - peerInitialWindow_;
        peerInitialWindow_ = value;
        for (auto& [streamId, s] : streams_) {
          s.sendWindow += delta;
          if (s.sendWindow > h2::kMaxWindow) return connectionError(ErrorCode::flowControlError);
          if (delta > 0) queueBody(streamId, s);
        }
        break;
      }
      case h2::Setting::maxFrameSize:
        if (value < h2::kDefaultMaxFrameSize || value > h2::kLargestMaxFrameSize) {
          return connectionError(ErrorCode::protocolError);
        }
        peerMaxFrameSize_ = value;
        break;
      default: break;  // RFC 9113 6.5.2: unknown settings are ignored
    }
  }
  h2::appendFrameHeader(control_, 0, FrameType::settings, h2::flag::ack, 0);
  noteQueuedReply();
}

void H2Session::onPing(const FrameHeader& h, std::string_view payload) {
  if (h.stream != 0) return connectionError(ErrorCode::protocolError);
  if (h.length != 8) return connectionError(ErrorCode::frameSizeError);
  if ((h.flags & h2::flag::ack) != 0) {
    if (pingsOutstanding_ > 0) --pingsOutstanding_;
    return;
  }
  h2::appendPing(control_, true, payload);
  noteQueuedReply();
}

void H2Session::onGoaway(const FrameHeader& h, std::string_view payload) {
  if (h.stream != 0) return connectionError(ErrorCode::protocolError);
  if (h.length < 8) return connectionError(ErrorCode::frameSizeError);
  const auto last = static_cast<std::int32_t>(h2::readU32(payload.data()) & 0x7fffffffu);
  if (last > 0) processedAny_ = true;
  goawayReceived_ = true;
  // RFC 9113 6.8: a later GOAWAY may only lower the last stream id.
  peerLastStream_ = std::min(peerLastStream_, last);
  // The streams above it were never processed, nor will those still unsent be: both may be
  // sent again on another connection.
  std::vector<std::int32_t> ids;
  for (const auto& [id, s] : streams_) {
    if (id > peerLastStream_ || !s.headersSent) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (std::int32_t id : ids) {
    if (Stream* s = find(id)) refuse(id, *s);
  }
}

void H2Session::onWindowUpdate(const FrameHeader& h, std::string_view payload) {
  if (h.length != 4) return connectionError(ErrorCode::frameSizeError);
  const std::uint32_t increment = h2::readU32(payload.data()) & 0x7fffffffu;
  if (h.stream == 0) {
    if (increment == 0) return connectionError(ErrorCode::protocolError);
    connectionSendWindow_ += increment;
    if (connectionSendWindow_ > h2::kMaxWindow) return connectionError(ErrorCode::flowControlError);
    return;
  }
  if (idle(h.stream)) return connectionError(ErrorCode::protocolError);
  Stream* s = find(h.stream);
  if (s == nullptr) return;
  // RFC 9113 6.9, 6.9.1: stream errors.
  if (increment == 0) return failStream(h.stream, *s, H2Error::protocol, ErrorCode::protocolError);
  s->sendWindow += increment;
  if (s->sendWindow > h2::kMaxWindow) {
    return failStream(h.stream, *s, H2Error::protocol, ErrorCode::flowControlError);
  }
  queueBody(h.stream, *s);
}

void H2Session::noteQueuedReply() {
  // A peer that sends PING or SETTINGS faster than it reads our answers would grow them
  // without bound.
  constexpr std::size_t kMaxQueuedReplies = 1000;
  if (++queuedReplies_ > kMaxQueuedReplies) connectionError(ErrorCode::enhanceYourCalm);
}

}  // namespace orvane
