// The client's own policies end to end against the mock upstream: gzip, redirects,
// interim answers, Expect, deadlines.
#include <gtest/gtest.h>

#include "client/client_error.h"
#include "client_fixture.h"

namespace orvane::test {
namespace {

namespace asio = boost::asio;

TEST(Gzip, DecodedOnlyWhenWeAskedForIt) {
  const std::string text(5000, 'x');
  const std::string packed = gzip(text);
  MockUpstream up([&](MockExchange& x) {
    x.write(answer(200, {{"Content-Encoding", "GZip"}, {"Content-Length", std::to_string(packed.size())}},
                   packed));
  });
  // No Accept-Encoding from the client: we ask for gzip and decode.
  auto decoded = fetch(makeRequest("POST", up.url(), {}, std::string("{}")));
  ASSERT_FALSE(decoded.error);
  EXPECT_FALSE(decoded.bodyError);
  EXPECT_EQ(decoded.body, text);
  EXPECT_FALSE(decoded.header.has("Content-Encoding"));
  EXPECT_FALSE(decoded.header.has("Content-Length"));
  EXPECT_EQ(up.requests().at(0).field("Accept-Encoding"), "gzip");

  // The client's own Accept-Encoding: passed on, and the answer passes through untouched.
  auto raw = fetch(makeRequest("POST", up.url(), {{"Accept-Encoding", "gzip"}}, std::string("{}")));
  ASSERT_FALSE(raw.error);
  EXPECT_EQ(raw.body, packed);
  EXPECT_EQ(raw.header.first("Content-Encoding"), "GZip");
  EXPECT_EQ(raw.header.first("Content-Length"), std::to_string(packed.size()));
}

TEST(Gzip, NoAutomaticRequestWithRangeOrHead) {
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "")); });
  fetch(makeRequest("GET", up.url(), {{"Range", "bytes=0-1"}}));
  fetch(makeRequest("HEAD", up.url()));
  fetch(makeRequest("GET", up.url(), {{"Accept-Encoding", ""}}));
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].field("Accept-Encoding"));
  EXPECT_FALSE(reqs[1].field("Accept-Encoding"));
  EXPECT_EQ(reqs[2].values("Accept-Encoding"), std::vector<std::string>{""});
}

TEST(Gzip, ChunkedConcatenatedAndCorruptBodies) {
  const std::string a = gzip("first,"), b = gzip("second");
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
    bool fails;
  };
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked({a.substr(0, 7), a.substr(7)}),
       "first,", false},
      {"two members", answer(200, {{"Content-Encoding", "gzip"}}, a + b), "first,second", false},
      {"empty body", answer(200, {{"Content-Encoding", "gzip"}}, ""), "", false},
      {"not gzip", answer(200, {{"Content-Encoding", "gzip"}}, "plain text"), "", true},
      {"cut short", answer(200, {{"Content-Encoding", "gzip"}}, a.substr(0, a.size() - 4)), "", true},
  };
  for (const auto& c : cases) {
    std::string raw = c.raw;
    MockUpstream up([raw](MockExchange& x) { x.write(raw); });
    auto out = fetch(makeRequest("GET", up.url()));
    ASSERT_FALSE(out.error) << c.name;
    EXPECT_EQ(static_cast<bool>(out.bodyError), c.fails) << c.name;
    if (!c.fails) {
      EXPECT_EQ(out.body, c.body) << c.name;
    }
  }
}

TEST(Gzip, LargeExpansionComesInBoundedPieces) {
  const std::string text(8 << 20, 'a');  // 8 MiB of one byte: compresses about 1000:1
  const std::string packed = gzip(text);
  MockUpstream up([&](MockExchange& x) { x.write(answer(200, {{"Content-Encoding", "gzip"}}, packed)); });
  boost::asio::io_context ioc;
  std::size_t total = 0, largest = 0;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        HttpClient client;
        auto resp = co_await client.send(makeRequest("GET", up.url()));
        EXPECT_TRUE(resp);
        if (!resp) co_return;
        for (;;) {
          auto piece = co_await resp->body->read();
          EXPECT_TRUE(piece);
          if (!piece || piece->empty()) break;
          total += piece->size();
          largest = std::max(largest, piece->size());
        }
      },
      boost::asio::detached);
  ioc.run();
  EXPECT_EQ(total, text.size());
  EXPECT_LE(largest, 64u * 1024);
}

// A server that redirects by path: "/r/<code>/<rest>" answers <code> with the Location
// "/done/<rest>".
MockHandler redirector(std::string body = "moved") {
  return [body](MockExchange& x) {
    const std::string& t = x.request.target;
    if (t.rfind("/r/", 0) == 0) {
      int code = std::stoi(t.substr(3, 3));
      // (no body after the head of an answer to HEAD: bytes there would be stray ones)
      x.write(answer(code, {{"Location", "/done/" + t.substr(7)}}, x.request.method == "HEAD" ? "" : body));
    } else {
      x.write(answer(200, {{"X-Final", t}}, "final:" + x.request.method + ":" + x.request.body));
    }
  };
}

TEST(Redirects, MethodAndBodyPerCode) {
  struct Case {
    int code;
    const char* method;
    const char* finalMethod;
    bool keepsBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false},   {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {303, "HEAD", "HEAD", false},  {302, "GET", "GET", false},  {307, "POST", "POST", true},
      {308, "PATCH", "PATCH", true},
  };
  for (const auto& c : cases) {
    MockUpstream up(redirector());
    std::optional<std::string> body;
    if (std::string(c.method) != "HEAD" && std::string(c.method) != "GET") body = "{\"k\":1}";
    auto out = fetch(makeRequest(c.method, up.url("/r/" + std::to_string(c.code) + "/next?q=1"),
                                 {{"Content-Type", "application/json"}}, body));
    ASSERT_FALSE(out.error) << c.code << " " << out.error.message();
    EXPECT_EQ(out.status, 200);
    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.code;
    EXPECT_EQ(reqs[1].target, "/done/next?q=1");
    EXPECT_EQ(reqs[1].method, c.finalMethod) << c.code << " " << c.method;
    EXPECT_EQ(reqs[1].body, c.keepsBody ? *body : "") << c.code;
    EXPECT_EQ(reqs[1].field("Content-Length").has_value(), c.keepsBody) << c.code;
    EXPECT_EQ(reqs[1].field("Content-Type"), "application/json") << "the first request's fields";
    // One connection serves the whole chain: the redirect's body was read away.
    EXPECT_EQ(up.connections(), 1) << c.code;
  }
}

TEST(Redirects, ResolvesLocationForms) {
  struct Case {
    const char* location;
    const char* target;
  };
  const Case cases[] = {
      {"/abs/path", "/abs/path"},      {"sibling", "/dir/sibling"}, {"../up?x=1", "/up?x=1"},
      {"?only=q", "/dir/page?only=q"}, {"/a%20b#frag", "/a%20b"},   {"/with space", "/with%20space"},
      {"./x/../y", "/dir/y"},
  };
  for (const auto& c : cases) {
    std::string location = c.location;
    MockUpstream up([location](MockExchange& x) {
      if (x.request.target == "/dir/page?old") {
        x.write(answer(302, {{"Location", location}}, ""));
      } else {
        x.write(answer(200, {}, "ok"));
      }
    });
    auto out = fetch(makeRequest("GET", up.url("/dir/page?old")));
    ASSERT_FALSE(out.error) << c.location;
    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.location;
    EXPECT_EQ(reqs[1].target, c.target) << c.location;
  }
}

TEST(Redirects, TenRequestsAtMost) {
  int served = 0;
  MockUpstream loop([&](MockExchange& x) {
    ++served;
    x.write(answer(302, {{"Location", x.request.target}}, ""));
  });
  auto out = fetch(makeRequest("GET", loop.url("/loop")));
  EXPECT_EQ(out.error, make_error_code(ClientError::tooManyRedirects));
  EXPECT_EQ(loop.requests().size(), 10u);

  // Nine redirects and a final answer: fine.
  MockUpstream nine([](MockExchange& x) {
    int n = std::stoi(x.request.target.substr(1));
    if (n < 9) {
      x.write(answer(307, {{"Location", "/" + std::to_string(n + 1)}}, ""));
    } else {
      x.write(answer(200, {}, "done"));
    }
  });
  auto ok = fetch(makeRequest("POST", nine.url("/0"), {}, std::string("{}")));
  ASSERT_FALSE(ok.error) << ok.error.message();
  EXPECT_EQ(ok.body, "done");
  EXPECT_EQ(nine.requests().size(), 10u);
}

TEST(Redirects, BadLocationsFail) {
  for (const char* location : {"http://[::1", "http://a:b/", "/%zz", ":nope", "ftp://x/", "http:/no-host"}) {
    std::string loc = location;
    MockUpstream up([loc](MockExchange& x) { x.write(answer(301, {{"Location", loc}}, "")); });
    auto out = fetch(makeRequest("GET", up.url()));
    EXPECT_TRUE(out.error) << location;
    EXPECT_EQ(up.requests().size(), 1u) << location;
  }
}

TEST(Redirects, CredentialsStayWithTheEndpointHost) {
  // Three servers on loopback, told apart by port; names need a resolver that maps them
  // to 127.0.0.1, which "localhost" and "127.0.0.1" give us: the endpoint is
  // "localhost", the foreign host is "127.0.0.1".
  MockUpstream foreign([](MockExchange& x) {
    if (x.request.target == "/hop") {
      x.write(answer(302, {{"Location", "/end"}}, ""));  // stays on the foreign host
    } else {
      x.write(answer(200, {}, "foreign"));
    }
  });
  MockUpstream endpoint([&](MockExchange& x) {
    if (x.request.target == "/start") {
      x.write(
          answer(302, {{"Location", "http://localhost:" + std::to_string(endpoint.port()) + "/same"}}, ""));
    } else {
      x.write(answer(307, {{"Location", foreign.url("/hop")}}, ""));
    }
  });
  const Fields sensitive = {
      {"Authorization", "Bearer key"},   {"Cookie", "a=b"},  {"Cookie2", "c"}, {"Www-Authenticate", "x"},
      {"X-Rollbar-Access-Token", "key"}, {"X-Other", "kept"}};
  auto out = fetch(makeRequest("POST", endpoint.urlFor("localhost", "/start"), sensitive, std::string("{}")));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "foreign");
  auto own = endpoint.requests();
  auto other = foreign.requests();
  ASSERT_EQ(own.size(), 2u);
  ASSERT_EQ(other.size(), 2u);
  for (const auto& r : own) {
    EXPECT_EQ(r.field("Authorization"), "Bearer key") << r.target;
    EXPECT_EQ(r.field("X-Rollbar-Access-Token"), "key") << r.target;
    EXPECT_EQ(r.field("Cookie"), "a=b") << r.target;
  }
  for (const auto& r : other) {  // the foreign hop, and the one after it on the same host
    for (const char* name :
         {"Authorization", "Cookie", "Cookie2", "Www-Authenticate", "X-Rollbar-Access-Token"}) {
      EXPECT_FALSE(r.field(name)) << r.target << " " << name;
    }
    EXPECT_EQ(r.field("X-Other"), "kept");
  }
}

TEST(Redirects, Referer) {
  MockUpstream up(redirector());
  // Without the client's own Referer: the previous URL, less user information.
  auto first =
      fetch(makeRequest("GET", "http://user:pw@127.0.0.1:" + std::to_string(up.port()) + "/r/302/next?z#f"));
  ASSERT_FALSE(first.error) << first.error.message();
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].field("Referer"));
  EXPECT_EQ(reqs[1].field("Referer"), "http://127.0.0.1:" + std::to_string(up.port()) + "/r/302/next?z");
  // The client's own Referer wins on every hop.
  auto second = fetch(makeRequest("GET", up.url("/r/302/next"), {{"Referer", "https://app.example/"}}));
  ASSERT_FALSE(second.error);
  reqs = up.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].values("Referer"), std::vector<std::string>{"https://app.example/"});
}

TEST(Interim, FiveArePassedOverASixthFails) {
  auto serve = [](int count) {
    return [count](MockExchange& x) {
      for (int i = 0; i < count; ++i) x.write("HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n");
      x.write(answer(201, {{"X-Final", "yes"}}, "made"));
    };
  };
  MockUpstream five(serve(5));
  auto ok = fetch(makeRequest("POST", five.url(), {}, std::string("{}")));
  ASSERT_FALSE(ok.error) << ok.error.message();
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, "made");
  EXPECT_FALSE(ok.header.has("Link"));
  EXPECT_EQ(ok.header.first("X-Final"), "yes");

  MockUpstream six(serve(6));
  auto bad = fetch(makeRequest("POST", six.url(), {}, std::string("{}")));
  EXPECT_EQ(bad.error, make_error_code(ClientError::tooManyInterim));
}

TEST(Expect, ContinueIsAwaitedThenTheBodyFollows) {
  // The server answers 100 at once: the body follows it.
  MockUpstream prompt([](MockExchange& x) { x.write(answer(200, {}, "ok")); });
  auto out = fetch(makeRequest("POST", prompt.url(), {{"Expect", "100-continue"}}, std::string("{\"a\":1}")));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.status, 200);
  auto r = prompt.requests().at(0);
  EXPECT_EQ(r.field("Expect"), "100-continue");
  EXPECT_EQ(r.body, "{\"a\":1}");

  // A server that never sends 100: the body still comes, after the wait of about 1 s.
  MockOptions silent;
  silent.expectReply = "";
  MockUpstream quiet([](MockExchange& x) { x.write(answer(200, {}, "ok")); }, silent);
  out = fetch(makeRequest("POST", quiet.url(), {{"Expect", "100-continue"}}, std::string("{}")));
  ASSERT_FALSE(out.error);
  r = quiet.requests().at(0);
  EXPECT_EQ(r.body, "{}");
  EXPECT_GE(r.bodyAt - r.headAt, 900ms);
}

TEST(Expect, A417IsTheFinalAnswerAndIsNotSentAgain) {
  MockOptions refuse;
  refuse.expectReply = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope";
  MockUpstream up([](MockExchange& x) { x.write(answer(200, {}, "unexpected")); }, refuse);
  auto out = fetch(makeRequest("POST", up.url(), {{"Expect", "100-continue"}}, std::string("{}")));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 417);
  EXPECT_FALSE(out.bodyError);
  // Whatever body arrives, a Content-Length passed on must match it.
  if (out.header.has("Content-Length")) {
    EXPECT_EQ(out.header.first("Content-Length"), std::to_string(out.body.size()));
  }
  EXPECT_EQ(up.requests().size(), 1u);
}

TEST(Deadlines, TimeoutCoversEveryHopUpToTheFinalHeader) {
  // Each hop takes 300 ms; four hops pass a 1 s limit.
  MockUpstream slow([](MockExchange& x) {
    std::this_thread::sleep_for(300ms);
    int n = std::stoi(x.request.target.substr(1));
    x.write(answer(302, {{"Location", "/" + std::to_string(n + 1)}}, ""));
  });
  ClientOptions options;
  options.timeout = 1s;
  options.readBody = false;
  auto out = fetch(makeRequest("GET", slow.url("/0")), options);
  EXPECT_EQ(out.error, make_error_code(ClientError::timeout));
  EXPECT_LE(slow.requests().size(), 4u);
}

TEST(Deadlines, HeaderTimeoutEndsAWaitThatNeverEnds) {
  MockUpstream mute([](MockExchange& x) { x.waitForPeerClose(20s); });
  ClientOptions options;
  options.headerTimeout = 300ms;
  auto out = fetch(makeRequest("POST", mute.url(), {}, std::string("{}")), options);
  EXPECT_EQ(out.error, make_error_code(ClientError::headerTimeout));
}

TEST(Deadlines, ConcurrentExchangesEachEndAtTheirOwnDeadline) {
  // Exchanges in flight together, the later one with the sooner deadline: each ends at its
  // own, in that order, and one whose answer comes in time is not touched.
  MockUpstream up([](MockExchange& x) {
    if (x.request.target == "/answered") {
      std::this_thread::sleep_for(100ms);
      x.write(answer(200, {}, "in time"));
      return;
    }
    x.waitForPeerClose(20s);
  });
  struct Case {
    const char* target;
    std::chrono::milliseconds headerTimeout;
  };
  const Case cases[] = {{"/long", 1500ms}, {"/short", 300ms}, {"/answered", 1200ms}};
  asio::io_context ioc;
  std::vector<std::string> order;
  std::vector<Outcome> outcomes(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ClientOptions options;
    options.headerTimeout = cases[i].headerTimeout;
    asio::co_spawn(ioc, fetchAsync(makeRequest("GET", up.url(cases[i].target)), options),
                   [&, i](std::exception_ptr, Outcome o) {
                     order.push_back(cases[i].target);
                     outcomes[i] = std::move(o);
                   });
  }
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"/answered", "/short", "/long"}));
  EXPECT_EQ(outcomes[0].error, make_error_code(ClientError::headerTimeout));
  EXPECT_EQ(outcomes[1].error, make_error_code(ClientError::headerTimeout));
  EXPECT_FALSE(outcomes[2].error) << outcomes[2].error.message();
  EXPECT_EQ(outcomes[2].body, "in time");
}

TEST(Deadlines, NeitherLimitCutsAStreamedBody) {
  MockUpstream slowBody([](MockExchange& x) {
    x.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(150ms);
      x.write(chunked({"piece"}).substr(0, 10));  // "5\r\npiece\r\n"
    }
    x.write("0\r\n\r\n");
  });
  ClientOptions options;
  options.timeout = 300ms;
  options.headerTimeout = 300ms;
  auto out = fetch(makeRequest("GET", slowBody.url()), options);
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_FALSE(out.bodyError) << out.bodyError.message();
  EXPECT_EQ(out.body, "piecepiecepiecepiece");
}

TEST(ReadBody, FalseStopsAtTheHeader) {
  MockUpstream up([](MockExchange& x) {
    x.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nstart");
    x.waitForPeerClose(10s);  // the rest never comes
  });
  ClientOptions options;
  options.timeout = 5s;
  options.readBody = false;
  auto start = std::chrono::steady_clock::now();
  auto out = fetch(makeRequest("GET", up.url()), options);
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace orvane::test
