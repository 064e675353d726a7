// Cross-origin requests from browser pages, over plain HTTP: preflights answered by the
// relay, the fields that let a page read an answer, refusals, cookies kept back, start-up
// with a malformed origin list, and the default (no variable) unchanged.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "relay_harness.h"

namespace orvane::test {
namespace {

constexpr const char* kPage = "http://127.0.0.1:3000";
// Compared as one string, so the order and the blanks after the commas count as well as the names.
constexpr const char* kExposed =
    "Rollbar-Replay-Enabled, Rollbar-Replay-RateLimit-Remaining, Rollbar-Replay-RateLimit-Reset, "
    "X-Rate-Limit-Limit, X-Rate-Limit-Remaining, X-Rate-Limit-Reset, X-Rate-Limit-Remaining-Seconds";

// Builds the environment for a relay. No value means the variable is unset, which is a different
// case from one set to blanks.
std::map<std::string, std::optional<std::string>> origins(std::optional<std::string> value) {
  return {{"ORVANE_CORS_ORIGINS", std::move(value)}};
}

// What the browser sends before a JSON POST from the SDK.
std::string preflight(const std::string& origin, const std::string& target = "/api/1/item/") {
  // The requested field names are joined without blanks here, while the relay's answer lists them
  // with ", " between them.
  return request("OPTIONS", target, std::nullopt,
                 {{"Origin", origin},
                  {"Access-Control-Request-Method", "POST"},
                  {"Access-Control-Request-Headers", "content-type,x-rollbar-access-token,signal"}});
}

// An endpoint that sends cross-origin fields of its own, as the service does.
MockHandler answerWithItsOwnCorsFields() {
  // Its Allow-Origin and Allow-Credentials collide with what the relay sets, and its Vary has to
  // be kept, so a test can tell replaced, dropped and merged fields apart.
  return [](MockExchange& x) {
    x.write(answer(200,
                   {{"Content-Type", "application/json"},
                    {"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Allow-Credentials", "true"},
                    {"Rollbar-Replay-Enabled", "false"},
                    {"Vary", "Accept-Encoding"}},
                   R"({"err":0})"));
  };
}

// The page's origin stands second in the list, after a comma and a blank, so this also shows that
// every entry is looked at and blanks around it are ignored.
TEST(RelayCors, PreflightFromAllowedOriginIsAnsweredHereOnAnyPath) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"), origins(std::string("https://app.example, ") + kPage));
  // The target plays no part: a preflight is answered the same way on the item path, the root and
  // /healthz.
  for (const char* target : {"/api/1/item/", "/", "/healthz"}) {
    SCOPED_TRACE(target);
    auto a = test::exchange(relay.port, preflight(kPage, target));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
    // Names the one origin that asked, not the configured list, since the field can hold only a
    // single origin.
    EXPECT_EQ(a->field("Access-Control-Allow-Origin"), kPage);
    EXPECT_EQ(a->field("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(a->field("Access-Control-Allow-Headers"), "content-type, x-rollbar-access-token, signal");
    EXPECT_EQ(a->field("Access-Control-Max-Age"), "7200");
    // The answer depends on who asks, so a cache must not hand it to a page of another origin.
    EXPECT_EQ(a->field("Vary"), "Origin");
    EXPECT_FALSE(a->field("Content-Length"));
    EXPECT_EQ(a->body, "");
  }
  // Neither a request at the endpoint nor a log line: the preflight ends before anything is
  // relayed.
  EXPECT_TRUE(up.requests().empty());
  EXPECT_TRUE(relay.receivedLines().empty());
}

// Refusals cover a foreign origin, with and without a preflight, and an allowed origin whose
// preflight is malformed: "bad name" contains a blank, which a field name cannot, and that one
// entry refuses the whole request.
TEST(RelayCors, DisallowedOriginIsRefusedWithoutAllowingFields) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"), origins("https://app.example"));
  const std::string evil = "https://evil.example";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"preflight", preflight(evil)},
      // A text/plain POST needs no preflight: a page could still send it blind.
      {"simple POST",
       request("POST", "/api/1/item/", kItem, {{"Origin", evil}, {"Content-Type", "text/plain"}})},
      {"malformed preflight from the allowed origin",
       request("OPTIONS", "/", std::nullopt,
               {{"Origin", "https://app.example"},
                {"Access-Control-Request-Method", "POST"},
                {"Access-Control-Request-Headers", "content-type, bad name"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = test::exchange(relay.port, c.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(a->body, "Errore: richiesta CORS non consentita\n");
    EXPECT_EQ(a->field("Content-Type"), "text/plain; charset=utf-8");
    // Vary is needed on a refusal too, or a cache could give this 403 to an allowed page.
    EXPECT_EQ(a->field("Vary"), "Origin");
    // Tests the prefix instead of single names, so that no field of the family can slip through.
    for (const auto& [name, value] : a->fields) EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
  }
  // The refused POST carried a valid item, so an empty list shows that the origin is checked
  // before relaying.
  EXPECT_TRUE(up.requests().empty());
  EXPECT_TRUE(relay.receivedLines().empty());
}

// Follows one allowed POST both ways: first the answer the page gets, then the request as the
// endpoint saw it.
TEST(RelayCors, AllowedRequestKeepsCookiesBackAndItsAnswerIsReadable) {
  MockUpstream up(answerWithItsOwnCorsFields());
  Relay relay(up.url("/api/1/item/"), origins(kPage));
  auto a = test::exchange(relay.port, request("POST", "/api/1/item/", kItem,
                                              {{"Origin", kPage},
                                               {"Content-Type", "application/json"},
                                               {"Cookie", "session=secret"},
                                               {"Cookie2", "$Version=1"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, R"({"err":0})");
  // Ours replace the endpoint's: one Allow-Origin naming the page, no credentials.
  EXPECT_EQ(a->count("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(a->field("Access-Control-Allow-Origin"), kPage);
  // The endpoint sent true; passing it on would tell the browser that answers to requests with
  // credentials may be read.
  EXPECT_FALSE(a->field("Access-Control-Allow-Credentials"));
  EXPECT_EQ(a->field("Access-Control-Expose-Headers"), kExposed);
  EXPECT_EQ(a->field("Rollbar-Replay-Enabled"), "false");
  // Joins the values in the order received, so one comparison covers both the number of Vary
  // fields and their order: the relay's Origin first, then the endpoint's own value.
  std::string vary;
  for (const auto& [name, value] : a->fields) {
    if (name == "Vary") vary += value + ";";
  }
  EXPECT_EQ(vary, "Origin;Accept-Encoding;");

  auto requests = up.requests();
  // Has to hold before the first element is taken below.
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& got = requests[0];
  EXPECT_EQ(got.body, kRelayedItem);
  EXPECT_EQ(got.field("Authorization"), "Bearer test-key");
  // Only the cookie fields are kept back; Origin still reaches the endpoint.
  EXPECT_EQ(got.field("Origin"), kPage);
  EXPECT_FALSE(got.field("Cookie"));
  EXPECT_FALSE(got.field("Cookie2"));
  EXPECT_EQ(relay.receivedLines().size(), 1u);
}

// A page can read an error only if it carries Allow-Origin, so the relay's own answers need it
// too. One case fails before the exchange (400), the other during it (502).
TEST(RelayCors, RelayOwnErrorAnswersToAPageCarryAllowOrigin) {
  // The endpoint address is one where no server is expected to listen, which brings about the 502.
  Relay relay("http://127.0.0.1:1/api/1/item/", origins("*"));
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"not JSON", request("POST", "/", "hello", {{"Origin", kPage}}), 400},
      {"endpoint unreachable", request("POST", "/", kItem, {{"Origin", kPage}}), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = test::exchange(relay.port, c.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    // With "*" configured the answer says "*" itself and does not repeat the page's origin.
    EXPECT_EQ(a->field("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a->field("Vary"), "Origin");
  }
}

// Unset and blank must behave alike: no preflight handling, no refusals, no cookies removed and no
// fields added.
TEST(RelayCors, WithoutTheVariableAnswersAreAsBefore) {
  MockUpstream up(answerWithItsOwnCorsFields());
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    SCOPED_TRACE(value ? "set to blanks" : "unset");
    Relay relay(up.url("/api/1/item/"), origins(value));
    // A preflight is an item like any other: no body, so no JSON.
    auto a = test::exchange(relay.port, preflight(kPage));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(a->body, "Errore nella deserializzazione del JSON\n");
    // The exact count proves that neither Vary nor an Access-Control field was added.
    EXPECT_EQ(a->fields.size(), 4u);  // Content-Type, X-Content-Type-Options, Date, Content-Length

    // Any origin, its cookies passed on, the endpoint's fields as they are.
    a = test::exchange(relay.port, request("POST", "/", kItem,
                                           {{"Origin", "https://evil.example"}, {"Cookie", "session=1"}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    // This is the endpoint's own value, passed through unchanged.
    EXPECT_EQ(a->field("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a->field("Access-Control-Allow-Credentials"), "true");
    EXPECT_FALSE(a->field("Access-Control-Expose-Headers"));
    // Just the endpoint's Vary; the relay adds Origin only when a list is set.
    EXPECT_EQ(a->count("Vary"), 1);
    ASSERT_FALSE(up.requests().empty());
    // The endpoint is shared by both rounds, so the last request is the one of this round.
    EXPECT_EQ(up.requests().back().field("Cookie"), "session=1");
  }
}

// One fault for each entry: a slash after the host, "*" mixed with a named origin, and a host
// without a scheme.
TEST(RelayCors, MalformedOriginListStopsStartUp) {
  for (const char* value : {"https://app.example/", "*,https://app.example", "app.example"}) {
    SCOPED_TRACE(value);
    // A key is given and port 0 lets the system pick a free port, so the origin list is the only
    // thing left to stop the start.
    RunResult r = run({ORVANE_BINARY, "-key", "k", "-listen", "127.0.0.1:0"}, origins(value));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid ORVANE_CORS_ORIGINS: "), std::string::npos) << r.err;
    // The listening line must be missing: the list is checked before the relay takes connections.
    EXPECT_EQ(r.err.find("Proxy server in ascolto"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("using rollbar endpoint: "), std::string::npos);  // the banner came first
  }
}

}  // namespace
}  // namespace orvane::test
