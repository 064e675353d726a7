// The HTTP/2 client session against frames written by hand: what a server may get wrong,
// and the shapes a well-behaved one may send that the scripted nghttp2 peer never does
// (padding, priority fields, one-byte CONTINUATION frames, unknown frame types).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/h2_frame.h"
#include "client/h2_session.h"

namespace orvane {
namespace {

using h2::ErrorCode;
using h2::FrameType;

// Builds HTTP/2 frames byte by byte and feeds them to a client session held in memory, then checks
// what the session reports and what it writes back. Small builders make payloads and HPACK blocks,
// and these are joined into one string of server bytes. For the table tests, Exchange opens stream
// 1, writes the request, hands those bytes to the session and collects its reply. Results come
// back by two ways: the error that receive() returns and the callbacks recorded in Sink.
// framesOf() and codeOf() take the written bytes apart again, so that a test can check the codes
// sent to the server.
std::string frame(FrameType type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string out;
  h2::appendFrameHeader(out, payload.size(), type, flags, stream);
  out.append(payload);
  return out;
}

// One SETTINGS entry. Entries joined end to end make the payload of a single SETTINGS frame.
std::string setting(h2::Setting id, std::uint32_t value) {
  std::string out;
  h2::appendSetting(out, id, value);
  return out;
}

// Serves as the increment of a WINDOW_UPDATE and as the promised stream id that opens a
// PUSH_PROMISE payload.
std::string u32(std::uint32_t v) {
  std::string out;
  h2::appendU32(out, v);
  return out;
}

// HPACK blocks that leave the peer's dynamic table alone (RFC 7541 6.1, 6.2.2).
const std::string kStatus200 = "\x88";                                // :status 200 (static 8)
// The value stands in a string of its own because a \x escape takes in every hex digit after it:
// "\x03103" would be read as one escape.
const std::string kStatus103 = std::string("\x08\x03", 2) + "103";    // :status, name index 8
// Each length goes into one byte, which HPACK allows only up to 126, with the top bit clear for
// text that is not Huffman-coded. literal("x-t", "1") gives 00 03 "x-t" 01 "1".
std::string literal(std::string_view name, std::string_view value) {  // a new name, not indexed
  std::string out(1, '\0');
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  out.push_back(static_cast<char>(value.size()));
  out.append(value);
  return out;
}
// Index 28 does not fit the four-bit prefix, so 0x0f fills the prefix with 15 and 0x0d adds the
// other 13. contentLength("2") is four bytes: 0f 0d 01 "2".
std::string contentLength(std::string_view n) {  // name index 28
  return std::string("\x0f\x0d", 2) + static_cast<char>(n.size()) + std::string(n);
}

const std::uint8_t kEndHeaders = h2::flag::endHeaders;
const std::uint8_t kEndStream = h2::flag::endStream;

// By default the header block is complete and the stream stays open for DATA. Pass 0 when
// CONTINUATION frames are to follow, or add kEndStream for trailers and answers without a body.
std::string head(std::string_view block, std::uint8_t flags = kEndHeaders) {
  return frame(FrameType::headers, flags, 1, block);
}
// Ends the stream unless told otherwise; pass 0 when more DATA or trailers follow.
std::string data(std::string_view bytes, std::uint8_t flags = kEndStream) {
  return frame(FrameType::data, flags, 1, bytes);
}

// Nothing connects to the authority: the session does no I/O of its own here, it takes bytes
// through receive() and gives them through produce().
H2Request post(std::string body) {
  H2Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = "a.example";
  req.path = "/";
  req.body = std::make_shared<const std::string>(std::move(body));
  return req;
}

// Interim heads are dropped, so status holds what onHead() last brought: 200 in the case where a
// 103 comes first.
class Sink : public H2StreamSink {
 public:
  int status = 0;
  std::string body;
  // A count rather than a flag, so that a stream closed twice fails the tests as surely as one
  // never closed.
  int closes = 0;
  H2StreamEnd end;
  void onInterim(int) override {}
  void onHead(int s, HeaderMap) override { status = s; }
  void onData(std::string_view bytes) override { body += bytes; }
  void onClose(const H2StreamEnd& e) override {
    ++closes;
    end = e;
  }
};

// The type stays a raw byte, as read from the wire, and the payload is a copy that outlives the
// buffer it came from.
struct WrittenFrame {
  std::uint8_t type;
  std::int32_t stream;
  std::string payload;
};

// The frames in what the client wrote, after its preface.
std::vector<WrittenFrame> framesOf(std::string_view out) {
  // Only the first output of a session starts with the preface; later output starts directly with
  // a frame header.
  if (out.starts_with(h2::kClientPreface)) out.remove_prefix(h2::kClientPreface.size());
  std::vector<WrittenFrame> frames;
  while (out.size() >= h2::kFrameHeaderSize) {
    const h2::FrameHeader h = h2::readFrameHeader(out.data());
    frames.push_back({h.type, h.stream, std::string(out.substr(h2::kFrameHeaderSize, h.length))});
    // Needs whole frames in the input, since remove_prefix() must not go past the end of the view.
    out.remove_prefix(h2::kFrameHeaderSize + h.length);
  }
  return frames;
}

// The error code of the first frame of `type` (RST_STREAM or GOAWAY) the client wrote.
std::optional<std::uint32_t> codeOf(const std::vector<WrittenFrame>& frames, FrameType type) {
  for (const WrittenFrame& f : frames) {
    if (f.type != static_cast<std::uint8_t>(type)) continue;
    // A GOAWAY payload starts with the four-byte last stream id and the code follows it; a
    // RST_STREAM payload is the code alone.
    const std::size_t at = type == FrameType::goaway ? 4 : 0;
    return h2::readU32(f.payload.data() + at);
  }
  // Lets a test tell that no such frame was written, as the malformed-answer test does for GOAWAY.
  return std::nullopt;
}

// One stream (id 1) open on a session whose preface and request are written; `in` is what
// the server sends, after its SETTINGS unless told otherwise.
struct Exchange {
  // The request is written before the server's bytes go in, so each case meets a stream the client
  // has already opened on the wire.
  explicit Exchange(std::string_view in, bool settingsFirst = true) {
    auto id = session.submit(post("{}"), &sink);
    // head() and data() have stream 1 built in, so the cases depend on this id. EXPECT is used
    // because the ASSERT macros return from the function, which a constructor does not allow.
    EXPECT_EQ(id.value(), 1);
    // Keeps the preface and the request apart from `out`, which then holds only what the session
    // writes in response to `in`.
    std::string ignored;
    session.produce(ignored);
    // An empty SETTINGS frame changes no value but meets the rule that the server's first frame
    // must be SETTINGS.
    std::string bytes = settingsFirst ? frame(FrameType::settings, 0, 0, "") : "";
    bytes += in;
    // Stored rather than asserted, because some cases expect a failure. The loop below runs after
    // a failure too, which is how the GOAWAY gets into `out`.
    error = session.receive(bytes);
    while (session.wantsWrite()) session.produce(out);
  }
  H2Session session;
  Sink sink;
  // Set for faults of the connection. A fault of the stream alone leaves it clear and shows in
  // sink.end.error.
  boost::system::error_code error;
  std::string out;
};

TEST(H2SessionFramesTest, WellFormedAnswersInShapesNghttp2DoesNotWrite) {
  struct Case {
    const char* name;
    std::string in;
    std::string body;
  };
  // Nine bytes, of which only 0x88 is header block: one of pad length, five of priority and two of
  // padding are to be taken off. The explicit length 5 keeps the zero bytes in the literal.
  const std::string padded = std::string(1, '\x02') + std::string("\x80\x00\x00\x03\x0f", 5) + kStatus200 +
                             std::string(2, '\0');  // pad length, priority, block, padding
  // Five bytes: 88 0f 0d 01 "2". The case below cuts it after 88, 0f and 0d, so even the name
  // index 28 is split between two frames.
  const std::string block = kStatus200 + contentLength("2");
  const Case cases[] = {
      {"padded HEADERS with a priority, padded DATA",
       frame(FrameType::headers, kEndHeaders | h2::flag::padded | h2::flag::priority, 1, padded) +
           frame(FrameType::data, kEndStream | h2::flag::padded, 1, std::string(1, '\x03') + "hello" + "xyz"),
       "hello"},
      {"a head in one-byte CONTINUATION frames",
       head(block.substr(0, 1), 0) + frame(FrameType::continuation, 0, 1, block.substr(1, 1)) +
           frame(FrameType::continuation, 0, 1, block.substr(2, 1)) +
           frame(FrameType::continuation, kEndHeaders, 1, block.substr(3)) + data("ok"),
       "ok"},
      {"PRIORITY and a frame of an unknown type are passed over",
       frame(FrameType::priority, 0, 1, std::string("\x00\x00\x00\x03\x0f", 5)) +
           frame(static_cast<FrameType>(0xfa), 0, 1, "whatever") + head(kStatus200) + data("b", 0) +
           data("", kEndStream),
       "b"},
      {"an answer with trailers",
       head(kStatus200) + data("t", 0) + head(literal("x-t", "1"), kEndHeaders | kEndStream), "t"},
      {"an interim head, then the answer", head(kStatus103) + head(kStatus200) + data("i"), "i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x(c.in);
    EXPECT_FALSE(x.error) << x.error.message();
    // Exactly one close, without an error, shows that the end of the answer was recognised in each
    // shape.
    EXPECT_EQ(x.sink.closes, 1);
    EXPECT_FALSE(x.sink.end.error) << x.sink.end.error.message();
    EXPECT_EQ(x.sink.status, 200);
    EXPECT_EQ(x.sink.body, c.body);
    EXPECT_FALSE(x.session.goingAway());
  }
}

// RFC 9113 8.1.1: a malformed answer is a stream error; the connection goes on.
TEST(H2SessionFramesTest, MalformedAnswersFailTheirStream) {
  struct Case {
    const char* name;
    std::string in;
    // The code expected in the RST_STREAM; the sink sees H2Error::protocol whichever it is.
    ErrorCode reset;
  };
  // Cases about a bad regular field start with a good :status, so that field is the only fault.
  // The last case overflows because a stream's send window starts at 65,535, and adding 2^31-1
  // passes the maximum.
  const Case cases[] = {
      {"an upper-case name", head(kStatus200 + literal("X-Up", "v")), ErrorCode::protocolError},
      {"a connection-specific field", head(kStatus200 + literal("connection", "close")),
       ErrorCode::protocolError},
      {"te other than trailers", head(kStatus200 + literal("te", "gzip")), ErrorCode::protocolError},
      {"a value with a line feed", head(kStatus200 + literal("x-a", "1\n2")), ErrorCode::protocolError},
      {"a value with a leading space", head(kStatus200 + literal("x-a", " 1")), ErrorCode::protocolError},
      {"a pseudo-header field after a regular one", head(literal("x-a", "1") + kStatus200),
       ErrorCode::protocolError},
      {"two :status", head(kStatus200 + kStatus200), ErrorCode::protocolError},
      {"a request's pseudo-header field", head(kStatus200 + "\x84"), ErrorCode::protocolError},  // :path /
      {"no :status", head(literal("x-a", "1")), ErrorCode::protocolError},
      {"two Content-Length values that differ", head(kStatus200 + contentLength("1") + contentLength("2")),
       ErrorCode::protocolError},
      {"DATA beyond Content-Length", head(kStatus200 + contentLength("2")) + data("abc"),
       ErrorCode::protocolError},
      {"an end before Content-Length", head(kStatus200 + contentLength("4")) + data("abc"),
       ErrorCode::protocolError},
      {"a head that ends the stream before Content-Length",
       head(kStatus200 + contentLength("4"), kEndHeaders | kEndStream), ErrorCode::protocolError},
      {"DATA before the head", data("x"), ErrorCode::protocolError},
      {"an interim head that ends the stream", head(kStatus103, kEndHeaders | kEndStream),
       ErrorCode::protocolError},
      {"trailers that do not end the stream", head(kStatus200) + data("t", 0) + head(literal("x-t", "1")),
       ErrorCode::protocolError},
      {"a stream WINDOW_UPDATE of 0", frame(FrameType::windowUpdate, 0, 1, u32(0)), ErrorCode::protocolError},
      {"a stream window beyond 2^31-1", frame(FrameType::windowUpdate, 0, 1, u32(0x7fffffff)),
       ErrorCode::flowControlError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x(c.in);
    // receive() must report success here, since an error from it would mean that the whole
    // connection had failed.
    EXPECT_FALSE(x.error) << x.error.message();
    EXPECT_EQ(x.sink.closes, 1);
    EXPECT_EQ(x.sink.end.error, make_error_code(H2Error::protocol));
    // The request was already written when the fault came, so the server may have acted on it.
    EXPECT_FALSE(x.sink.end.retryable);
    const auto frames = framesOf(x.out);
    // An empty optional never equals a number, so a missing RST_STREAM fails this check as well.
    EXPECT_EQ(codeOf(frames, FrameType::rstStream), static_cast<std::uint32_t>(c.reset));
    EXPECT_EQ(codeOf(frames, FrameType::goaway), std::nullopt);
    EXPECT_FALSE(x.session.goingAway());
    EXPECT_EQ(x.session.activeStreams(), 0u);
  }
}

// RFC 9113 5.4.1: a fault of the connection ends it with GOAWAY, and every stream with it.
TEST(H2SessionFramesTest, ConnectionErrorsEndTheConnection) {
  struct Case {
    const char* name;
    std::string in;
    ErrorCode code;
    // Turned off only where the absence of the opening SETTINGS is itself the fault.
    bool settingsFirst = true;
  };
  // The head comes first so that the DATA is legal. Sixteen frames of 16,384 bytes make exactly
  // 262,144, the whole window; the seventeenth goes over it. No frame exceeds the size limit, so
  // flow control is the only fault.
  std::string overWindow = head(kStatus200);
  for (int i = 0; i < 17; ++i) overWindow += data(std::string(16384, 'w'), 0);  // the window is 256 KiB
  // All of them arrive in one receive() call with no produce() in between, so the answers pile up
  // unwritten. Eight bytes is the required PING size, which rules out a frame size error.
  std::string pings;
  for (int i = 0; i < 1001; ++i) pings += frame(FrameType::ping, 0, 0, "12345678");
  // The oversized DATA also comes before any head, which alone would fail just the stream;
  // expecting frameSizeError shows that the size is checked first. In the padding case, a pad
  // length of 5 stands before only two bytes.
  const Case cases[] = {
      {"a first frame that is not SETTINGS", head(kStatus200), ErrorCode::protocolError, false},
      {"a frame larger than 16,384 bytes", data(std::string(16385, 'x')), ErrorCode::frameSizeError},
      {"HEADERS on a stream we never opened", frame(FrameType::headers, kEndHeaders, 3, kStatus200),
       ErrorCode::protocolError},
      {"HEADERS on a stream of the server's", frame(FrameType::headers, kEndHeaders, 2, kStatus200),
       ErrorCode::protocolError},
      {"DATA on stream 0", frame(FrameType::data, 0, 0, "x"), ErrorCode::protocolError},
      {"padding longer than the frame", frame(FrameType::data, h2::flag::padded, 1, "\x05xy"),
       ErrorCode::protocolError},
      {"PUSH_PROMISE", frame(FrameType::pushPromise, kEndHeaders, 1, u32(2) + kStatus200),
       ErrorCode::protocolError},
      {"SETTINGS_ENABLE_PUSH 1", frame(FrameType::settings, 0, 0, setting(h2::Setting::enablePush, 1)),
       ErrorCode::protocolError},
      {"SETTINGS_INITIAL_WINDOW_SIZE beyond 2^31-1",
       frame(FrameType::settings, 0, 0, setting(h2::Setting::initialWindowSize, 0x80000000u)),
       ErrorCode::flowControlError},
      {"SETTINGS_MAX_FRAME_SIZE below 16,384",
       frame(FrameType::settings, 0, 0, setting(h2::Setting::maxFrameSize, 16383)), ErrorCode::protocolError},
      {"SETTINGS of five bytes", frame(FrameType::settings, 0, 0, "12345"), ErrorCode::frameSizeError},
      {"SETTINGS on a stream", frame(FrameType::settings, 0, 1, ""), ErrorCode::protocolError},
      {"a PING of seven bytes", frame(FrameType::ping, 0, 0, "1234567"), ErrorCode::frameSizeError},
      {"a RST_STREAM of three bytes", frame(FrameType::rstStream, 0, 1, "123"), ErrorCode::frameSizeError},
      {"a connection WINDOW_UPDATE of 0", frame(FrameType::windowUpdate, 0, 0, u32(0)),
       ErrorCode::protocolError},
      {"a connection window beyond 2^31-1", frame(FrameType::windowUpdate, 0, 0, u32(0x7fffffff)),
       ErrorCode::flowControlError},
      {"DATA beyond the stream's window", overWindow, ErrorCode::flowControlError},
      {"CONTINUATION without HEADERS", frame(FrameType::continuation, kEndHeaders, 1, kStatus200),
       ErrorCode::protocolError},
      {"a frame between HEADERS and its CONTINUATION",
       head(kStatus200, 0) + frame(FrameType::ping, 0, 0, "12345678") +
           frame(FrameType::continuation, kEndHeaders, 1, ""),
       ErrorCode::protocolError},
      {"an HPACK index beyond the tables", head("\xff\x00"), ErrorCode::compressionError},
      {"PINGs faster than their answers are read", pings, ErrorCode::enhanceYourCalm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x(c.in, c.settingsFirst);
    EXPECT_EQ(x.error, make_error_code(H2Error::protocol));
    // The open stream must hear of the connection's end too, and only once.
    EXPECT_EQ(x.sink.closes, 1);
    EXPECT_EQ(x.sink.end.error, make_error_code(H2Error::protocol));
    // The sink's error is the same in every case, so this code is what tells one fault from
    // another.
    EXPECT_EQ(codeOf(framesOf(x.out), FrameType::goaway), static_cast<std::uint32_t>(c.code));
    EXPECT_TRUE(x.session.goingAway());
    EXPECT_TRUE(x.session.finished());
    EXPECT_EQ(x.session.activeStreams(), 0u);
  }
}

// RFC 9113 6.5.2, 6.9.2: the peer's settings shape our DATA as they change.
TEST(H2SessionFramesTest, RequestDataFollowsThePeersSettings) {
  // Exchange does not fit here: it writes the request before the server's settings arrive, and
  // with the default window of 65,535 all 50,000 bytes could go at once.
  H2Session session;
  Sink sink;
  ASSERT_EQ(session.submit(post(std::string(50000, 'd')), &sink).value(), 1);
  // No room on the stream, and larger frames allowed.
  const std::string settings =
      setting(h2::Setting::initialWindowSize, 0) + setting(h2::Setting::maxFrameSize, 40000);
  // The WINDOW_UPDATE on stream 0 lifts the connection window to 165,535, so the stream window
  // alone holds the body back.
  ASSERT_FALSE(session.receive(frame(FrameType::settings, 0, 0, settings) +
                               frame(FrameType::windowUpdate, 0, 0, u32(100000))));
  std::string out;
  session.produce(out);
  // Sizes in the order written, so the checks see how the body was cut into frames as well as its
  // total.
  auto dataBytes = [](const std::vector<WrittenFrame>& frames) {
    std::vector<std::size_t> sizes;
    for (const WrittenFrame& f : frames) {
      if (f.type == static_cast<std::uint8_t>(FrameType::data)) sizes.push_back(f.payload.size());
    }
    return sizes;
  };
  EXPECT_TRUE(dataBytes(framesOf(out)).empty());
  // A body waiting for window must not count as something to write, or a loop such as the one in
  // Exchange would never end.
  EXPECT_FALSE(session.wantsWrite());

  // The window opens to 45,000: one frame of 40,000 (the peer's frame size), one of 5,000.
  ASSERT_FALSE(
      session.receive(frame(FrameType::settings, 0, 0, setting(h2::Setting::initialWindowSize, 45000))));
  out.clear();
  session.produce(out);
  // A new initial window applies to streams already open by the difference, here from 0 to 45,000.
  // That leaves 5,000 of the 50,000 bytes unsent.
  EXPECT_EQ(dataBytes(framesOf(out)), (std::vector<std::size_t>{40000, 5000}));

  // A stream WINDOW_UPDATE lets the rest go.
  ASSERT_FALSE(session.receive(frame(FrameType::windowUpdate, 0, 1, u32(5000))));
  out.clear();
  session.produce(out);
  // The window was used up, so the update of 5,000 is all the room there is, and it fits the rest
  // exactly.
  EXPECT_EQ(dataBytes(framesOf(out)), (std::vector<std::size_t>{5000}));
  // Sending the whole request does not close the stream; the server has not answered yet.
  EXPECT_EQ(sink.closes, 0);
}

}  // namespace
}  // namespace orvane
