// The relay's own answers: one fixed status and Italian message for each failure before
// the endpoint has answered, in the error-response form, and the log line only where an
// exchange was attempted.
#include <gtest/gtest.h>

#include <thread>

#include "http/status_text.h"
#include "relay_harness.h"

namespace orvane::test {
namespace {

// The error-response form as the client sees it: status, the two fields the relay sets,
// the server's Date and Content-Length, the message and a line feed.
void expectErrorAnswer(const Response& a, int status, const std::string& message, bool head = false) {
  EXPECT_EQ(a.statusLine, "HTTP/1.1 " + std::to_string(status) + " " + statusLineReason(status));
  EXPECT_EQ(a.field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.field("Content-Length"), std::to_string(message.size() + 1));
  EXPECT_TRUE(a.field("Date"));
  for (const auto& [name, value] : a.fields) {
    EXPECT_TRUE(name == "Content-Type" || name == "X-Content-Type-Options" || name == "Content-Length" ||
                name == "Date" || name == "Connection")
        << "unexpected field " << name << ": " << value;
  }
  EXPECT_EQ(a.body, head ? "" : message + "\n");
}

constexpr const char* kDecoding = "Errore nella deserializzazione del JSON";
constexpr const char* kReading = "Errore nella lettura del body";
constexpr const char* kBuilding = "Errore nella creazione della richiesta";
constexpr const char* kExchange = "Errore nella comunicazione con Rollbar";
constexpr const char* kTooLarge = "Errore: body della richiesta troppo grande";

TEST(RelayErrors, ItemsThatAreNotObjectsNeverGoUpstream) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  struct Case {
    const char* name;
    std::string request;
    bool head;
  };
  const Case cases[] = {
      {"GET without body", request("GET", "/", std::nullopt), false},
      {"HEAD without body", request("HEAD", "/", std::nullopt), true},
      {"an array", request("POST", "/", "[{\"a\":1}]"), false},
      {"null", request("POST", "/", "null"), false},
      {"not JSON at all", request("POST", "/", "hello"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = test::exchange(relay.port, c.request, c.head);
    ASSERT_TRUE(a);
    expectErrorAnswer(*a, 400, kDecoding, c.head);
  }
  EXPECT_TRUE(up.requests().empty());
  EXPECT_TRUE(relay.receivedLines().empty());
}

TEST(RelayErrors, BrokenIncomingBodyGives500) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  // A chunk size that is not hexadecimal: the body's framing is malformed.
  auto a = test::exchange(relay.port, request("POST", "/", std::nullopt, {{"Transfer-Encoding", "chunked"}}) +
                                          "5\r\n{\"a\":\r\nzz\r\n1}\r\n0\r\n\r\n");
  ASSERT_TRUE(a);
  expectErrorAnswer(*a, 500, kReading);
  EXPECT_TRUE(up.requests().empty());
  EXPECT_TRUE(relay.receivedLines().empty());
}

TEST(RelayErrors, EndpointTextThatIsNoUrlGives500BeforeAnyLogLine) {
  Relay relay("http://127.0.0.1:1/api/1/\x01item/");
  for (int i = 0; i < 2; ++i) {  // every relayed request, not only the first
    auto a = test::exchange(relay.port, request("POST", "/", kItem));
    ASSERT_TRUE(a);
    expectErrorAnswer(*a, 500, kBuilding);
  }
  EXPECT_TRUE(relay.receivedLines().empty());
}

TEST(RelayErrors, ExchangeWithoutAFinalAnswerGives502AfterTheLogLine) {
  MockOptions tls;
  tls.tls = true;
  MockUpstream untrusted(okAnswer(), tls);
  MockUpstream hangsUp([](MockExchange& x) { x.closeAfter(); });  // closes without an answer
  MockUpstream garbage([](MockExchange& x) {
    x.write("HTTP/1.1 abc nonsense\r\n\r\n");
    x.closeAfter();
  });
  struct Case {
    const char* name;
    std::string endpoint;
  };
  RefusingPort refusing;
  const Case cases[] = {
      {"connection refused", refusing.url("/api/1/item/")},
      {"certificate from an unknown authority", untrusted.url("/api/1/item/")},
      {"endpoint closes without answering", hangsUp.url("/api/1/item/")},
      {"malformed status line", garbage.url("/api/1/item/")},
      {"scheme neither http nor https", "ftp://127.0.0.1/api/1/item/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The system's trust store, which knows nothing of the test authority.
    Relay relay(c.endpoint, {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
    auto a = test::exchange(relay.port, request("POST", "/", kItem, {}, "client.test"));
    ASSERT_TRUE(a);
    expectErrorAnswer(*a, 502, kExchange);
    auto lines = relay.receivedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" received from client.test"));
    // Nothing after that line: the cause is not logged.
    std::this_thread::sleep_for(100ms);
    relay.process.drain();
    EXPECT_TRUE(relay.process.err().ends_with(" received from client.test\n")) << relay.process.err();
  }
}

TEST(RelayErrors, BodyAboveSixteenMebibytesGives413WithoutWaitingForTheRest) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  Connection conn(relay.port);
  // Announce 64 MiB but send only a little more than the bound: the answer must come
  // without the rest.
  const std::size_t announced = 64u << 20;
  const std::size_t sent = (16u << 20) + (64u << 10);
  std::string head =
      "POST / HTTP/1.1\r\nHost: relay.test\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
  std::string body = "{\"a\":\"" + std::string(sent - 6, 'x');
  ASSERT_TRUE(conn.send(head + body));
  auto a = conn.read(false, 20s);
  ASSERT_TRUE(a);
  expectErrorAnswer(*a, 413, kTooLarge);
  EXPECT_TRUE(up.requests().empty());
  EXPECT_TRUE(relay.receivedLines().empty());
}

TEST(RelayErrors, BodyJustBelowTheBoundIsRelayed) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  std::string item = "{\"a\":\"" + std::string((16u << 20) - 8, 'x') + "\"}";
  ASSERT_EQ(item.size(), 16u << 20);
  auto a = test::exchange(relay.port, request("POST", "/", item), false, 30s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(up.waitForRequests(1));
  EXPECT_EQ(up.requests().front().body.size(),
            item.size() + std::string(R"("access_token":"test-key",)").size());
}

}  // namespace
}  // namespace orvane::test
