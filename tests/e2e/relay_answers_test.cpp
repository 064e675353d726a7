// What the client receives when the endpoint has answered: its status whatever it is,
// its fields and its body, framed by the relay's server, and the gzip rules.
#include <gtest/gtest.h>

#include <functional>

#include "relay_harness.h"

namespace orvane::test {
namespace {

struct AnswerCase {
  const char* name;
  std::string endpointAnswer;  // raw bytes the endpoint writes
  Fields clientFields;         // added to the client's request
  // Runs on the parsed answer. The lambdas capture the test's local strings by reference, so they
  // are valid only inside that test.
  std::function<void(const Response&)> check;
};

// Every case gets its own endpoint and relay, so no connection or state carries over. The endpoint
// writes the case's bytes as they stand, and the check looks at what the client was given.
TEST(RelayAnswers, EndpointAnswerReachesTheClient) {
  // The two sizes lie on either side of the point where the relay's server stops measuring a body
  // of unknown length: 100 bytes get a Content-Length, 600 go out chunked.
  const std::string big(600, 'b');
  const std::string small(100, 's');
  const std::string json = R"({"err":1,"message":"invalid access token"})";
  const AnswerCase cases[] = {
      {"status, fields and body of a refusal",
       answer(401,
              {{"Content-Type", "application/json"},
               {"X-Rate-Limit-Remaining", "42"},
               {"X-Multi", "a"},
               {"X-Multi", "b"},
               {"Date", "Tue, 14 May 2024 08:00:00 GMT"}},
              json),
       {},
       [&](const Response& a) {
         EXPECT_EQ(a.statusLine, "HTTP/1.1 401 Unauthorized");
         EXPECT_EQ(a.field("Content-Type"), "application/json");
         EXPECT_EQ(a.field("X-Rate-Limit-Remaining"), "42");
         // A repeated field stays two fields; it is neither merged nor cut to the last value.
         EXPECT_EQ(a.count("X-Multi"), 2);
         EXPECT_EQ(a.field("Date"), "Tue, 14 May 2024 08:00:00 GMT");  // the endpoint's, not ours
         // The server adds a Date only when the answer has none, so the endpoint's must not be
         // joined by a second.
         EXPECT_EQ(a.count("Date"), 1);
         EXPECT_EQ(a.field("Content-Length"), std::to_string(json.size()));
         EXPECT_EQ(a.body, json);
       }},
      {"a code without a phrase",
       answer(299, {{"Content-Type", "text/plain"}}, "odd"),
       {},
       [&](const Response& a) {
         // 299 has no registered phrase, so the status line carries a text built from the number.
         EXPECT_EQ(a.statusLine, "HTTP/1.1 299 status code 299");
         EXPECT_EQ(a.body, "odd");
       }},
      {"a final 3xx without Location is relayed",
       answer(300, {{"Content-Type", "text/plain"}}, "choose"),
       {},
       [&](const Response& a) {
         // Without Location there is nowhere to follow the redirect to, so the 300 itself is the
         // answer.
         EXPECT_EQ(a.status, 300);
         EXPECT_EQ(a.body, "choose");
       }},
      {"no Date and no Content-Type: the server's own, the type sniffed from the body",
       answer(200, {}, "<html><p>x</p>"),
       {},
       [&](const Response& a) {
         EXPECT_EQ(a.field("Content-Type"), "text/html; charset=utf-8");
         // Stops this check when the field is missing, because the next line dereferences the
         // optional.
         ASSERT_TRUE(a.field("Date"));
         EXPECT_TRUE(a.field("Date")->ends_with(" GMT"));
         EXPECT_EQ(a.body, "<html><p>x</p>");
       }},
      {"a short chunked body gets its exact length",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunked({small.substr(0, 40), small.substr(40)}),
       {},
       [&](const Response& a) {
         // The endpoint's chunks of 40 and 60 bytes are joined, and the client sees a plain body
         // of 100.
         EXPECT_FALSE(a.chunked);
         EXPECT_EQ(a.field("Content-Length"), "100");
         EXPECT_EQ(a.body, small);
       }},
      {"a long chunked body stays chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunked({big.substr(0, 300), big.substr(300)}),
       {},
       [&](const Response& a) {
         EXPECT_TRUE(a.chunked);
         // A chunked message must not carry a Content-Length as well.
         EXPECT_FALSE(a.field("Content-Length"));
         EXPECT_EQ(a.body, big);
       }},
      {"the endpoint's Content-Length holds for a long body",
       answer(200, {{"Content-Type", "text/plain"}}, big),
       {},
       [&](const Response& a) {
         // The same 600 bytes as in the case above, but here the endpoint stated the length, so
         // there is no need for chunks.
         EXPECT_FALSE(a.chunked);
         EXPECT_EQ(a.field("Content-Length"), "600");
         EXPECT_EQ(a.body, big);
       }},
      {"204 has no body and no framing fields",
       "HTTP/1.1 204 No Content\r\nX-Id: 7\r\n\r\n",
       {},
       [&](const Response& a) {
         EXPECT_EQ(a.status, 204);
         EXPECT_EQ(a.field("X-Id"), "7");
         // HTTP allows neither framing field on a 204, so the server must not add a Content-Length
         // of 0.
         EXPECT_FALSE(a.field("Content-Length"));
         EXPECT_FALSE(a.field("Transfer-Encoding"));
         EXPECT_EQ(a.body, "");
       }},
      {"304 has no body, no framing fields and no Content-Type",
       "HTTP/1.1 304 Not Modified\r\nContent-Type: application/json\r\nETag: \"v1\"\r\n\r\n",
       {},
       [&](const Response& a) {
         EXPECT_EQ(a.status, 304);
         EXPECT_EQ(a.field("ETag"), "\"v1\"");
         EXPECT_FALSE(a.field("Content-Length"));
         EXPECT_FALSE(a.field("Transfer-Encoding"));
         // The endpoint did send a Content-Type here; it is dropped while ETag passes.
         EXPECT_FALSE(a.field("Content-Type"));
       }},
      {"gzip the client did not ask for arrives decoded",
       answer(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, gzip(json)),
       {},
       [&](const Response& a) {
         // The field has to go along with the compression, or the client would try to decode plain
         // JSON.
         EXPECT_FALSE(a.field("Content-Encoding"));
         EXPECT_EQ(a.field("Content-Length"),
                   std::to_string(json.size()));  // the server's, of the decoded body
         EXPECT_EQ(a.body, json);
       }},
      {"gzip the client asked for passes untouched",
       answer(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, gzip(json)),
       {{"Accept-Encoding", "gzip"}},
       [&](const Response& a) {
         EXPECT_EQ(a.field("Content-Encoding"), "gzip");
         // gzip is called afresh for each comparison, which relies on equal input giving equal
         // bytes.
         EXPECT_EQ(a.field("Content-Length"), std::to_string(gzip(json).size()));
         EXPECT_EQ(a.body, gzip(json));
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the case and the endpoint lives for one round of the loop, so the
    // reference stays valid.
    MockUpstream up([&](MockExchange& x) { x.write(c.endpointAnswer); });
    Relay relay(up.url("/api/1/item/"));
    auto resp = test::exchange(relay.port, request("POST", "/", kItem, c.clientFields));
    ASSERT_TRUE(resp);
    // An ASSERT inside a check leaves only the lambda; the loop goes on with the next case.
    c.check(*resp);
  }
}

// The client chooses the status through the item, so one endpoint and one relay serve the whole
// list.
TEST(RelayAnswers, ErrorStatusesOfTheEndpointAreNeverReplaced) {
  MockUpstream up([](MockExchange& x) {
    // The status to answer comes in the item's path-independent body: {"want":NNN}.
    const std::string& body = x.request.body;
    // The searched text "want": is 7 characters long, so adding 7 lands on the first digit and 3
    // digits are read: {"want":404} gives 404. Searching for it, rather than using a fixed offset,
    // still works after the relay has put the access token into the body.
    int status = std::stoi(body.substr(body.find("\"want\":") + 7, 3));
    // The status is repeated in a field and in the body. The relay gives 400, 413, 500 and 502 of
    // its own too, so the code alone would not show whose answer arrived.
    x.write(answer(status, {{"Content-Type", "application/json"}, {"X-Status", std::to_string(status)}},
                   R"({"err":1,"status":)" + std::to_string(status) + "}"));
  });
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);  // one keep-alive connection for all of them
  for (int status : {400, 401, 403, 404, 413, 422, 429, 500, 502, 503}) {
    SCOPED_TRACE(status);
    // Each answer is read in full before the next request goes out, so an error status that closed
    // the connection or left bytes behind would break the following round.
    ASSERT_TRUE(conn.send(request("POST", "/", R"({"want":)" + std::to_string(status) + "}")));
    auto a = conn.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->field("X-Status"), std::to_string(status));
    EXPECT_EQ(a->body, R"({"err":1,"status":)" + std::to_string(status) + "}");
  }
}

// HTTP/1.0 knows no chunked coding, so a long body without a stated length can only end with the
// connection.
TEST(RelayAnswers, ClientOfHttp10GetsALongBodyUntilClose) {
  const std::string big(600, 'b');
  MockUpstream up([&](MockExchange& x) {
    x.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunked({big}));
  });
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);
  ASSERT_TRUE(conn.send(request("POST", "/", kItem, {}, "relay.test", "HTTP/1.0")));
  // Reads raw bytes up to the close, so that framing left in the body would show instead of being
  // decoded.
  std::string raw = conn.readToClose();
  // The answer's minor version is left open; only the status and the framing matter here.
  EXPECT_TRUE(raw.starts_with("HTTP/1.")) << raw.substr(0, 40);
  EXPECT_NE(raw.find(" 200 OK\r\n"), std::string::npos) << raw.substr(0, 40);
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Searching the whole text is enough, as a body made of the letter b cannot contain the name.
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  // Skips the 4 bytes of the blank line. Equality with the 600 bytes shows that no chunk sizes
  // slipped in between.
  EXPECT_EQ(raw.substr(split + 4), big);
}

}  // namespace
}  // namespace orvane::test
