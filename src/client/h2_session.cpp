#include "client/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

#include "client/answer_head.h"
#include "http/ascii.h"
#include "memory/block_cache.h"

namespace orvane {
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
    case H2Error::internal: return "HTTP/2 library failure";
  }
  return nullptr;
}

// Fields that belong to one HTTP/1.1 connection and must not appear in HTTP/2 (RFC 9113
// 8.2.2), and those the session writes itself (Host as :authority, Content-Length).
constexpr std::array<std::string_view, 7> kDroppedFields = {
    "connection", "keep-alive", "proxy-connection", "upgrade", "transfer-encoding", "host", "content-length"};

// RFC 9113 8.3.2: ":status" is the three-digit status code.
int parseStatus(std::string_view value) {
  if (value.size() != 3) return 0;
  int status = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
  if (ec != std::errc() || end != value.data() + value.size() || status < 100) return 0;
  return status;
}

nghttp2_nv makeNv(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values (no NO_COPY flags), so the views need to live only
  // through nghttp2_submit_request.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

const boost::system::error_category& h2ErrorCategory() {
  static const EnumErrorCategory<H2Error> category("orvane.h2", h2ErrorMessage, "unknown HTTP/2 error");
  return category;
}

// nghttp2's callbacks. They record state and call sinks; every nghttp2 call that a sink
// asks for meanwhile waits in pending_ (see callOrDefer).
struct H2Session::Callbacks {
  static H2Session& self(void* userData) { return *static_cast<H2Session*>(userData); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = self(userData).find(frame->hd.stream_id);
    if (s == nullptr || s->state == StreamState::done) return 0;
    // HEADERS after the final head is a trailer section (RFC 9113 8.1).
    s->inTrailers = s->state == StreamState::readingBody;
    if (s->inTrailers) return 0;
    s->headSeen = true;
    s->status = 0;
    s->fields.clear();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Session& session = self(userData);
    const std::int32_t id = frame->hd.stream_id;
    Stream* s = session.find(id);
    if (s == nullptr || s->state == StreamState::done || s->inTrailers) return 0;  // trailers are dropped
    s->headBytes += nameLength + valueLength;
    if (s->headBytes > session.limits_.maxHeadBytes) {
      session.failStream(id, *s, H2Error::headTooLarge);
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    std::string_view v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      s->status = parseStatus(v);
      if (s->status == 0) session.failStream(id, *s, H2Error::protocol);
    } else if (!n.starts_with(':')) {
      s->fields.add(n, std::string(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    H2Session& session = self(userData);
    const std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && session.pingsOutstanding_ > 0) {
          --session.pingsOutstanding_;
        }
        return 0;
      case NGHTTP2_HEADERS: {
        Stream* s = session.find(id);
        if (s == nullptr || s->state == StreamState::done) return 0;
        session.processedAny_ = true;
        if (!s->inTrailers) session.headEnded(id, *s);
        break;
      }
      case NGHTTP2_GOAWAY:
        if (frame->goaway.last_stream_id > 0) session.processedAny_ = true;
        return 0;
      case NGHTTP2_DATA: break;
      default: return 0;
    }
    Stream* s = session.find(id);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s != nullptr &&
        s->state == StreamState::readingBody) {
      session.answerComplete(id, *s);
    }
    return 0;
  }

  static int onDataChunkRecv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t length, void* userData) {
    H2Session& session = self(userData);
    // The connection window is given back at once: only the stream's own window waits for
    // its reader, so a slow stream cannot stall the others.
    session.connectionConsumed_ += length;
    Stream* s = session.find(id);
    if (s == nullptr || s->state != StreamState::readingBody) return 0;
    s->unconsumed += length;
    s->sink->onData(std::string_view(reinterpret_cast<const char*>(data), length));
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* userData) {
    H2Session& session = self(userData);
    Stream* s = session.find(id);
    if (s == nullptr) return 0;
    if (s->state != StreamState::done) {
      H2StreamEnd end;
      end.code = code;
      if (code == NGHTTP2_REFUSED_STREAM) {
        // RFC 9113 8.7: refused before any processing, which nghttp2 also reports for
        // streams above a GOAWAY's last-stream-id. A head already seen says otherwise.
        end.error = H2Error::refused;
        end.retryable = !s->headSeen;
      } else if (code == NGHTTP2_PROTOCOL_ERROR) {
        end.error = H2Error::protocol;
      } else {
        end.error = H2Error::reset;
      }
      session.closeForSink(*s, end);
    }
    session.forget(id);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    H2Session& session = self(userData);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (Stream* s = session.find(frame->hd.stream_id)) s->headersSent = true;
    } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      session.errorGoawaySent_ = true;
    }
    return 0;
  }

  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int libError, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Session& session = self(userData);
    const std::int32_t id = frame->hd.stream_id;
    Stream* s = session.find(id);
    if (s == nullptr) return 0;
    if (s->state != StreamState::done) {
      H2StreamEnd end;
      if (libError == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED) {
        // GOAWAY arrived before the request's HEADERS could leave: nothing was sent.
        end.error = H2Error::refused;
        end.retryable = true;
      } else {
        end.error = H2Error::internal;
      }
      session.closeForSink(*s, end);
    }
    session.forget(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* userData) {
    Stream* s = self(userData).find(id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // A finished or cancelled stream sends nothing more: its RST_STREAM is on the way.
    if (s->bodyDeferred || s->windowHeld || s->state == StreamState::done) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, s->body->size() - s->bodySent);
    // memcpy, not std::copy_n: from char to uint8_t that copies byte by byte.
    std::memcpy(buf, s->body->data() + s->bodySent, n);
    s->bodySent += n;
    self(userData).queuedBody_ -= n;
    if (s->bodySent == s->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static const nghttp2_session_callbacks* shared() {
    static const std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks =
        [] {
          nghttp2_session_callbacks* cb = nullptr;
          if (nghttp2_session_callbacks_new(&cb) != 0) throw std::bad_alloc();
          nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
          nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
          nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
          nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunkRecv);
          nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
          nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
          nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, onFrameNotSend);
          return std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)>(
              cb, nghttp2_session_callbacks_del);
        }();
    return callbacks.get();
  }
};

H2Session::H2Session() : H2Session(Limits{}) {}

namespace {

// nghttp2 makes and drops a handful of small blocks per stream (its stream state, the
// frames it queues, the fields it decodes): they come from the thread's block cache like
// the rest of an item's memory.
nghttp2_mem* sessionMemory() {
  static nghttp2_mem mem{
      nullptr,
      [](std::size_t size, void*) { return block_cache::allocate(size); },
      [](void* p, void*) { block_cache::release(p); },
      [](std::size_t n, std::size_t size, void*) { return block_cache::allocateZeroed(n, size); },
      [](void* p, std::size_t size, void*) { return block_cache::reallocate(p, size); },
  };
  return &mem;
}

}  // namespace

H2Session::H2Session(Limits limits) : limits_(limits) {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Until the peer's SETTINGS arrive, assume the limit most servers announce.
  nghttp2_option_set_peer_max_concurrent_streams(option, 100);
  nghttp2_option_set_max_send_header_block_length(option, 2u << 20);
  // We send no priorities: a stream that closed has nothing left to place in the
  // dependency tree, and is freed at once rather than kept and pruned later.
  nghttp2_option_set_no_closed_streams(option, 1);
  const int rv = nghttp2_session_client_new3(&session_, Callbacks::shared(), this, option, sessionMemory());
  nghttp2_option_del(option);
  if (rv != 0) throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.streamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(limits_.connectionWindow));
}

H2Session::~H2Session() {
  nghttp2_session_del(session_);
}

boost::system::error_code H2Session::receive(std::string_view bytes) {
  if (fatal_) return fatalError_;
  ++inLibrary_;
  const ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  --inLibrary_;
  if (rv < 0) {
    // Only fatal errors come back; nghttp2 answers most of the peer's protocol errors with
    // GOAWAY or RST_STREAM by itself. A flood of frames and a head in more than eight
    // CONTINUATION frames end the connection at once.
    fail(rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? H2Error::protocol
                                                                               : H2Error::internal);
    return fatalError_;
  }
  afterLibrary();
  return fatalError_;
}

void H2Session::produce(std::string& out, std::size_t maxBytes) {
  const std::size_t start = out.size();
  while (!fatal_ && out.size() - start < maxBytes) {
    const std::uint8_t* data = nullptr;
    ++inLibrary_;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    --inLibrary_;
    if (n < 0) {
      fail(H2Error::internal);
      return;
    }
    // The chunk lives only until the next nghttp2 call.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    afterLibrary();
    if (n == 0) break;
  }
}

bool H2Session::wantsWrite() const {
  return !fatal_ && nghttp2_session_want_write(session_) != 0;
}

bool H2Session::finished() const {
  return fatal_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

struct H2Session::SubmitScratch {
  std::string names;
  std::vector<nghttp2_nv> nva;
};

boost::system::result<std::int32_t> H2Session::submit(const H2Request& req, H2StreamSink* sink) {
  if (sink == nullptr) throw std::invalid_argument("H2Session::submit: no sink");
  if (goingAway()) return H2Error::goingAway;
  if (availableStreams() == 0) return H2Error::noStream;

  // RFC 9113 8.3.1: the pseudo-header fields come first. The lower-cased names go into
  // one buffer reserved whole beforehand, so that the views in the list stay valid.
  std::size_t nameBytes = 0;
  for (const auto& f : req.fields) nameBytes += f.first.size();
  for (const auto& f : req.moreFields) nameBytes += f.first.size();
  if (!scratch_) scratch_ = std::make_unique<SubmitScratch>();
  std::string& names = scratch_->names;
  names.clear();
  names.reserve(nameBytes);
  std::vector<nghttp2_nv>& nva = scratch_->nva;
  nva.clear();
  nva.reserve(req.fields.size() + req.moreFields.size() + 5);
  nva.push_back(makeNv(":method", req.method));
  nva.push_back(makeNv(":scheme", req.scheme));
  if (!req.authority.empty()) nva.push_back(makeNv(":authority", req.authority));
  nva.push_back(makeNv(":path", req.path));
  auto addField = [&](std::string_view name, std::string_view value) {
    // RFC 9113 8.2: names in lower case, no connection-specific fields; "te" only as
    // "trailers". A name that is not a token or a value with CR, LF or NUL would be
    // malformed: it is left out.
    if (!isToken(name) || !isSafeFieldValue(value)) return;
    const std::size_t at = names.size();
    for (char c : name) names.push_back(asciiLower(c));
    const std::string_view lower = std::string_view(names).substr(at);
    if (std::find(kDroppedFields.begin(), kDroppedFields.end(), lower) != kDroppedFields.end() ||
        (lower == "te" && !equalsIgnoreCase(value, "trailers"))) {
      names.resize(at);
      return;
    }
    nva.push_back(makeNv(lower, lower == "te" ? std::string_view("trailers") : value));
  };
  for (const auto& [name, value] : req.fields) addField(name, value);
  for (const auto& [name, value] : req.moreFields) addField(name, value);
  const bool hasBody = req.body != nullptr && !req.body->empty();
  std::string length;
  if (hasBody) {
    length = std::to_string(req.body->size());
    nva.push_back(makeNv("content-length", length));
  }

  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::readBody;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 hasBody ? &provider : nullptr, nullptr);
  if (id < 0) return id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE ? H2Error::goingAway : H2Error::internal;

  Stream& s = streams_[id];
  s.sink = sink;
  if (hasBody) {
    s.body = req.body;
    s.bodyDeferred = req.deferBody;
    if (held_.empty() && windowTakes(req.body->size())) {
      queuedBody_ += req.body->size();
    } else {
      s.windowHeld = true;
      held_.push_back(id);
    }
  }
  return id;
}

void H2Session::forget(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& st = it->second;
  if (st.body && !st.windowHeld) queuedBody_ -= st.body->size() - st.bodySent;
  streams_.erase(it);  // a held one leaves held_ when releaseHeld() reaches it
}

void H2Session::forgetAll() {
  streams_.clear();
  held_.clear();
  queuedBody_ = 0;
}

bool H2Session::windowTakes(std::size_t bodyBytes) const {
  if (queuedBody_ == 0) return true;
  const std::int32_t window = nghttp2_session_get_remote_window_size(session_);
  return window > 0 && queuedBody_ + bodyBytes <= static_cast<std::size_t>(window);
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
    if (!s->bodyDeferred) nghttp2_session_resume_data(session_, id);
  }
}

void H2Session::consumed(std::int32_t stream, std::size_t n) {
  Stream* s = find(stream);
  if (s == nullptr || n == 0) return;
  // Never more than was handed out, so a caller's miscount cannot open the window past
  // what the peer may send.
  n = std::min(n, s->unconsumed);
  s->unconsumed -= n;
  if (n > 0) callOrDefer({PendingCall::Kind::consume, stream, n});
}

void H2Session::resumeBody(std::int32_t stream) {
  Stream* s = find(stream);
  if (s == nullptr || !s->bodyDeferred) return;
  s->bodyDeferred = false;
  callOrDefer({PendingCall::Kind::resume, stream, 0});
}

void H2Session::cancel(std::int32_t stream) {
  Stream* s = find(stream);
  if (s == nullptr || s->state == StreamState::done) return;
  s->state = StreamState::done;
  s->sink = nullptr;
  callOrDefer({PendingCall::Kind::reset, stream, NGHTTP2_CANCEL});
}

void H2Session::abort(boost::system::error_code error) {
  if (!fatal_) fail(error);
}

std::size_t H2Session::availableStreams() const {
  if (goingAway()) return 0;
  const std::size_t peer =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  const std::size_t limit = std::min<std::size_t>(peer, limits_.ourMaxStreams);
  return limit > streams_.size() ? limit - streams_.size() : 0;
}

bool H2Session::goingAway() const {
  return fatal_ || terminated_ || nghttp2_session_check_request_allowed(session_) == 0;
}

void H2Session::ping() {
  if (fatal_) return;
  ++pingsOutstanding_;
  callOrDefer({PendingCall::Kind::ping, 0, 0});
}

void H2Session::terminate() {
  if (fatal_ || terminated_) return;
  terminated_ = true;
  callOrDefer({PendingCall::Kind::goaway, 0, 0});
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

void H2Session::failStream(std::int32_t id, Stream& s, H2Error error) {
  H2StreamEnd end;
  end.error = error;
  closeForSink(s, end);
  callOrDefer({PendingCall::Kind::reset, id, NGHTTP2_CANCEL});
}

void H2Session::headEnded(std::int32_t id, Stream& s) {
  if (s.status == 0 || s.status == 101) {  // RFC 9113 8.6: no 101 in HTTP/2
    failStream(id, s, H2Error::protocol);
    return;
  }
  if (s.status < 200) {
    if (++s.interimCount > kMaxInterimAnswers) {
      failStream(id, s, H2Error::tooManyInterim);
      return;
    }
    s.sink->onInterim(s.status);
    return;
  }
  s.state = StreamState::readingBody;
  s.sink->onHead(s.status, std::move(s.fields));
}

void H2Session::answerComplete(std::int32_t id, Stream& s) {
  closeForSink(s, {});
  // RFC 9113 8.1: the answer may be complete before the request is. Stop sending what is
  // left of the body; the server may have reset the stream with NO_ERROR already.
  if (nghttp2_session_get_stream_local_close(session_, id) == 0) {
    callOrDefer({PendingCall::Kind::reset, id, NGHTTP2_NO_ERROR});
  }
}

void H2Session::closeAll(boost::system::error_code error) {
  // A sink may submit or cancel from onClose, so the streams are visited by id.
  std::vector<std::int32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& entry : streams_) ids.push_back(entry.first);
  for (std::int32_t id : ids) {
    Stream* s = find(id);
    if (s == nullptr || s->state == StreamState::done) continue;
    H2StreamEnd end;
    end.error = error;
    end.retryable = !s->headersSent;  // nothing of the request left the session
    closeForSink(*s, end);
  }
  if (inLibrary_ == 0) forgetAll();
}

void H2Session::shedQueuedRequests() {
  const std::size_t peerLimit =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  if (streams_.size() <= peerLimit) return;
  // nghttp2 opens a stream when its HEADERS leave the queue; until then it knows none (-1).
  std::size_t opened = 0;
  std::vector<std::int32_t> queued;
  for (const auto& [id, s] : streams_) {
    if (nghttp2_session_get_stream_local_close(session_, id) >= 0) {
      ++opened;
    } else {
      queued.push_back(id);
    }
  }
  // nghttp2 sends queued HEADERS in stream order as room appears: the last ones go.
  std::sort(queued.begin(), queued.end());
  std::size_t room = peerLimit > opened ? peerLimit - opened : 0;
  for (const std::int32_t id : queued) {
    Stream* s = find(id);
    if (s == nullptr) continue;  // a sink's call from an onClose below ended it
    if (s->state == StreamState::done) {
      // The caller cancelled it: its RST_STREAM took the HEADERS out of the queue already (a
      // second would go out, on a stream the peer never saw), and it will never open.
      forget(id);
      continue;
    }
    if (room > 0) {
      --room;
      continue;
    }
    // RST_STREAM on a request still queued takes its HEADERS out: nothing of it is sent.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    H2StreamEnd end;
    end.error = H2Error::refused;
    end.retryable = true;
    end.code = NGHTTP2_REFUSED_STREAM;
    closeForSink(*s, end);
    forget(id);
  }
}

void H2Session::fail(boost::system::error_code error) {
  fatal_ = true;
  fatalError_ = error;
  closeAll(error);
}

void H2Session::callOrDefer(PendingCall call) {
  if (inLibrary_ > 0) {
    pending_.push_back(call);
  } else {
    run(call);
  }
}

void H2Session::run(const PendingCall& call) {
  if (fatal_) return;
  switch (call.kind) {
    case PendingCall::Kind::consume:
      if (find(call.stream) != nullptr) nghttp2_session_consume_stream(session_, call.stream, call.n);
      break;
    case PendingCall::Kind::reset:
      // A stream nghttp2 has closed meanwhile needs no RST_STREAM of ours.
      if (find(call.stream) != nullptr) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream,
                                  static_cast<std::uint32_t>(call.n));
      }
      break;
    case PendingCall::Kind::resume:
      if (find(call.stream) != nullptr) nghttp2_session_resume_data(session_, call.stream);
      break;
    case PendingCall::Kind::ping: nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); break;
    case PendingCall::Kind::goaway:
      // The last stream the peer opened: none, as server push is off.
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
      break;
  }
}

void H2Session::afterLibrary() {
  if (connectionConsumed_ > 0 && !fatal_) {
    nghttp2_session_consume_connection(session_, connectionConsumed_);
  }
  connectionConsumed_ = 0;
  // Calls queued by a sink may queue more (a sink's onClose after a reset); take them in turns.
  while (!pending_.empty()) {
    std::vector<PendingCall> calls;
    calls.swap(pending_);
    for (const PendingCall& call : calls) run(call);
  }
  if (fatal_) {
    forgetAll();
    return;
  }
  shedQueuedRequests();
  releaseHeld();
  // nghttp2 gives up a session after a connection error of the peer's (GOAWAY with an
  // error code) without closing its streams.
  if (!streams_.empty() && nghttp2_session_want_read(session_) == 0 &&
      nghttp2_session_want_write(session_) == 0) {
    fail(errorGoawaySent_ ? H2Error::protocol : H2Error::goingAway);
    forgetAll();
  }
}

}  // namespace orvane
