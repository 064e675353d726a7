// What reaches the endpoint: method, target, Host, Content-Length, the fields in order,
// User-Agent, empty values; and what comes back: status, fields, body framing.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/client_error.h"
#include "client_fixture.h"

namespace orvane::test {
namespace {

// The forwarding tests script a mock endpoint's answer, run exchanges through fetch(), and compare
// both ends: the raw request the endpoint recorded and the Outcome the caller received. The
// handler decides what bytes go back and whether the connection closes after them, so framing and
// failure cases are just different byte strings. Request checks read up.requests() only after
// fetch() has returned, when the exchange has run to its end. A failure before the answer's head
// is complete shows in Outcome::error, one during the body in Outcome::bodyError. The URL checks
// at the end need no endpoint.
MockHandler replyWith(std::string bytes) {
  // The handler is called after this function has returned, so it holds its own copy of the bytes.
  return [bytes](MockExchange& x) { x.write(bytes); };
}

// The caller's fields deliberately conflict with what the client works out itself: a wrong length,
// a transfer coding, a trailer announcement and a foreign Host. The test shows which of them are
// replaced, which are dropped, and which pass through.
TEST(Forwarding, SendsMethodTargetHostLengthAndFieldsInOrder) {
  MockUpstream up(replyWith(answer(200, {{"Content-Type", "application/json"}}, R"({"err":0})")));
  auto out = fetch(makeRequest("POST", up.url("/api/1/item/?a=1#frag"),
                               {{"Zeta", "z"},
                                {"Authorization", "Bearer k"},
                                {"Content-Length", "999"},
                                {"Transfer-Encoding", "chunked"},
                                {"Trailer", "X-T"},
                                {"Host", "client.example"},
                                {"X-Multi", "one"},
                                {"X-Multi", "two"},
                                {"Content-Type", "application/json"},
                                {"X-Empty", ""}},
                               std::string(R"({"access_token":"k"})")));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"err":0})");
  // This must stop the test when it fails, because the next line indexes the first request.
  ASSERT_EQ(up.requests().size(), 1u);
  RawRequest r = up.requests()[0];
  EXPECT_EQ(r.method, "POST");
  // The query stays in the target, while the fragment "#frag" is not sent.
  EXPECT_EQ(r.target, "/api/1/item/?a=1");
  // Host comes from the URL, port included, so the caller's "client.example" must not appear.
  EXPECT_EQ(r.field("Host"), "127.0.0.1:" + std::to_string(up.port()));
  // The length is counted from the body: {"access_token":"k"} is 20 bytes. Comparing the whole
  // list of values also proves that the caller's 999 was not sent as a second field.
  EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{"20"});
  EXPECT_EQ(r.body, R"({"access_token":"k"})");
  EXPECT_FALSE(r.field("Transfer-Encoding"));
  EXPECT_FALSE(r.field("Trailer"));
  EXPECT_FALSE(r.field("Expect"));
  EXPECT_FALSE(r.field("Accept"));
  EXPECT_EQ(r.values("X-Multi"), (std::vector<std::string>{"one", "two"}));
  // A field with an empty value is still sent. An absent field would compare as an empty optional,
  // which differs from "".
  EXPECT_EQ(r.field("X-Empty"), "");
  // Host first, the map's fields in ascending name order, then the default User-Agent and
  // Content-Length.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"Host", "Accept-Encoding", "Authorization", "Content-Type",
                                                 "X-Empty", "X-Multi", "X-Multi", "Zeta", "User-Agent",
                                                 "Content-Length"}));
}

TEST(Forwarding, UserAgentRules) {
  struct Case {
    const char* name;
    Fields fields;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absent: the default token", {}, "orvane-http-client/1.1"},
      {"first value only", {{"User-Agent", "app/1"}, {"User-Agent", "app/2"}}, "app/1"},
      {"empty first value: none", {{"User-Agent", ""}, {"User-Agent", "app/2"}}, std::nullopt},
  };
  // A fresh endpoint for each case makes at(0) the request of that case.
  for (const auto& c : cases) {
    MockUpstream up(replyWith(answer(204)));
    auto out = fetch(makeRequest("POST", up.url(), c.fields, std::string("{}")));
    ASSERT_FALSE(out.error) << c.name;
    // The count catches what field() alone could miss, such as "app/2" going out as a second value
    // beside "app/1". In the last case the empty first value suppresses the field altogether, so
    // the count is 0.
    EXPECT_EQ(up.requests().at(0).values("User-Agent").size(), c.expected ? 1u : 0u) << c.name;
    EXPECT_EQ(up.requests().at(0).field("User-Agent"), c.expected) << c.name;
  }
}

TEST(Forwarding, MethodsAndBodies) {
  struct Case {
    const char* method;
    // No value means no body at all, while an empty string is a body of zero bytes. The two POST
    // and GET rows without content differ just here: "0" for the empty body, no Content-Length for
    // the missing one.
    std::optional<std::string> body;
    const char* expectedLength;  // nullptr: no Content-Length
  };
  const Case cases[] = {
      {"PUT", "{\"a\":1}", "7"},
      {"PATCH", "{}", "2"},
      {"GET", std::nullopt, nullptr},
      {"GET", "{}", "2"},
      {"DELETE", std::nullopt, nullptr},
      {"POST", "", "0"},
      {"M-SEARCH", "x", "1"},
  };
  for (const auto& c : cases) {
    MockUpstream up(replyWith(answer(200, {}, "ok")));
    auto out = fetch(makeRequest(c.method, up.url("/p"), {}, c.body));
    ASSERT_FALSE(out.error) << c.method << " " << out.error.message();
    ASSERT_EQ(up.requests().size(), 1u);
    const RawRequest r = up.requests()[0];
    EXPECT_EQ(r.method, c.method);
    // The null check comes before the conversion because a std::string must not be built from a
    // null pointer.
    EXPECT_EQ(r.field("Content-Length"),
              c.expectedLength ? std::optional<std::string>(c.expectedLength) : std::nullopt)
        << c.method;
    EXPECT_EQ(r.body, c.body.value_or("")) << c.method;
  }
}

TEST(Forwarding, HeadGetsNoBodyAndNoGzipRequest) {
  // The head promises 42 bytes and none follow. The exchange can end here only if the client knows
  // that an answer to HEAD has no body, whatever its Content-Length says.
  MockUpstream up(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 42\r\nX-A: b\r\n\r\n"));
  auto out = fetch(makeRequest("HEAD", up.url()));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header.first("Content-Length"), "42");
  EXPECT_EQ(out.body, "");
  EXPECT_FALSE(up.requests().at(0).field("Accept-Encoding"));
}

TEST(Forwarding, ConsecutiveExchangesCarryNothingOver) {
  // One exchange after another on the one transport (which reuses its curl handles): each
  // goes out with its own method, fields and body and nothing of the one before.
  MockUpstream up([](MockExchange& x) {
    // Echoing the method lets the caller's side confirm that the answer belongs to this exchange.
    // For HEAD the body is left empty so that no stray bytes follow the head.
    x.write(answer(200, {{"X-Seen", x.request.method}}, x.request.method == "HEAD" ? "" : "ok"));
  });
  struct Case {
    const char* method;
    Fields fields;
    std::optional<std::string> body;
  };
  // Neighbouring rows differ on purpose: fields are followed by none, a body by no body, a custom
  // User-Agent by the default. The 70000-byte POST stands before a bodiless OPTIONS, where a
  // leftover length or body would show.
  const Case cases[] = {
      {"PUT", {{"X-First", "1"}, {"User-Agent", "app/1"}, {"Content-Type", "text/plain"}}, "first body"},
      {"HEAD", {{"X-Second", "2"}}, std::nullopt},
      {"GET", {}, std::nullopt},
      {"POST", {{"User-Agent", ""}, {"Accept-Encoding", "identity"}}, "{}"},
      {"DELETE", {{"X-Fifth", "5"}}, std::nullopt},
      {"POST", {}, std::string(70000, 'p')},
      {"OPTIONS", {}, std::nullopt},
  };
  // One endpoint serves the whole loop, so its list of requests grows in the order of the cases
  // and can be matched by index below.
  for (const auto& c : cases) {
    auto out = fetch(makeRequest(c.method, up.url("/seq"), c.fields, c.body));
    ASSERT_FALSE(out.error) << c.method << " " << out.error.message();
    EXPECT_EQ(out.header.first("X-Seen"), c.method);
    EXPECT_EQ(out.body, std::string(c.method) == "HEAD" ? "" : "ok") << c.method;
  }
  const auto requests = up.requests();
  // Equal sizes are required before the loop indexes both sequences with the same i.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const RawRequest& r = requests[i];
    EXPECT_EQ(r.method, c.method) << i;
    EXPECT_EQ(r.body, c.body.value_or("")) << i;
    EXPECT_EQ(r.field("Content-Length"),
              c.body ? std::optional<std::string>(std::to_string(c.body->size())) : std::nullopt)
        << i;
    // Exactly the fields this exchange sends: its own, Host, the default User-Agent unless it
    // brought one (an empty one: none), and the gzip request unless it is HEAD or has its own.
    std::vector<std::string> expected{"Host"};
    std::string agent = "orvane-http-client/1.1";
    bool encoding = std::string(c.method) != "HEAD";
    for (const auto& [name, value] : c.fields) {
      // User-Agent is held back from the list because an empty value means that no such field is
      // sent. It is added once after the loop, if there is anything to send.
      if (name == "User-Agent") {
        agent = value;
        continue;
      }
      // The caller's own field is listed by the next statement, so clearing the flag keeps the
      // name from being expected twice. For the POST with "identity" and an empty User-Agent, the
      // result is Host, Accept-Encoding and Content-Length.
      if (name == "Accept-Encoding") encoding = false;
      expected.push_back(name);
    }
    if (!agent.empty()) expected.push_back("User-Agent");
    if (encoding) expected.push_back("Accept-Encoding");
    if (c.body) expected.push_back("Content-Length");
    auto names = r.names();
    // Sorting both lists makes this a comparison of names with their repeats but without their
    // order, which has its own test above.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << i << " " << c.method;
    if (!agent.empty()) {
      EXPECT_EQ(r.field("User-Agent"), agent) << i;
    }
  }
}

TEST(Answers, StatusFieldsAndFraming) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
    Fields present;                   // fields the caller sees, with these values
    std::vector<std::string> absent;  // fields the caller does not see
  };
  const Case cases[] = {
      {"custom status and fields",
       answer(299, {{"X-One", "1"}, {"X-One", "2"}, {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}}, "b"),
       299,
       "b",
       {{"X-One", "1"}, {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Content-Length", "1"}},
       {}},
      {"chunked: TE, CL and Trailer dropped",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\nTrailer: X-T\r\n\r\n" +
           chunked({"hello ", "world"}, {{"X-T", "v"}}),
       200,
       "hello world",
       {},
       {"Transfer-Encoding", "Content-Length", "Trailer", "X-T"}},
      {"close-delimited",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
       200,
       "until the end",
       {{"Connection", "close"}},
       {"Content-Length"}},
      {"401 with body",
       answer(401, {{"Www-Authenticate", "Bearer"}}, "denied"),
       401,
       "denied",
       {{"Www-Authenticate", "Bearer"}},
       {}},
      {"503", answer(503, {{"Retry-After", "5"}}, "later"), 503, "later", {{"Retry-After", "5"}}, {}},
      {"final 3xx without Location", answer(302, {}, "no location"), 302, "no location", {}, {"Location"}},
      {"300 with Location is final",
       answer(300, {{"Location", "/x"}}, "choices"),
       300,
       "choices",
       {{"Location", "/x"}},
       {}},
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304, "", {{"Etag", "\"x\""}}, {}},
      {"obs-fold value",
       "HTTP/1.1 200 OK\r\nX-Fold: one\r\n two\r\nContent-Length: 0\r\n\r\n",
       200,
       "",
       {{"X-Fold", "one two"}},
       {}},
  };
  for (const auto& c : cases) {
    std::string raw = c.raw;
    // A body without a length ends only when the connection closes, so the close-delimited case
    // needs the handler to close. Otherwise fetch() would go on waiting for more.
    bool closeAfter = raw.find("Connection: close") != std::string::npos;
    MockUpstream up([raw, closeAfter](MockExchange& x) {
      x.write(raw);
      if (closeAfter) x.closeAfter();
    });
    auto out = fetch(makeRequest("GET", up.url()));
    ASSERT_FALSE(out.error) << c.name << ": " << out.error.message();
    EXPECT_FALSE(out.bodyError) << c.name << ": " << out.bodyError.message();
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.body, c.body) << c.name;
    // first() looks at one value, so for the repeated X-One only the "1" is compared here.
    for (const auto& [n, v] : c.present) EXPECT_EQ(out.header.first(n), v) << c.name << ": " << n;
    for (const auto& n : c.absent) EXPECT_FALSE(out.header.has(n)) << c.name << ": " << n;
  }
}

// Any error satisfies these cases; which one it is stays unchecked. It must come from send(),
// since a body error would leave Outcome::error clear.
TEST(Failures, EachEndsTheExchangeWithAnError) {
  RefusingPort refusing;
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"refused connection", refusing.url()},
      {"scheme neither http nor https", "ftp://127.0.0.1/x"},
      {"no host", "http:///path"},
      {"not a URL", "http://bad host/"},
      {"relative", "/just/a/path"},
  };
  for (const auto& c : cases) {
    auto out = fetch(makeRequest("POST", c.url, {}, std::string("{}")));
    EXPECT_TRUE(out.error) << c.name;
  }
}

TEST(Failures, AnswerHeadSizeLimit) {
  // A head of up to 10 MiB (10,485,760 bytes) is read; a larger one fails the exchange.
  auto head = [](std::size_t lines) {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (std::size_t i = 0; i < lines; ++i)
      raw += "X-Filler-" + std::to_string(i) + ": " + std::string(8000, 'f') + "\r\n";
    // The empty line ends the head, and "ok" is the body of two bytes that Content-Length
    // announces.
    return raw + "\r\nok";
  };
  // A filler line is 8013 bytes plus the digits of its index. With 1300 lines the head is
  // 10,421,028 bytes, just under the limit; with 1320 it is 10,581,368, just over. Changing the
  // filler length or the names moves both totals.
  for (auto [lines, fails] : {std::pair{8, false}, std::pair{1300, false}, std::pair{1320, true}}) {
    std::string raw = head(lines);
    MockUpstream up([raw](MockExchange& x) {
      x.write(raw);
      x.closeAfter();
    });
    auto out = fetch(makeRequest("GET", up.url()));
    EXPECT_EQ(static_cast<bool>(out.error), fails) << lines << " lines";
    if (!fails) {
      EXPECT_EQ(out.body, "ok");
    }
  }
}

TEST(Failures, MalformedAnswerIsAnError) {
  MockUpstream up([](MockExchange& x) {
    x.write("NOT HTTP AT ALL\r\n\r\n");
    x.closeAfter();
  });
  auto out = fetch(makeRequest("GET", up.url()));
  EXPECT_TRUE(out.error);
}

TEST(Failures, ConnectionClosedBeforeAnswerIsAnError) {
  // The handler writes nothing, so the peer closes after taking the request and before any byte of
  // an answer.
  MockUpstream up([](MockExchange& x) { x.closeAfter(); });
  auto out = fetch(makeRequest("POST", up.url(), {}, std::string("{}")));
  EXPECT_TRUE(out.error);
}

TEST(Failures, BodyThatBreaksOffIsAReadError) {
  MockUpstream up([](MockExchange& x) {
    // Only 9 of the 100 announced bytes arrive. The head is complete, so send() succeeds with
    // status 200, and the early close can surface only while the body is read.
    x.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    x.closeAfter();
  });
  auto out = fetch(makeRequest("GET", up.url()));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.bodyError);
}

// Parsing checks syntax alone, so an unsupported scheme or a missing host passes here although
// send() rejects both. The refused ones have a control character in the host, a percent sign
// without two hex digits, and a port that is no number.
TEST(Url, ParsableUrls) {
  EXPECT_TRUE(isParsableUrl("https://api.rollbar.com/api/1/item/"));
  EXPECT_TRUE(isParsableUrl("ftp://x"));    // parses; fails later in send()
  EXPECT_TRUE(isParsableUrl("http:///p"));  // parses; no host
  EXPECT_FALSE(isParsableUrl("http://a\x01/"));
  EXPECT_FALSE(isParsableUrl("http://a/%zz"));
  EXPECT_FALSE(isParsableUrl("http://a:port/"));
}

}  // namespace
}  // namespace orvane::test
