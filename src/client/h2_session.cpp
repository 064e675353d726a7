#include "client/h2_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "client/answer_head.h"
#include "http/ascii.h"

namespace orvane {

using h2::ErrorCode;
using h2::FrameType;

namespace {

const char* h2ErrorMessage(H2Error e) {
  switch (e) {
    case H2Error::protocol: return "HTTP/2 protocol error";
    case H2Error::refused: return "HTTP/2 stream refused by the peer";
    case H2Error::reset: return "HTTP/2 stream reset before the answer was complete";
    case H2Error::headTooLarge: return "response header too large";
    case H2Error::tooManyInterim: return "too many 1xx responses";
    case H2Error::goingAway: return "HTTP/2 connection is going away";
    case H2Error::noStream: return "no HTTP/2 stream available on the connection";
    case H2Error::internal: return "HTTP/2 frame could not be built";
  }
  return nullptr;
}

// Fields that belong to one HTTP/1.1 connection and must not appear in HTTP/2 (RFC 9113
// 8.2.2), and those the session writes itself (Host as :authority, Content-Length).
constexpr std::array<std::string_view, 7> kDroppedFields = {
    "connection", "keep-alive", "proxy-connection", "upgrade", "transfer-encoding", "host", "content-length"};

void appendLength(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out.append(bytes, 4);
}

std::uint32_t loadLength(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// One request field in Stream::head.
void appendField(std::string& head, std::string_view name, std::string_view value) {
  appendLength(head, name.size());
  appendLength(head, value.size());
  head.append(name);
  head.append(value);
}

}  // namespace

const boost::system::error_category& h2ErrorCategory() {
  static const EnumErrorCategory<H2Error> category("orvane.h2", h2ErrorMessage, "unknown HTTP/2 error");
  return category;
}

H2Session::H2Session() : H2Session(Limits{}) {}

H2Session::H2Session(Limits limits) : limits_(limits) {
  // RFC 9113 3.4: the preface, then our SETTINGS; the connection window opens beyond its
  // initial 65,535 bytes with a WINDOW_UPDATE, which has no setting.
  control_.append(h2::kClientPreface);
  h2::appendFrameHeader(control_, 12, FrameType::settings, 0, 0);
  h2::appendSetting(control_, h2::Setting::enablePush, 0);
  h2::appendSetting(control_, h2::Setting::initialWindowSize, limits_.streamWindow);
  if (limits_.connectionWindow > h2::kDefaultWindow) {
    h2::appendWindowUpdate(control_, 0, limits_.connectionWindow - h2::kDefaultWindow);
    connectionRecvWindow_ = limits_.connectionWindow;
  }
}

H2Session::~H2Session() = default;

void H2Session::produce(std::string& out, std::size_t maxBytes) {
  const std::size_t start = out.size();
  out.append(control_);
  control_.clear();
  queuedReplies_ = 0;
  if (fatal_) return;
  // HEADERS in stream order, as far as the peer's limit takes them (RFC 9113 5.1.2).
  while (!openQueue_.empty() && out.size() - start < maxBytes && openCount_ < peerMaxStreams_) {
    const std::int32_t id = openQueue_.front();
    openQueue_.pop_front();
    if (Stream* s = find(id)) writeHeaders(out, id, *s);
  }
  writeData(out, start, maxBytes);
}

void H2Session::writeHeaders(std::string& out, std::int32_t id, Stream& s) {
  const std::size_t at = out.size();
  out.append(h2::kFrameHeaderSize, '\0');
  encoder_.begin(out);
  for (std::size_t i = 0; i < s.head.size();) {
    const std::uint32_t nameSize = loadLength(s.head.data() + i);
    const std::uint32_t valueSize = loadLength(s.head.data() + i + 4);
    const std::string_view name(s.head.data() + i + 8, nameSize);
    const std::string_view value(s.head.data() + i + 8 + nameSize, valueSize);
    encoder_.field(out, name, value);
    i += 8 + nameSize + valueSize;
  }
  s.head.clear();
  s.head.shrink_to_fit();
  const bool hasBody = s.body != nullptr;
  const std::uint8_t endStream = hasBody ? 0 : h2::flag::endStream;
  const std::size_t blockSize = out.size() - at - h2::kFrameHeaderSize;
  if (blockSize <= peerMaxFrameSize_) {
    h2::writeFrameHeader(out.data() + at, blockSize, FrameType::headers, endStream | h2::flag::endHeaders,
                         id);
  } else {
    // RFC 9113 6.10: the rest of the block in CONTINUATION frames.
    const std::string block = out.substr(at + h2::kFrameHeaderSize);
    out.resize(at);
    for (std::size_t from = 0; from < block.size(); from += peerMaxFrameSize_) {
      const std::size_t n = std::min<std::size_t>(peerMaxFrameSize_, block.size() - from);
      const bool last = from + n == block.size();
      h2::appendFrameHeader(
          out, n, from == 0 ? FrameType::headers : FrameType::continuation,
          static_cast<std::uint8_t>((from == 0 ? endStream : 0) | (last ? h2::flag::endHeaders : 0)), id);
      out.append(block, from, n);
    }
  }
  s.headersSent = true;
  s.localClosed = !hasBody;
  highestSentId_ = id;
  ++openCount_;
  queueBody(id, s);
}

void H2Session::queueBody(std::int32_t id, Stream& s) {
  if (s.inSendQueue || !s.headersSent || s.localClosed || s.body == nullptr || s.bodyDeferred ||
      s.windowHeld || s.state == StreamState::done || s.sendWindow <= 0) {
    return;
  }
  s.inSendQueue = true;
  sendQueue_.push_back(id);
}

void H2Session::writeData(std::string& out, std::size_t start, std::size_t maxBytes) {
  // One DATA frame per stream in turn, each as large as the windows and the peer's frame
  // size allow, so that a long body does not hold back the short ones behind it.
  while (!sendQueue_.empty() && connectionSendWindow_ > 0 && out.size() - start < maxBytes) {
    const std::int32_t id = sendQueue_.front();
    sendQueue_.pop_front();
    Stream* s = find(id);
    if (s == nullptr) continue;
    s->inSendQueue = false;
    if (s->localClosed || s->bodyDeferred || s->windowHeld || s->state == StreamState::done ||
        s->sendWindow <= 0) {
      continue;
    }
    const std::size_t rest = s->body->size() - s->bodySent;
    const std::size_t n =
        std::min<std::size_t>({rest, static_cast<std::size_t>(s->sendWindow),
                               static_cast<std::size_t>(connectionSendWindow_), peerMaxFrameSize_});
    const bool last = n == rest;
    h2::appendFrameHeader(out, n, FrameType::data, last ? h2::flag::endStream : 0, id);
    out.append(*s->body, s->bodySent, n);
    s->bodySent += n;
    queuedBody_ -= n;
    s->sendWindow -= static_cast<std::int64_t>(n);
    connectionSendWindow_ -= static_cast<std::int64_t>(n);
    if (last) {
      s->localClosed = true;
      // With no body left on the way, the next held one goes however wide it is.
      if (queuedBody_ == 0) releaseHeld();
    } else {
      queueBody(id, *s);
    }
  }
}

bool H2Session::wantsWrite() const {
  if (!control_.empty()) return true;
  if (fatal_) return false;
  if (!openQueue_.empty() && openCount_ < peerMaxStreams_) return true;
  return !sendQueue_.empty() && connectionSendWindow_ > 0;
}

bool H2Session::finished() const {
  if (fatal_) return control_.empty();
  return (goawayReceived_ || terminated_) && streams_.empty() && control_.empty();
}

boost::system::result<std::int32_t> H2Session::submit(const H2Request& req, H2StreamSink* sink) {
  if (sink == nullptr) throw std::invalid_argument("H2Session::submit: no sink");
  if (goingAway()) return H2Error::goingAway;
  if (availableStreams() == 0) return H2Error::noStream;

  const std::int32_t id = nextStreamId_;
  nextStreamId_ = id <= h2::kMaxStreamId - 2 ? id + 2 : h2::kMaxStreamId;
  if (id == h2::kMaxStreamId) terminated_ = true;  // the last id this connection has
  Stream& s = streams_[id];
  s.sink = sink;
  s.bodyless = req.method == "HEAD";
  s.sendWindow = peerInitialWindow_;
  // Until the peer has our SETTINGS, it may fill the default window.
  s.recvWindow = settingsAcked_ ? limits_.streamWindow : std::max(limits_.streamWindow, h2::kDefaultWindow);

  // RFC 9113 8.3.1: the pseudo-header fields come first.
  std::size_t size = 128 + req.method.size() + req.scheme.size() + req.authority.size() + req.path.size();
  for (const auto& f : req.fields) size += 8 + f.first.size() + f.second.size();
  for (const auto& f : req.moreFields) size += 8 + f.first.size() + f.second.size();
  s.head.reserve(size);
  appendField(s.head, ":method", req.method);
  appendField(s.head, ":scheme", req.scheme);
  if (!req.authority.empty()) appendField(s.head, ":authority", req.authority);
  appendField(s.head, ":path", req.path);
  auto addField = [&](std::string_view name, std::string_view value) {
    // RFC 9113 8.2: names in lower case, no connection-specific fields; "te" only as
    // "trailers". A name that is not a token or a value with CR, LF or NUL would be
    // malformed: it is left out.
    if (name.empty() || !isSafeFieldValue(value)) return;
    const std::size_t at = s.head.size();
    s.head.resize(at + 8 + name.size());
    char* lower = s.head.data() + at + 8;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (!isTchar(c)) {
        s.head.resize(at);
        return;
      }
      lower[i] = asciiLower(static_cast<char>(c));
    }
    const std::string_view lowered(lower, name.size());
    if (std::find(kDroppedFields.begin(), kDroppedFields.end(), lowered) != kDroppedFields.end() ||
        (lowered == "te" && !equalsIgnoreCase(value, "trailers"))) {
      s.head.resize(at);
      return;
    }
    const std::string_view written = lowered == "te" ? std::string_view("trailers") : value;
    const auto sizes = std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(name.size()),
                                                    static_cast<std::uint32_t>(written.size())};
    std::memcpy(s.head.data() + at, sizes.data(), 8);
    s.head.append(written);
  };
  for (const auto& [name, value] : req.fields) addField(name, value);
  for (const auto& [name, value] : req.moreFields) addField(name, value);
  const bool hasBody = req.body != nullptr && !req.body->empty();
  if (hasBody) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, req.body->size());
    appendField(s.head, "content-length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
    s.body = req.body;
    s.bodyDeferred = req.deferBody;
    if (held_.empty() && windowTakes(req.body->size())) {
      queuedBody_ += req.body->size();
    } else {
      s.windowHeld = true;
      held_.push_back(id);
    }
  }
  openQueue_.push_back(id);
  return id;
}

void H2Session::forget(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& st = it->second;
  if (st.body && !st.windowHeld) queuedBody_ -= st.body->size() - st.bodySent;
  if (st.headersSent) --openCount_;
  // Its place in openQueue_, sendQueue_ or held_ goes when the queue reaches it.
  streams_.erase(it);
}

void H2Session::forgetAll() {
  streams_.clear();
  held_.clear();
  openQueue_.clear();
  sendQueue_.clear();
  queuedBody_ = 0;
  openCount_ = 0;
}

bool H2Session::windowTakes(std::size_t bodyBytes) const {
  if (queuedBody_ == 0) return true;
  return connectionSendWindow_ > 0 &&
         queuedBody_ + bodyBytes <= static_cast<std::size_t>(connectionSendWindow_);
}

void H2Session::releaseHeld() {
  while (!held_.empty()) {
    const std::int32_t id = held_.front();
    Stream* s = find(id);
    if (s == nullptr || s->state == StreamState::done) {  // ended or cancelled meanwhile
      held_.pop_front();
      continue;
    }
    const std::size_t rest = s->body->size() - s->bodySent;
    if (!windowTakes(rest)) return;
    held_.pop_front();
    s->windowHeld = false;
    queuedBody_ += rest;
    queueBody(id, *s);
  }
}

void H2Session::giveBackStreamWindow(std::int32_t id, Stream& s) {
  // RFC 9113 6.9: a WINDOW_UPDATE once half of the window was consumed, as nghttp2 and
  // most peers do, rather than one per DATA frame.
  if (s.recvUnacked == 0 || s.recvUnacked < limits_.streamWindow / 2 || s.state == StreamState::done) return;
  h2::appendWindowUpdate(control_, id, s.recvUnacked);
  s.recvWindow += s.recvUnacked;
  s.recvUnacked = 0;
}

void H2Session::consumed(std::int32_t stream, std::size_t n) {
  Stream* s = find(stream);
  if (s == nullptr || n == 0 || fatal_) return;
  // Never more than was handed out, so a caller's miscount cannot open the window past
  // what the peer may send.
  n = std::min(n, s->unconsumed);
  s->unconsumed -= n;
  s->recvUnacked += static_cast<std::uint32_t>(n);
  giveBackStreamWindow(stream, *s);
}

void H2Session::resumeBody(std::int32_t stream) {
  Stream* s = find(stream);
  if (s == nullptr || !s->bodyDeferred) return;
  s->bodyDeferred = false;
  queueBody(stream, *s);
}

void H2Session::cancel(std::int32_t stream) {
  Stream* s = find(stream);
  if (s == nullptr || s->state == StreamState::done) return;
  s->state = StreamState::done;
  s->sink = nullptr;
  // A request still queued leaves nothing behind: its HEADERS never go.
  if (s->headersSent && !fatal_) h2::appendRstStream(control_, stream, ErrorCode::cancel);
  forget(stream);
}

void H2Session::abort(boost::system::error_code error) {
  if (!fatal_) fail(error);
  control_.clear();
}

std::size_t H2Session::availableStreams() const {
  if (goingAway()) return 0;
  const std::size_t limit = std::min<std::size_t>(peerMaxStreams_, limits_.ourMaxStreams);
  return limit > streams_.size() ? limit - streams_.size() : 0;
}

bool H2Session::goingAway() const {
  return fatal_ || terminated_ || goawayReceived_;
}

void H2Session::ping() {
  if (fatal_) return;
  ++pingsOutstanding_;
  h2::appendPing(control_, false, {});
}

void H2Session::terminate() {
  if (fatal_ || terminated_) return;
  terminated_ = true;
  // The last stream the peer opened: none, as server push is off.
  h2::appendGoaway(control_, 0, ErrorCode::noError);
  // Requests not yet sent stay unsent, and may go on another connection.
  std::vector<std::int32_t> unsent(openQueue_.begin(), openQueue_.end());
  for (std::int32_t id : unsent) {
    if (Stream* s = find(id); s != nullptr && !s->headersSent) refuse(id, *s);
  }
}

H2Session::Stream* H2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void H2Session::closeForSink(Stream& s, const H2StreamEnd& end) {
  H2StreamSink* sink = s.sink;
  s.state = StreamState::done;
  s.sink = nullptr;
  if (sink != nullptr) sink->onClose(end);
}

void H2Session::failStream(std::int32_t id, Stream& s, H2Error error, ErrorCode code) {
  const bool sent = s.headersSent;
  H2StreamEnd end;
  end.error = error;
  closeForSink(s, end);
  if (sent && !fatal_) h2::appendRstStream(control_, id, code);
  forget(id);
}

void H2Session::refuse(std::int32_t id, Stream& s) {
  if (s.state != StreamState::done) {
    H2StreamEnd end;
    end.error = H2Error::refused;
    end.retryable = !s.headSeen;
    end.code = static_cast<std::uint32_t>(ErrorCode::refusedStream);
    closeForSink(s, end);
  }
  forget(id);
}

void H2Session::headEnded(std::int32_t id, Stream& s, bool endStream) {
  if (s.status == 0 || s.status == 101) {  // RFC 9113 8.6: no 101 in HTTP/2
    failStream(id, s, H2Error::protocol, ErrorCode::protocolError);
    return;
  }
  if (s.status < 200) {
    // RFC 9113 8.1: an interim head never ends the stream.
    if (endStream) {
      failStream(id, s, H2Error::protocol, ErrorCode::protocolError);
      return;
    }
    if (++s.interimCount > kMaxInterimAnswers) {
      failStream(id, s, H2Error::tooManyInterim);
      return;
    }
    s.sink->onInterim(s.status);
    return;
  }
  s.state = StreamState::readingBody;
  if (endStream && s.offLength()) {
    failStream(id, s, H2Error::protocol, ErrorCode::protocolError);
    return;
  }
  s.sink->onHead(s.status, std::move(s.fields));
  if (!endStream) return;
  Stream* after = find(id);  // the sink may have cancelled it
  if (after != nullptr && after->state == StreamState::readingBody) answerComplete(id, *after);
}

void H2Session::answerComplete(std::int32_t id, Stream& s) {
  const bool stopBody = s.headersSent && !s.localClosed;
  closeForSink(s, {});
  // RFC 9113 8.1: the answer may be complete before the request is. Stop sending what is
  // left of the body.
  if (stopBody && !fatal_) h2::appendRstStream(control_, id, ErrorCode::noError);
  forget(id);
}

void H2Session::closeAll(boost::system::error_code error) {
  // A sink may submit or cancel from onClose, so the streams are visited by id.
  std::vector<std::int32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& entry : streams_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  for (std::int32_t id : ids) {
    Stream* s = find(id);
    if (s == nullptr || s->state == StreamState::done) continue;
    H2StreamEnd end;
    end.error = error;
    end.retryable = !s->headersSent;  // nothing of the request left the session
    closeForSink(*s, end);
  }
  forgetAll();
}

void H2Session::shedQueuedRequests() {
  if (streams_.size() <= peerMaxStreams_) return;
  // HEADERS go in stream order as room appears: the last ones go.
  std::size_t room = peerMaxStreams_ > openCount_ ? peerMaxStreams_ - openCount_ : 0;
  std::vector<std::int32_t> queued(openQueue_.begin(), openQueue_.end());
  for (const std::int32_t id : queued) {
    Stream* s = find(id);
    if (s == nullptr || s->headersSent) continue;
    if (room > 0) {
      --room;
      continue;
    }
    refuse(id, *s);
  }
}

void H2Session::fail(boost::system::error_code error) {
  fatal_ = true;
  fatalError_ = error;
  closeAll(error);
}

void H2Session::connectionError(ErrorCode code) {
  if (fatal_) return;
  h2::appendGoaway(control_, 0, code);
  fail(H2Error::protocol);
}

}  // namespace orvane
