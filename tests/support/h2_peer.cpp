/*
 * Plays the server side of an HTTP/2 connection in memory, on an nghttp2 server session and
 * without a socket. Client bytes enter through receive(), where nghttp2 runs the functions in
 * Callbacks; these record each stream and either call the test's hook or submit the scripted
 * reply. Submitting only queues frames, which leave when produce() is called, and that is also
 * when readBody hands over answer bodies. pumpH2 carries bytes between a client session and the
 * peer until both are quiet.
 */
#include "support/h2_peer.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <memory>
#include <new>

#include "client/h2_session.h"

namespace orvane::test {
namespace {

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  // The entry points into the two strings and owns nothing. The const_cast is there because
  // nghttp2_nv has non-const pointers. Without a no-copy flag, nghttp2 makes its own copies on
  // submit.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// A head as nghttp2 takes it: ":status" first, then the fields. The strings must outlive
// the submit call (nghttp2 copies them).
struct Head {
  std::string statusName = ":status";
  std::string status;
  // Holds pointers into the two strings above, so a Head must not be copied or moved: the new
  // object's entries would still point into the old one.
  std::vector<nghttp2_nv> nva;

  Head(std::string statusValue, const Fields& fields) : status(std::move(statusValue)) {
    nva.push_back(makeNv(statusName, status));
    // These entries point into the caller's fields. A temporary list with entries in it would be
    // gone by the time the Head is submitted.
    for (const auto& [name, value] : fields) nva.push_back(makeNv(name, value));
  }
};

}  // namespace

// Compares names byte for byte and returns the first match. HTTP/2 sends field names in lower
// case, so ask for them that way.
std::optional<std::string> H2PeerStream::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// nghttp2 hands each function the user data given when the session was created, which is the
// H2Peer itself. Returning 0 tells it to carry on.
struct H2Peer::Callbacks {
  static H2Peer& self(void* userData) { return *static_cast<H2Peer*>(userData); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Indexing creates the record, so stream() finds it from the start of the request head.
      self(userData).streams_[frame->hd.stream_id];
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* userData) {
    // Request trailers also arrive in HEADERS frames, so their fields are appended after those of
    // the head.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    self(userData).streams_[frame->hd.stream_id].fields.emplace_back(
        std::string(reinterpret_cast<const char*>(name), nameLength),
        std::string(reinterpret_cast<const char*>(value), valueLength));
    return 0;
  }

  // Runs once a frame is complete: after onHeader has seen all fields of a head, and after
  // onDataChunkRecv has stored the bytes of a DATA frame. An answer given from here can rely on
  // both.
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    H2Peer& peer = self(userData);
    const std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) ++peer.pings_;
        return 0;
      case NGHTTP2_GOAWAY: peer.goAwayCode_ = frame->goaway.error_code; return 0;
      case NGHTTP2_RST_STREAM: peer.streams_[id].resetByClient = frame->rst_stream.error_code; return 0;
      case NGHTTP2_HEADERS: {
        if (peer.hook_) {
          // A hook takes the place of the scripted replies. A request without a body calls it
          // twice for one frame, first with false for the head and then with true for the end.
          if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) peer.hook_(id, false);
          break;
        }
        const H2Reply& reply = peer.replyFor(id);
        if (reply.continueOnHead) {
          // Queued ahead of the answer below, because an interim head may not follow the final
          // one.
          Head head("100", {});
          nghttp2_submit_headers(peer.session_, NGHTTP2_FLAG_NONE, id, nullptr, head.nva.data(),
                                 head.nva.size(), nullptr);
        }
        if (reply.when == H2Reply::When::requestHead) peer.answer(id, reply);
        break;
      }
      case NGHTTP2_DATA: break;
      // SETTINGS must not reach the test below: its ACK flag is the same bit as END_STREAM.
      default: return 0;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      peer.streams_[id].ended = true;
      if (peer.hook_) {
        peer.hook_(id, true);
        return 0;
      }
      const H2Reply& reply = peer.replyFor(id);
      if (reply.when == H2Reply::When::requestEnd) peer.answer(id, reply);
    }
    return 0;
  }

  static int onDataChunkRecv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t length, void* userData) {
    self(userData).streams_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    H2Peer& peer = self(userData);
    // The last frame of an answer is DATA, or HEADERS when there is no body or when trailers end
    // it. The reset waits for that frame, since a reset submitted earlier could cut off queued
    // data.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto it = peer.answers_.find(frame->hd.stream_id);
    if (it != peer.answers_.end() && it->second.resetAfter) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, *it->second.resetAfter);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* userData) {
    H2PeerStream& s = self(userData).streams_[id];
    // The record is kept after the stream closes, so a test can still read the request and the
    // code.
    s.closed = true;
    s.closeCode = code;
    return 0;
  }

  static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* userData) {
    Answer& a = self(userData).answers_[id];
    // Hands over what fits and remembers the position. With room for 16384 bytes per call, a body
    // of 40000 goes out as 16384, 16384 and 7232.
    const std::size_t n = std::min(length, a.body.size() - a.sent);
    std::copy_n(a.body.data() + a.sent, n, buf);
    a.sent += n;
    if (a.sent == a.body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // EOF alone would put END_STREAM on this DATA frame and leave no place for trailers. The
      // second flag keeps the stream open, and the trailer HEADERS then end it.
      if (!a.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : a.trailers) nva.push_back(makeNv(name, value));
        nghttp2_submit_trailer(session, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }
};

H2Peer::H2Peer() : H2Peer(H2PeerOptions{}) {}

H2Peer::H2Peer(H2PeerOptions options) : options_(options) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::onDataChunkRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::onStreamClose);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  // Client pings are still counted in pings_, but get no answer.
  if (!options_.pingAck) nghttp2_option_set_no_auto_ping_ack(option, 1);
  // The client then stalls once its send window is used up, until release() gives bytes back.
  if (!options_.windowUpdates) nghttp2_option_set_no_auto_window_update(option, 1);
  // Room for the oversized heads that some tests send.
  nghttp2_option_set_max_send_header_block_length(option, 64u << 20);
  // The session keeps this pointer for its callbacks, so the peer must stay at the same address.
  // The callbacks and the option are only needed during the call and are freed before rv is
  // checked, so a failure does not leak them.
  const int rv = nghttp2_session_server_new2(&session_, cb, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) throw std::bad_alloc();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams}};
  // HTTP/2 requires SETTINGS as the first frame from a server. It is only queued here and leaves
  // with the first produce().
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Peer::~H2Peer() {
  nghttp2_session_del(session_);
}

boost::system::error_code H2Peer::receive(std::string_view bytes) {
  // Callbacks run inside this call, so scripted answers are queued when it returns. A frame cut
  // off at the end of bytes is held until the next call. Only errors that nghttp2 counts as fatal,
  // such as a bad client preface, come back negative.
  const ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    ADD_FAILURE() << "H2Peer: " << nghttp2_strerror(static_cast<int>(rv));
    return make_error_code(boost::system::errc::protocol_error);
  }
  return {};
}

void H2Peer::produce(std::string& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      ADD_FAILURE() << "H2Peer: " << nghttp2_strerror(static_cast<int>(n));
      return;
    }
    if (n == 0) return;
    // Appended at once, because the pointer is valid only until the next mem_send call.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

bool H2Peer::wantsWrite() const {
  return nghttp2_session_want_write(session_) != 0;
}

void H2Peer::answer(std::int32_t stream, const H2Reply& reply) {
  // A reset takes the place of the whole answer, so no head or body is queued.
  if (reply.resetInstead) {
    reset(stream, *reply.resetInstead);
    return;
  }
  for (int status : reply.interim) {
    Head head(std::to_string(status), reply.interimFields);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, head.nva.data(), head.nva.size(),
                           nullptr);
  }
  // The body and trailers are copied, because readBody needs them later, when produce() runs.
  Answer& a = answers_[stream];
  a.body = reply.body;
  a.sent = 0;
  a.trailers = reply.trailers;
  a.resetAfter = reply.resetAfter;
  Head head(reply.status, reply.fields);
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::readBody;
  // Trailers need the provider even with an empty body, since readBody is what submits them. With
  // neither, the null provider makes the head itself end the stream.
  const bool hasData = !a.body.empty() || !a.trailers.empty();
  const int rv = nghttp2_submit_response(session_, stream, head.nva.data(), head.nva.size(),
                                         hasData ? &provider : nullptr);
  if (rv != 0) ADD_FAILURE() << "H2Peer: answer: " << nghttp2_strerror(rv);
}

// Leaves the stream open, as the frame is sent without END_STREAM.
void H2Peer::sendHead(std::int32_t stream, const std::string& status, const Fields& fields) {
  Head head(status, fields);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, head.nva.data(), head.nva.size(),
                         nullptr);
}

void H2Peer::reset(std::int32_t stream, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
}

void H2Peer::goAway(std::int32_t lastStreamId, std::uint32_t code) {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStreamId, code, nullptr, 0);
}

void H2Peer::release(std::int32_t stream, std::size_t n) {
  // Credits both the stream and the connection window. It has an effect only when windowUpdates is
  // off; otherwise nghttp2 does this accounting itself.
  nghttp2_session_consume(session_, stream, n);
}

const H2PeerStream* H2Peer::stream(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Counts body bytes handed to nghttp2, not bytes the client has read. A stream without an answer
// gives 0, as does one whose body has not started.
std::size_t H2Peer::answerSent(std::int32_t stream) const {
  auto it = answers_.find(stream);
  return it == answers_.end() ? 0 : it->second.sent;
}

const H2Reply& H2Peer::replyFor(std::int32_t stream) const {
  auto it = replies_.find(stream);
  return it == replies_.end() ? defaultReply_ : it->second;
}

boost::system::error_code pumpH2(H2Session& client, H2Peer& peer) {
  boost::system::error_code first;
  // Each round moves at least one byte or ends the loop; the cap only guards a test from a
  // session that would write forever.
  for (int round = 0; round < 100000; ++round) {
    std::string up;
    while (client.wantsWrite()) {
      const std::size_t before = up.size();
      client.produce(up);
      // A client may want to write and yet add nothing; without this exit the inner loop would not
      // end.
      if (up.size() == before) break;
    }
    if (!up.empty()) peer.receive(up);
    std::string down;
    peer.produce(down);
    if (!down.empty()) {
      auto ec = client.receive(down);
      // Keeps the first error but goes on pumping, so that whatever the client still writes after
      // it reaches the peer.
      if (ec && !first) first = ec;
    }
    // Both directions must be silent in the same round, because bytes from either side may cause a
    // reply in the next one.
    if (up.empty() && down.empty()) return first;
  }
  ADD_FAILURE() << "pumpH2: the two sides never went quiet";
  return first;
}

}  // namespace orvane::test
