// The HTTP/2 client session against a scripted nghttp2 server in memory: what goes on the
// wire, how answers, resets, GOAWAY, flow control and limits reach the stream's sink.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <deque>
#include <functional>
#include <memory>

#include "client/h2_session.h"
#include "support/h2_peer.h"

namespace orvane {
namespace {

using test::Fields;
using test::H2Peer;
using test::H2PeerOptions;
using test::H2Reply;
using test::pumpH2;

// Records what the session hands a stream, and notes any call after onClose.
class RecordingSink : public H2StreamSink {
 public:
  // Set by open(), the id after submit() has returned. Hooks and the sink's own callbacks use the
  // pair to call back into the session, so a sink handed to submit() directly, as the "late" ones
  // are, has neither.
  H2Session* session = nullptr;
  std::int32_t id = 0;
  bool consume = true;      // an eager reader: every body byte is passed on at once
  bool resumeOn100 = true;  // a deferred body goes on at the 100
  // Both hooks run last in their callback, after the sink has recorded the event. An onData hook
  // therefore sees the new bytes in body, already reported as consumed when consume is set.
  std::function<void(RecordingSink&)> onDataHook;
  std::function<void(RecordingSink&)> onCloseHook;

  std::vector<int> interim;
  int status = 0;
  HeaderMap fields;
  std::string body;
  // A count rather than a flag, so that a second onClose shows up as closes == 2.
  int closes = 0;
  bool callAfterClose = false;
  H2StreamEnd end;

  bool closed() const { return closes > 0; }
  // Exactly one close, without an error and with no call after it. A stream that is still open has
  // not succeeded either.
  bool succeeded() const { return closes == 1 && !end.error && !callAfterClose; }

  void onInterim(int s) override {
    note();
    interim.push_back(s);
    // This calls back into the session from inside its own callback. InterimHeads also sends a 100
    // to requests that have no body, so resumeBody() must accept a stream with nothing deferred.
    if (s == 100 && resumeOn100) session->resumeBody(id);
  }
  void onHead(int s, HeaderMap f) override {
    note();
    status = s;
    fields = std::move(f);
  }
  void onData(std::string_view bytes) override {
    note();
    body += bytes;
    // Passing the bytes back at once is what lets the stream's window reopen. With consume off,
    // the answer stalls when the window is full, until a test calls consumed() itself.
    if (consume) session->consumed(id, bytes.size());
    if (onDataHook) onDataHook(*this);
  }
  void onClose(const H2StreamEnd& e) override {
    // This must come before the increment: the other way round, the first and rightful close would
    // mark itself as a call after the close.
    note();
    ++closes;
    end = e;
    if (onCloseHook) onCloseHook(*this);
  }

 private:
  void note() {
    if (closes > 0) callAfterClose = true;
  }
};

// The smallest request the tests need. An empty body leaves req.body null, which means no body at
// all, while post("{}") carries two bytes.
H2Request post(std::string body = {}) {
  H2Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = "api.example.com";
  req.path = "/api/1/item/";
  if (!body.empty()) req.body = std::make_shared<const std::string>(std::move(body));
  return req;
}

// A client session wired to a peer, with the sinks of its streams.
class H2SessionTest : public ::testing::Test {
 protected:
  // Replaces both ends, so tests that loop over cases get a new connection and stream ids from 1
  // again each time. Sinks of earlier cases stay in the deque, but their session pointer refers to
  // a session that is gone, so they must not be used after this.
  void start(H2PeerOptions peerOptions = {}, H2Session::Limits limits = {}) {
    peer = std::make_unique<H2Peer>(peerOptions);
    client = std::make_unique<H2Session>(limits);
  }
  // Submits without writing: the request stays inside the session until pump() or produce() runs.
  // That gap lets tests change the sink or the peer's reply, or cancel, before a byte leaves.
  RecordingSink& open(const H2Request& req) {
    RecordingSink& sink = sinks.emplace_back();
    sink.session = client.get();
    auto id = client->submit(req, &sink);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // After a failed submit the id is 0, which HTTP/2 keeps for the connection itself, so it
    // matches no request.
    sink.id = id ? *id : 0;
    return sink;
  }
  // Fails the test when the exchange reports an error. Tests that need one step at a time, or
  // expect the connection to fail, call produce() and receive() themselves.
  void pump() { EXPECT_FALSE(pumpH2(*client, *peer)); }

  std::unique_ptr<H2Peer> peer;
  std::unique_ptr<H2Session> client;
  // A deque, because the session keeps a raw pointer to each sink and the tests keep references:
  // emplace_back on a vector could move the earlier ones.
  std::deque<RecordingSink> sinks;
};

TEST_F(H2SessionTest, RequestFieldsOnTheWire) {
  struct Case {
    const char* name;
    Fields in;
    Fields out;  // after the pseudo-header fields (and before content-length)
  };
  // An unsafe field disappears whole instead of being cut short: "x-a" is missing from the output,
  // not shortened to "a". The value with the zero byte is built with its length, as a plain
  // literal would end at that byte.
  const Case cases[] = {
      {"names lower-cased, order kept",
       {{"X-Rollbar-Access-Token", "t"}, {"Content-Type", "application/json"}, {"ACCEPT", "*/*"}},
       {{"x-rollbar-access-token", "t"}, {"content-type", "application/json"}, {"accept", "*/*"}}},
      {"connection-specific fields dropped",
       {{"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "close"},
        {"Upgrade", ""},
        {"Transfer-Encoding", "chunked"},
        {"Host", "other.example"},
        {"Accept", "*/*"}},
       {{"accept", "*/*"}}},
      {"te kept only as trailers", {{"TE", "Trailers"}, {"te", "gzip"}}, {{"te", "trailers"}}},
      {"content-length written from the body", {{"Content-Length", "99"}}, {}},
      {"unsafe values and names left out",
       {{"X-A", "a\r\nX-B: b"},
        {"X-C", std::string("c\0d", 3)},
        {"Bad Name", "v"},
        {":path", "/x"},
        {"X-D", "d"}},
       {{"x-d", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    H2Request req = post("{}");
    req.fields = c.in;
    RecordingSink& sink = open(req);
    pump();
    const auto* got = peer->stream(sink.id);
    ASSERT_NE(got, nullptr);
    // The lists are compared whole and in order, so a field that slipped through, appeared twice
    // or changed places fails the case just as a missing one does.
    Fields expected = {{":method", "POST"},
                       {":scheme", "https"},
                       {":authority", "api.example.com"},
                       {":path", "/api/1/item/"}};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    // The body is "{}", hence 2, also in the case where the caller claimed 99.
    expected.emplace_back("content-length", "2");
    EXPECT_EQ(got->fields, expected);
    EXPECT_TRUE(sink.succeeded());
  }
}

TEST_F(H2SessionTest, AnswerReachesTheSink) {
  start();
  H2Reply reply;
  reply.status = "201";
  reply.fields = {{"content-type", "application/json"}, {"x-rate-limit-remaining", "9"}};
  reply.body = R"({"err":0})";
  reply.trailers = {{"x-trailer", "dropped"}};
  peer->setReply(reply);
  RecordingSink& sink = open(post(R"({"data":1})"));
  // The stream counts from submit() on, before its head has been written.
  EXPECT_EQ(client->activeStreams(), 1u);
  pump();

  EXPECT_TRUE(sink.succeeded());
  EXPECT_EQ(sink.status, 201);
  // The peer sent this name in lower case; the lookup finds it whatever the case.
  EXPECT_EQ(sink.fields.first("Content-Type"), "application/json");
  EXPECT_EQ(sink.fields.first("X-Rate-Limit-Remaining"), "9");
  EXPECT_FALSE(sink.fields.has("X-Trailer"));  // trailers are not fields
  EXPECT_EQ(sink.body, R"({"err":0})");
  EXPECT_EQ(peer->stream(sink.id)->body, R"({"data":1})");
  EXPECT_EQ(client->activeStreams(), 0u);
  EXPECT_FALSE(client->goingAway());
}

TEST_F(H2SessionTest, LargeBodiesBothWays) {
  // 1 MiB each way: the request waits for the peer's window updates (its window is 64 KiB),
  // the answer for ours (256 KiB), which an eager reader reopens as it goes.
  start();
  std::string big(1 << 20, '\0');
  // A pattern of 26 letters makes lost or swapped pieces visible: 16,384 bytes, the default
  // largest frame, is 630 × 26 + 4, so dropping one shifts all that follows by four letters. A
  // body of equal bytes would hide a swap.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  H2Reply reply;
  reply.body = big;
  peer->setReply(reply);
  RecordingSink& sink = open(post(big));
  pump();
  EXPECT_TRUE(sink.succeeded());
  EXPECT_EQ(peer->stream(sink.id)->body, big);
  EXPECT_EQ(peer->stream(sink.id)->field("content-length"), std::to_string(big.size()));
  EXPECT_EQ(sink.body, big);
}

TEST_F(H2SessionTest, RequestBodyKeepsToThePeersWindow) {
  // Without automatic window updates the peer grants more only when release() is called, so the
  // test can look at what was sent after each step.
  start({.windowUpdates = false});
  peer->setReply({.body = "ok"});
  RecordingSink& sink = open(post(std::string(200000, 'x')));
  pump();
  // The initial window of 65,535 bytes and not one more until the peer acknowledges some.
  EXPECT_EQ(peer->stream(sink.id)->body.size(), 65535u);
  peer->release(sink.id, 65535);
  pump();
  EXPECT_EQ(peer->stream(sink.id)->body.size(), 2 * 65535u);
  // The first window and two more make 196,605 bytes, 3,395 short of the 200,000, so the peer has
  // to give back more than two windows' worth before the body can end.
  peer->release(sink.id, 2 * 65535);
  pump();
  peer->release(sink.id, 65535);
  pump();
  EXPECT_EQ(peer->stream(sink.id)->body.size(), 200000u);
  EXPECT_TRUE(sink.succeeded());
  EXPECT_EQ(sink.body, "ok");
}

// Bodies go out in the order their streams were opened, each once the peer's connection
// window (RFC 9113 6.9.1) has room for it beside those handed on before: none waits inside
// nghttp2 behind bodies that came later. The HEADERS go at once all the same.
TEST_F(H2SessionTest, BodiesTakeThePeersWindowInTheOrderTheyCame) {
  start({.windowUpdates = false});
  peer->setReply({.body = "ok"});
  RecordingSink& a = open(post(std::string(40000, 'a')));
  RecordingSink& b = open(post(std::string(30000, 'b')));  // 70,000 bytes: more than the window
  RecordingSink& c = open(post(std::string(1000, 'c')));   // would fit, but comes after b
  EXPECT_EQ(client->heldBodies(), 2u);
  pump();
  EXPECT_EQ(peer->stream(a.id)->body.size(), 40000u);
  // b went on when a had gone, as far as the window took it; c waits for b.
  EXPECT_EQ(peer->stream(b.id)->body.size(), 25535u);
  ASSERT_NE(peer->stream(c.id), nullptr);
  EXPECT_EQ(peer->stream(c.id)->body.size(), 0u);
  EXPECT_EQ(client->heldBodies(), 1u);
  peer->release(a.id, 40000);
  pump();
  EXPECT_EQ(peer->stream(b.id)->body, std::string(30000, 'b'));
  EXPECT_EQ(peer->stream(c.id)->body, std::string(1000, 'c'));
  for (RecordingSink* s : {&a, &b, &c}) EXPECT_TRUE(s->succeeded()) << s->id;
  EXPECT_EQ(client->heldBodies(), 0u);
}

// A held body whose stream is cancelled, or reset by the peer, never goes, and the bodies
// behind it go on.
TEST_F(H2SessionTest, AHeldBodyThatEndsLeavesTheQueue) {
  start({.windowUpdates = false});
  peer->setReply({.body = "ok"});
  RecordingSink& a = open(post(std::string(60000, 'a')));
  RecordingSink& b = open(post(std::string(10000, 'b')));
  RecordingSink& c = open(post(std::string(500, 'c')));
  client->cancel(b.id);
  pump();
  peer->release(a.id, 60000);
  pump();
  const auto* cancelled = peer->stream(b.id);  // its HEADERS may never have left either
  EXPECT_TRUE(cancelled == nullptr || cancelled->body.empty());
  ASSERT_NE(peer->stream(c.id), nullptr);
  EXPECT_EQ(peer->stream(c.id)->body, std::string(500, 'c'));
  EXPECT_TRUE(a.succeeded());
  EXPECT_TRUE(c.succeeded());
  EXPECT_EQ(client->heldBodies(), 0u);
}

// RFC 9113 8.1: a complete answer before the request's body was read is a success, and the
// rest of the body is not sent, whether the server resets the stream with NO_ERROR or not.
TEST_F(H2SessionTest, CompleteAnswerBeforeTheBodyWasRead) {
  for (bool serverResets : {true, false}) {
    SCOPED_TRACE(serverResets ? "server resets with NO_ERROR" : "server leaves the stream open");
    // Withheld updates stop the 1 MiB body after the first window. Otherwise the whole of it could
    // go out during the pump, and there would be no unfinished request to test.
    start({.windowUpdates = false});
    H2Reply reply;
    reply.when = H2Reply::When::requestHead;
    reply.status = "413";
    reply.body = "too large";
    if (serverResets) reply.resetAfter = NGHTTP2_NO_ERROR;
    peer->setReply(reply);
    RecordingSink& sink = open(post(std::string(1 << 20, 'x')));
    pump();
    EXPECT_TRUE(sink.succeeded()) << sink.end.error.message();
    EXPECT_EQ(sink.status, 413);
    EXPECT_EQ(sink.body, "too large");
    EXPECT_LT(peer->stream(sink.id)->body.size(), 1u << 20);
    // The body must not be marked as ended after a part of it: the server could take the piece for
    // the whole.
    EXPECT_FALSE(peer->stream(sink.id)->ended);
    EXPECT_EQ(client->activeStreams(), 0u);
    if (!serverResets) {
      // When the server leaves its side open, the client has to reset the stream itself to give up
      // the rest of the body. NO_ERROR says that this is no failure.
      EXPECT_EQ(peer->stream(sink.id)->resetByClient, NGHTTP2_NO_ERROR);
    }
  }
}

TEST_F(H2SessionTest, ExpectContinue) {
  struct Case {
    const char* name;
    bool continueOnHead;
    H2Reply::When when;
    const char* status;
    std::size_t bodyRead;
  };
  // In the first case the peer answers only at the end of the request, so the exchange can finish
  // only if the 100 really releases the five bytes of "hello". In the second no 100 comes, and the
  // final answer ends the stream while the body is still held back.
  const Case cases[] = {
      {"100 resumes the body", true, H2Reply::When::requestEnd, "200", 5},
      {"final answer instead of 100: body never sent", false, H2Reply::When::requestHead, "417", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    peer->setReply({.when = c.when, .continueOnHead = c.continueOnHead, .status = c.status});
    H2Request req = post("hello");
    const FieldList expect{{"Expect", "100-continue"}};
    req.fields = expect;
    req.deferBody = true;
    RecordingSink& sink = open(req);
    pump();
    EXPECT_TRUE(sink.succeeded());
    EXPECT_EQ(sink.status, std::stoi(c.status));
    EXPECT_EQ(peer->stream(sink.id)->body.size(), c.bodyRead);
    EXPECT_EQ(client->activeStreams(), 0u);
  }
}

TEST_F(H2SessionTest, DeferredBodyWaitsForResume) {
  start();
  H2Request req = post("hello");
  req.deferBody = true;
  RecordingSink& sink = open(req);
  pump();
  // The peer knows the stream by now, so the head has gone out and the body alone is held back.
  EXPECT_EQ(peer->stream(sink.id)->body, "");
  client->resumeBody(sink.id);  // the wait for a 100 is over
  pump();
  EXPECT_EQ(peer->stream(sink.id)->body, "hello");
  EXPECT_TRUE(sink.succeeded());
}

TEST_F(H2SessionTest, ResetStreams) {
  struct Case {
    const char* name;
    std::optional<std::string> headFirst;  // a final head before the reset
    std::uint32_t code;
    H2Error error;
    bool retryable;
  };
  // REFUSED_STREAM promises that the server did nothing with the request, so it may be sent again;
  // a head that already arrived contradicts that, and the same code is then not retryable.
  // NO_ERROR counts as success only after a complete answer, as in
  // CompleteAnswerBeforeTheBodyWasRead; here the answer is cut short.
  const Case cases[] = {
      {"refused before any head", std::nullopt, NGHTTP2_REFUSED_STREAM, H2Error::refused, true},
      {"refused after the head", "200", NGHTTP2_REFUSED_STREAM, H2Error::refused, false},
      {"internal error", std::nullopt, NGHTTP2_INTERNAL_ERROR, H2Error::reset, false},
      {"NO_ERROR before the answer ended", "200", NGHTTP2_NO_ERROR, H2Error::reset, false},
      {"protocol error", std::nullopt, NGHTTP2_PROTOCOL_ERROR, H2Error::protocol, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // The peer stays silent, so the stream is still open when the test resets it.
    peer->setReply({.when = H2Reply::When::never});
    RecordingSink& sink = open(post("{}"));
    pump();
    if (c.headFirst) {
      peer->sendHead(sink.id, *c.headFirst);
      pump();
      EXPECT_EQ(sink.status, std::stoi(*c.headFirst));
    }
    peer->reset(sink.id, c.code);
    pump();
    EXPECT_EQ(sink.closes, 1);
    EXPECT_FALSE(sink.callAfterClose);
    EXPECT_EQ(sink.end.error, make_error_code(c.error));
    EXPECT_EQ(sink.end.retryable, c.retryable);
    // The peer's own code is kept beside the mapped error, which is coarser.
    EXPECT_EQ(sink.end.code, c.code);
    EXPECT_EQ(client->activeStreams(), 0u);
    EXPECT_FALSE(client->goingAway());  // a stream error leaves the connection usable
  }
}

TEST_F(H2SessionTest, GoawayRefusesStreamsAboveItsLastId) {
  start();
  peer->setReply({.when = H2Reply::When::never});
  RecordingSink& first = open(post("{}"));
  RecordingSink& second = open(post("{}"));
  // A client's streams have odd numbers in HTTP/2, so the second request is stream 3.
  ASSERT_EQ(first.id, 1);
  ASSERT_EQ(second.id, 3);
  pump();
  // A last id of 1 says that stream 3 was not and will not be processed, which makes it retryable,
  // while stream 1 may still be answered.
  peer->goAway(1);
  peer->answer(1, {.body = "done"});
  pump();

  EXPECT_TRUE(first.succeeded());
  EXPECT_EQ(first.body, "done");
  EXPECT_EQ(second.end.error, make_error_code(H2Error::refused));
  EXPECT_TRUE(second.end.retryable);
  EXPECT_TRUE(client->goingAway());
  EXPECT_EQ(client->availableStreams(), 0u);
  RecordingSink late;
  EXPECT_EQ(client->submit(post(), &late).error(), make_error_code(H2Error::goingAway));
  // This needs both the GOAWAY and the end of the last stream; StreamsRunOnAfterOurGoaway checks
  // that one open stream holds it back.
  EXPECT_TRUE(client->finished());
}

TEST_F(H2SessionTest, GoawayBeforeHeadersLeft) {
  start();
  // Gets the opening exchange out of the way, so that the bytes produced next carry the GOAWAY.
  pump();
  peer->goAway(0);
  std::string goaway;
  // The bytes are taken by hand, as pump() would deliver them before the request exists. The order
  // here is GOAWAY made, request submitted, GOAWAY read, and only then output written.
  peer->produce(goaway);
  RecordingSink& sink = open(post("{}"));  // submitted, not yet written
  EXPECT_FALSE(client->receive(goaway));
  std::string out;
  // The checks wait for this call too, so the session may close the stream either on reading the
  // GOAWAY or when it comes to write the HEADERS.
  client->produce(out);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.end.error, make_error_code(H2Error::refused));
  EXPECT_TRUE(sink.end.retryable);
  EXPECT_EQ(client->activeStreams(), 0u);
}

TEST_F(H2SessionTest, StreamsRunOnAfterOurGoaway) {
  start();
  peer->setReply({.when = H2Reply::When::never});
  RecordingSink& sink = open(post("{}"));
  pump();
  // Stops new requests but leaves the open stream alone, unlike abort(), which closes every stream
  // at once.
  client->terminate();
  EXPECT_TRUE(client->goingAway());
  RecordingSink late;
  EXPECT_EQ(client->submit(post(), &late).error(), make_error_code(H2Error::goingAway));
  pump();
  EXPECT_EQ(peer->goAwayReceived(), NGHTTP2_NO_ERROR);
  EXPECT_FALSE(client->finished());
  peer->answer(sink.id, {.body = "ok"});
  pump();
  EXPECT_TRUE(sink.succeeded());
  EXPECT_TRUE(client->finished());
}

TEST_F(H2SessionTest, PeersStreamLimit) {
  // Until the peer's SETTINGS arrive the session assumes 100 streams; the peer refuses those
  // past its real limit, and they may be sent again.
  start({.maxConcurrentStreams = 2});
  peer->setReply({.when = H2Reply::When::never});
  EXPECT_EQ(client->availableStreams(), 100u);
  RecordingSink& a = open(post());
  RecordingSink& b = open(post());
  RecordingSink& c = open(post());
  pump();
  EXPECT_EQ(c.end.error, make_error_code(H2Error::refused));
  EXPECT_TRUE(c.end.retryable);
  EXPECT_EQ(client->activeStreams(), 2u);
  EXPECT_EQ(client->availableStreams(), 0u);
  RecordingSink extra;
  // noStream, not goingAway: the connection is still good, and a place opens when a stream ends.
  EXPECT_EQ(client->submit(post(), &extra).error(), make_error_code(H2Error::noStream));

  peer->answer(a.id, {});
  pump();
  EXPECT_TRUE(a.succeeded());
  EXPECT_EQ(client->availableStreams(), 1u);
  // Takes the free place on submit, before it is written, so the count drops to 0 at once.
  RecordingSink& d = open(post());
  EXPECT_EQ(client->availableStreams(), 0u);
  // From here the peer answers requests by itself. That covers d, not yet written; b arrived under
  // the silent reply and has to be answered by hand.
  peer->setReply({});
  peer->answer(b.id, {});
  pump();
  EXPECT_TRUE(b.succeeded());
  EXPECT_TRUE(d.succeeded());
  EXPECT_EQ(client->availableStreams(), 2u);
}

TEST_F(H2SessionTest, PeersLimitArrivingBeforeTheHeadersLeft) {
  // The peer's SETTINGS are read before the submitted requests are written: those past its
  // limit never leave, and close at once as refused rather than wait for a stream to end.
  start({.maxConcurrentStreams = 2});
  peer->setReply({.when = H2Reply::When::never});
  std::string settings;
  // Held back so that all four requests are submitted under the assumed limit of 100, before the
  // session learns that the limit is 2.
  peer->produce(settings);
  RecordingSink& a = open(post("{}"));
  RecordingSink& b = open(post("{}"));
  RecordingSink& c = open(post("{}"));
  RecordingSink& d = open(post());
  client->cancel(d.id);  // the caller left before it went out
  EXPECT_FALSE(client->receive(settings));
  pump();
  EXPECT_FALSE(a.closed());
  EXPECT_FALSE(b.closed());
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(c.end.error, make_error_code(H2Error::refused));
  EXPECT_TRUE(c.end.retryable);
  // The caller that cancelled is told nothing, while c, which was merely over the limit, gets its
  // one onClose.
  EXPECT_EQ(d.closes, 0);
  EXPECT_EQ(peer->stream(c.id), nullptr);
  EXPECT_EQ(peer->stream(d.id), nullptr);
  EXPECT_EQ(client->activeStreams(), 2u);
  EXPECT_EQ(client->availableStreams(), 0u);

  // Later requests take the places that open up, in their turn.
  peer->answer(a.id, {});
  pump();
  EXPECT_TRUE(a.succeeded());
  // With a finished and b still open, this is the second of two places.
  RecordingSink& e = open(post());
  peer->setReply({});
  pump();
  EXPECT_TRUE(e.succeeded());
  EXPECT_EQ(peer->stream(e.id)->field(":method"), "POST");
  peer->answer(b.id, {});
  pump();
  EXPECT_TRUE(b.succeeded());
  EXPECT_EQ(client->activeStreams(), 0u);
  EXPECT_EQ(client->availableStreams(), 2u);
}

TEST_F(H2SessionTest, OurStreamLimit) {
  start({}, {.ourMaxStreams = 1});
  pump();
  // Our own cap of 1 still holds after the peer's SETTINGS were read.
  EXPECT_EQ(client->availableStreams(), 1u);
}

TEST_F(H2SessionTest, SlowReaderHoldsOnlyItsOwnStream) {
  // Both windows 64 KiB: were the connection window tied to the slow reader, the second
  // stream could not get a byte.
  start({}, {.streamWindow = 65535, .connectionWindow = 65535});
  const std::string big(300000, 'b');
  peer->setReply({.body = big});
  RecordingSink& slow = open(post());
  // Set before the first pump, so not one byte of this stream is passed on.
  slow.consume = false;
  RecordingSink& eager = open(post());
  pump();
  EXPECT_EQ(slow.body.size(), 65535u);  // the stream window, and no more
  EXPECT_TRUE(eager.succeeded());
  EXPECT_EQ(eager.body, big);

  client->consumed(slow.id, 1000);  // too little for a window update
  pump();
  EXPECT_EQ(slow.body.size(), 65535u);
  // With the 1,000 from before this makes 65,535, the whole window, so exactly one more window of
  // data can arrive.
  client->consumed(slow.id, 64535);
  pump();
  EXPECT_EQ(slow.body.size(), 2 * 65535u);
  slow.consume = true;
  // Turning consume on is not enough: it acts inside onData, and no data comes while the window is
  // full. Giving back the 65,535 bytes held restarts the flow, and the remaining 168,930 then
  // follow.
  client->consumed(slow.id, 65535);
  pump();
  EXPECT_TRUE(slow.succeeded());
  EXPECT_EQ(slow.body, big);
}

TEST_F(H2SessionTest, StreamWindowFromLimits) {
  start();  // 256 KiB
  peer->setReply({.body = std::string(600000, 'w')});
  RecordingSink& sink = open(post());
  sink.consume = false;
  pump();
  // 262,144 of the 600,000 bytes: the default window and no more.
  EXPECT_EQ(sink.body.size(), 256u * 1024);
  EXPECT_FALSE(sink.closed());
}

TEST_F(H2SessionTest, InterimHeads) {
  struct Case {
    const char* name;
    std::vector<int> interim;
    std::string status;
    std::optional<H2Error> error;
  };
  const Case cases[] = {
      {"five interim heads pass", {100, 103, 103, 102, 103}, "200", std::nullopt},
      {"a sixth fails", {100, 103, 103, 103, 103, 103}, "200", H2Error::tooManyInterim},
      {"101 fails", {}, "101", H2Error::protocol},
      {"101 as an interim head fails", {101}, "200", H2Error::protocol},
      {"status not three digits", {}, "2000", H2Error::protocol},
      {"status not a number", {}, "2x0", H2Error::protocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    peer->setReply({.interim = c.interim, .status = c.status, .body = "b"});
    RecordingSink& sink = open(post());
    pump();
    EXPECT_EQ(sink.closes, 1);
    EXPECT_FALSE(sink.callAfterClose);
    if (c.error) {
      EXPECT_EQ(sink.end.error, make_error_code(*c.error));
      EXPECT_FALSE(sink.end.retryable);
      // The offending head itself must not reach the sink, so onHead was never called.
      EXPECT_EQ(sink.status, 0);
    } else {
      EXPECT_FALSE(sink.end.error) << sink.end.error.message();
      EXPECT_EQ(sink.interim, c.interim);
      EXPECT_EQ(sink.status, std::stoi(c.status));
    }
    EXPECT_EQ(client->activeStreams(), 0u);
  }
}

TEST_F(H2SessionTest, HeadSizeLimit) {
  // Names and values of every head of the answer count, ":status" included; trailers do not.
  struct Case {
    const char* name;
    std::size_t interimValue;  // one interim head with one field "x-i" this long, when not 0
    std::size_t finalValue;    // the final head's field "x-f"
    std::size_t trailerValue;  // a trailer "x-t"
    bool ok;
  };
  // At the limit: 7 + 3 for the status, 3 for the name and 987 for the value make 1,000. In the
  // third case the interim head counts 613 and the final one 413; each would pass alone, but their
  // sum of 1,026 does not. In the last, 913 pass although the trailer adds 5,003.
  const Case cases[] = {
      {"final head at the limit", 0, 1000 - 10 - 3, 0, true},  // ":status" "200" + "x-f"
      {"final head one byte over", 0, 1000 - 10 - 3 + 1, 0, false},
      {"interim and final heads together over", 600, 400, 0, false},
      {"trailers do not count", 0, 900, 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, {.maxHeadBytes = 1000});
    H2Reply reply;
    if (c.interimValue > 0) {
      reply.interim = {103};
      reply.interimFields = {{"x-i", std::string(c.interimValue, 'i')}};
    }
    reply.fields = {{"x-f", std::string(c.finalValue, 'f')}};
    if (c.trailerValue > 0) reply.trailers = {{"x-t", std::string(c.trailerValue, 't')}};
    reply.body = "b";
    peer->setReply(reply);
    RecordingSink& sink = open(post());
    pump();
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(!sink.end.error, c.ok) << sink.end.error.message();
    if (!c.ok) {
      EXPECT_EQ(sink.end.error, make_error_code(H2Error::headTooLarge));
    }
    EXPECT_EQ(client->activeStreams(), 0u);
  }
}

TEST_F(H2SessionTest, DefaultHeadLimitTakesLargeHeads) {
  // About 100 KB of fields, in a HEADERS frame and several CONTINUATION frames.
  start();
  H2Reply reply;
  // The values alone make 100,000 bytes. ConnectionErrorsFailOpenStreams sends 300,000 in the same
  // way, and there the number of frames ends the connection.
  for (int i = 0; i < 20; ++i)
    reply.fields.emplace_back("x-big-" + std::to_string(i), std::string(5000, 'v'));
  peer->setReply(reply);
  RecordingSink& sink = open(post());
  pump();
  EXPECT_TRUE(sink.succeeded()) << sink.end.error.message();
  EXPECT_EQ(sink.fields.size(), 20u);
}

TEST_F(H2SessionTest, Ping) {
  for (bool acked : {true, false}) {
    SCOPED_TRACE(acked ? "acknowledged" : "withheld");
    start({.pingAck = acked});
    pump();
    EXPECT_FALSE(client->pingOutstanding());
    client->ping();
    // Outstanding from the call on, not from the moment the frame is written.
    EXPECT_TRUE(client->pingOutstanding());
    pump();
    EXPECT_EQ(peer->pingsReceived(), 1);
    // Only the peer's acknowledgement clears the flag; having sent the ping does not.
    EXPECT_EQ(client->pingOutstanding(), !acked);
  }
}

TEST_F(H2SessionTest, CancelMidBody) {
  start();
  peer->setReply({.body = std::string(600000, 'c')});
  RecordingSink& sink = open(post());
  // An eager reader would take the whole answer in one pump. Left unread, it stops at the 256 KiB
  // window, and the stream is still open to be cancelled.
  sink.consume = false;
  pump();
  ASSERT_FALSE(sink.body.empty());
  const std::size_t seen = sink.body.size();
  client->cancel(sink.id);
  client->consumed(sink.id, seen);  // a late report on a cancelled stream changes nothing
  pump();
  EXPECT_EQ(sink.body.size(), seen);
  EXPECT_EQ(sink.closes, 0);  // a cancelled stream's sink hears nothing more
  // The peer is told with CANCEL, so it can stop sending; the sink learns nothing, as it was the
  // caller who left.
  EXPECT_EQ(peer->stream(sink.id)->resetByClient, NGHTTP2_CANCEL);
  EXPECT_EQ(client->activeStreams(), 0u);
}

TEST_F(H2SessionTest, SinkCallsBackFromInsideItsCalls) {
  struct Case {
    const char* name;
    std::function<void(RecordingSink&)> onData;
  };
  // The stream goes away while the session is still inside the callback that delivered its data.
  // The second case adds calls with an id that is already cancelled, which must do nothing.
  const Case cases[] = {{"cancel in onData", [](RecordingSink& s) { s.session->cancel(s.id); }},
                        {"cancel twice and consume after", [](RecordingSink& s) {
                           s.session->cancel(s.id);
                           s.session->cancel(s.id);
                           s.session->consumed(s.id, 10);
                         }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    peer->setReply({.body = std::string(300000, 'd')});
    RecordingSink& sink = open(post());
    sink.onDataHook = c.onData;
    RecordingSink& other = open(post());
    pump();
    EXPECT_EQ(sink.closes, 0);
    // Although the sink had reported its bytes as consumed before the hook ran, the cancel stops
    // delivery part of the way.
    EXPECT_LT(sink.body.size(), 300000u);
    EXPECT_EQ(peer->stream(sink.id)->resetByClient, NGHTTP2_CANCEL);
    EXPECT_TRUE(other.succeeded());  // the connection goes on
    EXPECT_EQ(client->activeStreams(), 0u);
  }
}

TEST_F(H2SessionTest, SinkCancelsAnotherStreamFromOnClose) {
  start();
  peer->setReply({.when = H2Reply::When::never});
  RecordingSink& first = open(post());
  RecordingSink& second = open(post());
  // Removes one stream while the session is busy closing another, so the session must not rely on
  // its set of streams staying the same across onClose.
  first.onCloseHook = [&](RecordingSink&) { client->cancel(second.id); };
  pump();
  // One flight: the first stream's reset, then the second's answer, which its sink must not
  // see once the first one's onClose cancelled it.
  peer->reset(first.id, NGHTTP2_INTERNAL_ERROR);
  peer->answer(second.id, {.body = "s"});
  pump();
  EXPECT_EQ(first.closes, 1);
  // Not even the head was delivered, although its bytes had already arrived.
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.closes, 0);
  EXPECT_EQ(client->activeStreams(), 0u);
}

TEST_F(H2SessionTest, ConnectionErrorsFailOpenStreams) {
  struct Case {
    const char* name;
    std::string bytes;  // injected after the peer's own
    Fields head;        // the answer's head for the stream
  };
  Fields hugeHead;  // more than eight CONTINUATION frames of 16 KiB
  // Ten values of 30,000 bytes make 300,000.
  for (int i = 0; i < 10; ++i) hugeHead.emplace_back("x-h-" + std::to_string(i), std::string(30000, 'h'));
  // The injected bytes are given with their length because they begin with a zero byte, at which a
  // plain literal would end.
  const Case cases[] = {
      // RFC 9113 6.1: DATA on stream 0 is a connection error.
      {"DATA on stream 0", std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10), {}},
      {"a head in too many CONTINUATION frames", "", hugeHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    peer->setReply({.when = H2Reply::When::never});
    RecordingSink& sink = open(post("{}"));
    pump();
    if (!c.head.empty()) peer->answer(sink.id, {.fields = c.head});
    // Done by hand because pump() would fail the test on the very error wanted here, and because
    // the extra bytes have to follow the peer's own.
    std::string in;
    peer->produce(in);
    in += c.bytes;
    client->receive(in);
    // What the session still has to write is drained before finished() is checked.
    std::string out;
    while (client->wantsWrite()) client->produce(out);
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(sink.end.error, make_error_code(H2Error::protocol));
    // The request had reached the peer, which may have acted on it, so it must not be repeated
    // blindly.
    EXPECT_FALSE(sink.end.retryable);
    EXPECT_TRUE(client->goingAway());
    EXPECT_TRUE(client->finished());
    EXPECT_EQ(client->activeStreams(), 0u);
  }
}

TEST_F(H2SessionTest, AbortClosesEveryStream) {
  start();
  peer->setReply({.when = H2Reply::When::never});
  RecordingSink& written = open(post("{}"));
  pump();
  // No pump follows, so this request exists only inside the session; the server cannot have seen
  // it, and it is free to go again.
  RecordingSink& notWritten = open(post("{}"));
  // Closes both sinks before it returns, with no further receive() or produce(), and hands them
  // the given error.
  client->abort(make_error_code(boost::system::errc::connection_reset));
  EXPECT_EQ(written.closes, 1);
  EXPECT_FALSE(written.end.retryable);  // the server may have acted on it
  EXPECT_EQ(notWritten.closes, 1);
  EXPECT_TRUE(notWritten.end.retryable);
  EXPECT_EQ(notWritten.end.error, make_error_code(boost::system::errc::connection_reset));
  EXPECT_EQ(client->activeStreams(), 0u);
  EXPECT_TRUE(client->finished());
  // Nothing is left to send, not even a GOAWAY.
  EXPECT_FALSE(client->wantsWrite());
}

}  // namespace
}  // namespace orvane
