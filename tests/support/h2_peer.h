// A scripted HTTP/2 server on nghttp2 for the tests of the client's HTTP/2 code, without
// sockets: bytes go in with receive() and come out of produce(), so the peer can sit
// in memory across from an H2Session (see pumpH2) or behind any transport that moves bytes.
//
// Typical use:
//
//   H2Peer peer({.maxConcurrentStreams = 2});
//   H2Reply reply;
//   reply.fields = {{"content-type", "application/json"}};
//   reply.body = R"({"err":0})";
//   peer.setReply(reply);               // how every stream is answered
//   H2Session client;
//   ... client.submit(...) ...
//   pumpH2(client, peer);               // until neither side has anything to write
//   peer.stream(1)->fields;             // what the request carried
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace orvane {
class H2Session;
}

namespace orvane::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// How the peer answers a stream.
struct H2Reply {
  enum class When : std::uint8_t {
    requestEnd,   // once the whole request has arrived (its END_STREAM)
    requestHead,  // as soon as the request's HEADERS arrive, before any of its body
    never,        // not by itself: the test drives the stream with answer(), sendHead(), reset()
  };
  When when = When::requestEnd;
  bool continueOnHead = false;  // a 100 head as soon as the request's HEADERS arrive
  std::vector<int> interim{};   // interim heads sent before the final one
  Fields interimFields{};       // sent with each of them
  std::string status = "200";   // as written in ":status", so that a malformed one can be sent
  Fields fields{};              // names in lower case
  std::string body{};
  Fields trailers{};  // a trailer section after the body, when not empty
  // RST_STREAM with this code once the answer's END_STREAM has been written (RFC 9113 8.1:
  // "a complete response ... then RST_STREAM with NO_ERROR").
  std::optional<std::uint32_t> resetAfter{};
  std::optional<std::uint32_t> resetInstead{};  // RST_STREAM with this code instead of an answer
};

// One request stream as the peer saw it.
struct H2PeerStream {
  Fields fields;  // as received, pseudo-header fields first
  std::string body;
  bool ended = false;                          // the request's END_STREAM arrived
  std::optional<std::uint32_t> resetByClient;  // the code of the client's RST_STREAM
  bool closed = false;
  std::uint32_t closeCode = 0;  // nghttp2's code for the close (NO_ERROR for a clean one)

  // The value of the first field named `name` (exact, lower case), if any.
  std::optional<std::string> field(std::string_view name) const;
};

struct H2PeerOptions {
  std::uint32_t maxConcurrentStreams = 100;  // announced in the first SETTINGS
  bool pingAck = true;                       // false: PINGs go unanswered
  bool windowUpdates = true;                 // false: request bodies are not acknowledged (see release())
};

class H2Peer {
 public:
  H2Peer();
  explicit H2Peer(H2PeerOptions options);
  ~H2Peer();
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // The byte pump: what the client wrote, and what the peer writes back.
  boost::system::error_code receive(std::string_view bytes);
  void produce(std::string& out);
  bool wantsWrite() const;

  // Scripting. A reply set for a stream wins over the one for every stream.
  void setReply(H2Reply reply) { defaultReply_ = std::move(reply); }
  void setReply(std::int32_t stream, H2Reply reply) { replies_[stream] = std::move(reply); }
  // Hands the scripting to the caller instead: `hook` is called (from inside receive()) once a
  // request's HEADERS have arrived (ended false; its body may follow) and once its END_STREAM
  // has (ended true). It may call answer(), reset() and goAway(); no reply set above is used.
  using RequestHook = std::function<void(std::int32_t stream, bool ended)>;
  void onRequest(RequestHook hook) { hook_ = std::move(hook); }
  void answer(std::int32_t stream, const H2Reply& reply);
  // A final head without END_STREAM; the stream stays open for reset() or nothing.
  void sendHead(std::int32_t stream, const std::string& status, const Fields& fields = {});
  void reset(std::int32_t stream, std::uint32_t code);
  void goAway(std::int32_t lastStreamId, std::uint32_t code = 0);
  // With windowUpdates off: acknowledge `n` bytes of a request body (stream and connection).
  void release(std::int32_t stream, std::size_t n);

  // What the peer saw.
  const std::map<std::int32_t, H2PeerStream>& streams() const { return streams_; }
  const H2PeerStream* stream(std::int32_t id) const;
  // Bytes of the answer body of `stream` that went into DATA frames so far: the peer sends no
  // more than the client's windows allow.
  std::size_t answerSent(std::int32_t stream) const;
  int pingsReceived() const { return pings_; }
  std::optional<std::uint32_t> goAwayReceived() const { return goAwayCode_; }

 private:
  struct Callbacks;
  struct Answer {
    std::string body;
    std::size_t sent = 0;
    Fields trailers;
    std::optional<std::uint32_t> resetAfter{};
  };

  const H2Reply& replyFor(std::int32_t stream) const;

  nghttp2_session* session_ = nullptr;
  H2PeerOptions options_;
  H2Reply defaultReply_;
  RequestHook hook_;
  std::map<std::int32_t, H2Reply> replies_;
  std::map<std::int32_t, Answer> answers_;
  std::map<std::int32_t, H2PeerStream> streams_;
  int pings_ = 0;
  std::optional<std::uint32_t> goAwayCode_;
};

// Moves bytes between the two until neither writes anything more. Returns the first error of
// the client's receive(), if any.
boost::system::error_code pumpH2(H2Session& client, H2Peer& peer);

}  // namespace orvane::test
