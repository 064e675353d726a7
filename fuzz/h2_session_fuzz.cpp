// The HTTP/2 client session against whatever a server may send. A session with two requests
// written out and the server's SETTINGS read takes the input as the server's next bytes.
// Input: one byte of options (bit 0: readers pass body bytes on; 1: the second stream is
// cancelled at its head; 2: bodies wait for a 100; 3: a PING first; 4-6: the size of the pieces
// the bytes come in; 7: the connection is lost at the end), then those bytes.
// On every input: no crash or hang; never more streams open than allowed; no sink call
// after its stream's onClose, and at most one onClose per stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "client/h2_session.h"

namespace {

using orvane::H2Request;
using orvane::H2Session;
using orvane::H2StreamEnd;
using orvane::H2StreamSink;
using orvane::HeaderMap;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint32_t kOurMaxStreams = 4;

// An empty SETTINGS frame: what a server sends first.
constexpr std::string_view kServerSettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

class Sink : public H2StreamSink {
 public:
  H2Session* session = nullptr;
  std::int32_t id = 0;
  bool consume = false;
  bool cancelOnHead = false;
  bool cancelled = false;
  bool closed = false;

  void onInterim(int status) override {
    check(!closed && status >= 100 && status < 200 && status != 101);
    if (status == 100) session->resumeBody(id);
  }
  void onHead(int status, HeaderMap) override {
    check(!closed && status >= 200 && status <= 999);
    if (cancelOnHead) {
      session->cancel(id);
      cancelled = true;
    }
  }
  void onData(std::string_view bytes) override {
    check(!closed);
    if (consume) session->consumed(id, bytes.size());
  }
  void onClose(const H2StreamEnd& end) override {
    check(!closed && !cancelled);
    check(!end.retryable || end.error);
    closed = true;
  }
};

struct Client {
  H2Session session{H2Session::Limits{.maxHeadBytes = 65536, .ourMaxStreams = kOurMaxStreams}};
  std::deque<Sink> sinks;
  std::uint8_t options = 0;

  void open() {
    if (session.availableStreams() == 0) {
      Sink unused;
      H2Request req{.method = "GET", .scheme = "https", .authority = "h", .path = "/"};
      check(!session.submit(req, &unused));
      return;
    }
    Sink& sink = sinks.emplace_back();
    sink.session = &session;
    sink.consume = (options & 1) != 0;
    sink.cancelOnHead = (options & 2) != 0 && sinks.size() == 2;
    H2Request req{
        .method = "POST", .scheme = "https", .authority = "api.example.com", .path = "/api/1/item/"};
    static const orvane::FieldList fields{{"Content-Type", "application/json"}, {"Expect", "100-continue"}};
    req.fields = fields;
    req.body = std::make_shared<const std::string>(std::string(100000, 'x'));
    req.deferBody = (options & 4) != 0;
    auto id = session.submit(req, &sink);
    check(id.has_value());
    sink.id = *id;
    check(session.activeStreams() <= kOurMaxStreams);
  }

  void drain() {
    std::string out;
    while (session.wantsWrite()) {
      const std::size_t before = out.size();
      session.produce(out);
      if (out.size() == before) break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Client client;
  client.options = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  client.open();
  client.open();
  client.drain();
  check(!client.session.receive(kServerSettings));
  if ((client.options & 8) != 0) client.session.ping();

  // The server's bytes in pieces; between pieces the client writes what it has and opens a
  // stream where one is free.
  const std::size_t pieceSize = 1 + ((std::size_t{client.options} >> 4) & 7) * 97;
  while (!in.empty()) {
    std::string_view piece = in.substr(0, pieceSize);
    in.remove_prefix(piece.size());
    const bool failed = static_cast<bool>(client.session.receive(piece));
    check(client.session.activeStreams() <= kOurMaxStreams);
    client.drain();
    check(client.session.activeStreams() <= kOurMaxStreams);
    if (failed) {
      check(client.session.goingAway() && client.session.activeStreams() == 0);
      break;
    }
    if (client.sinks.size() < 16) client.open();
  }
  if ((client.options & 0x80) != 0) client.session.abort(orvane::H2Error::goingAway);
  // A session that is done has closed every stream its caller did not cancel.
  if (client.session.finished()) {
    for (const Sink& sink : client.sinks) check(sink.closed || sink.cancelled);
    check(client.session.activeStreams() == 0);
  }
  return 0;
}
