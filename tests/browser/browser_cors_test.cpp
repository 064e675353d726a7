// Browser pages posting items through the relay, in a real headless Chromium: a page served
// from one loopback origin, the relay on another, a mock endpoint that records items. Each
// page writes its outcome into <pre id="result">, which Chromium prints with the rest of
// the document once the page has settled (--dump-dom); the browser's console goes to its
// standard error.
//
// Needs Debian's chromium and the SDK bundles under tests/browser/node_modules, both
// installed by scripts/install-deps.sh. Without them the tests fail: they never skip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "e2e/relay_harness.h"

namespace orvane::test {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// The answer the endpoint gives every item: what the service answers, with the fields the
// SDK's 3.x versions read after posting to an address ending in /api/1/item/.
MockHandler serviceAnswer() {
  return [](MockExchange& x) {
    x.write(answer(200,
                   {{"Content-Type", "application/json"},
                    {"Rollbar-Replay-Enabled", "false"},
                    {"Rollbar-Replay-RateLimit-Remaining", "10"},
                    {"Rollbar-Replay-RateLimit-Reset", "60"}},
                   R"({"err":0,"result":{"id":null,"uuid":"5e1a"}})"));
  };
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pages of one test, served by path from their own origin, http://127.0.0.1:<port>.
// Pages are added once the relay runs, since they name its address; any other path is
// answered 204 and recorded.
class PageServer {
 public:
  PageServer() : server_([this](MockExchange& x) { serve(x); }) {}

  void add(const std::string& path, const std::string& type, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = {type, std::move(body)};
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(const std::string& path) const { return origin() + path; }
  const MockUpstream& server() const { return server_; }

 private:
  void serve(MockExchange& x) {
    std::unique_lock lock(mutex_);
    auto file = files_.find(x.request.target);
    if (file == files_.end()) {
      lock.unlock();
      x.write(answer(204));
      return;
    }
    auto [type, body] = file->second;
    lock.unlock();
    x.write(answer(200, {{"Content-Type", type}, {"Cache-Control", "no-store"}}, body));
  }

  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  MockUpstream server_;  // last: it serves from the members above
};

std::string html(const std::string& script, const std::string& head = "") {
  return "<!doctype html><meta charset=\"utf-8\">" + head + "<pre id=\"result\">pending</pre><script>" +
         "function show(text) { document.getElementById('result').textContent = text; }\n" + script +
         "</script>";
}

struct BrowserRun {
  std::string result;   // the text of <pre id="result"> once the page settled
  std::string console;  // Chromium's log, the page's console messages among it
};

// Loads `url` in a fresh headless Chromium (its own profile, so no cookie or cached
// preflight carries over) and returns what the page showed. Virtual time runs ahead while
// the page waits on timers only; a request in flight holds it.
BrowserRun loadPage(const std::string& url) {
  std::string profile = (std::filesystem::temp_directory_path() / "orvane-chromium-XXXXXX").string();
  if (mkdtemp(profile.data()) == nullptr) throw std::runtime_error("mkdtemp");
  RunResult r = run({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--enable-logging=stderr",
                     "--v=0", "--virtual-time-budget=10000", "--dump-dom", url},
                    {}, 60s);
  std::filesystem::remove_all(profile);
  EXPECT_EQ(r.status, 0) << r.err;
  BrowserRun out;
  out.console = r.err;
  const std::string open = "<pre id=\"result\">";
  std::size_t from = r.out.find(open);
  std::size_t to = from == std::string::npos ? from : r.out.find("</pre>", from);
  if (to != std::string::npos) out.result = r.out.substr(from + open.size(), to - from - open.size());
  return out;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kChromium, X_OK), 0)
        << kChromium << " is missing: scripts/install-deps.sh installs it";
  }
};

// The SDK's browser bundle as npm ships it; the UMD build sets window.rollbar.
std::string sdkBundle(const std::string& version) {
  std::string path = std::string(ORVANE_SOURCE_DIR) + "/tests/browser/node_modules/rollbar-" + version +
                     "/dist/rollbar.umd.min.js";
  std::string text = readFile(path);
  EXPECT_FALSE(text.empty()) << path << " is missing: scripts/install-deps.sh installs it";
  return text;
}

// What the relay sends on for every item from a page: our key in every place that carries
// a token, never the page's placeholder, and none of the page's cookies.
void expectRelayedWithOurToken(const RawRequest& got, const std::string& message) {
  EXPECT_EQ(got.method, "POST");
  EXPECT_NE(got.body.find(R"("access_token":"test-key")"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(message), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("page-placeholder"), std::string::npos) << got.body;
  EXPECT_EQ(got.field("Authorization"), "Bearer test-key");
  for (const std::string& value : got.values("X-Rollbar-Access-Token")) EXPECT_EQ(value, "test-key");
  EXPECT_FALSE(got.field("Cookie"));
}

// What Chromium logs when it keeps an answer or a field from the page.
void expectNothingWithheld(const std::string& console) {
  EXPECT_EQ(console.find("CORS policy"), std::string::npos) << console;
  EXPECT_EQ(console.find("Refused to get unsafe header"), std::string::npos) << console;
}

// A relay that lets the page's origin post, in front of `up`.
Relay relayFor(const PageServer& pages, const MockUpstream& up) {
  return Relay(up.url("/api/1/item/"), {{"ORVANE_CORS_ORIGINS", "https://app.example," + pages.origin()}});
}

std::string relayItemUrl(const Relay& relay) {
  return "http://127.0.0.1:" + std::to_string(relay.port) + "/api/1/item/";
}

class SdkThroughRelay : public BrowserTest, public ::testing::WithParamInterface<const char*> {};

// The SDK posts with a preflight (JSON and its token field); the 3.x versions then read
// the replay fields of the answer, which the page may only see when they are exposed.
TEST_P(SdkThroughRelay, ItemArrivesWithOurTokenAndTheCallbackSeesTheAnswer) {
  MockUpstream up(serviceAnswer());
  PageServer pages;
  Relay relay = relayFor(pages, up);
  pages.add("/rollbar.js", "text/javascript", sdkBundle(GetParam()));
  pages.add(
      "/sdk.html", "text/html",
      html("const rollbar = new window.rollbar({accessToken: 'page-placeholder', endpoint: '" +
               relayItemUrl(relay) + "', captureUncaught: false, captureUnhandledRejections: false});\n" +
               "rollbar.error('sdk item', function (err, resp) {\n"
               "  show(err ? 'error: ' + err : 'answer: ' + JSON.stringify(resp));\n"
               "});\n",
           "<script src=\"/rollbar.js\"></script>"));

  BrowserRun page = loadPage(pages.url("/sdk.html"));
  EXPECT_NE(page.result.find(R"(answer: {"err":0,"result":{"id":null,"uuid":"5e1a"}})"), std::string::npos)
      << page.result << "\n"
      << page.console;
  expectNothingWithheld(page.console);
  ASSERT_EQ(up.requests().size(), 1u);  // the preflight stayed with the relay
  expectRelayedWithOurToken(up.requests()[0], "sdk item");
  EXPECT_EQ(up.requests()[0].field("Origin"), pages.origin());
  EXPECT_EQ(relay.receivedLines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, SdkThroughRelay, ::testing::Values("2", "3"),
                         [](const auto& info) { return std::string("rollbar_js_") + info.param; });

TEST_F(BrowserTest, PageFetchPostsJsonAndReadsTheAnswer) {
  MockUpstream up(serviceAnswer());
  PageServer pages;
  Relay relay = relayFor(pages, up);
  pages.add(
      "/fetch.html", "text/html",
      html(
          "fetch('" + relayItemUrl(relay) +
          "', {method: 'POST', headers: {'Content-Type': 'application/json'},\n"
          "  body: JSON.stringify({data: {body: {message: {body: 'fetch item'}}}})})\n"
          "  .then(async (r) => show(r.status + ' ' + r.headers.get('Rollbar-Replay-RateLimit-Remaining') +\n"
          "                          ' ' + await r.text()))\n"
          "  .catch((e) => show('failed: ' + e));\n"));

  BrowserRun page = loadPage(pages.url("/fetch.html"));
  EXPECT_EQ(page.result, R"(200 10 {"err":0,"result":{"id":null,"uuid":"5e1a"}})") << page.console;
  expectNothingWithheld(page.console);
  ASSERT_EQ(up.requests().size(), 1u);
  expectRelayedWithOurToken(up.requests()[0], "fetch item");
  EXPECT_EQ(up.requests()[0].field("Content-Type"), "application/json");
}

// A beacon needs no preflight and carries the site's cookies. Cookies are kept per host,
// not per port, so the one the page sets goes to the relay too: the page's own origin
// receives a beacon alike, which shows the browser sent it. The page that unloads is a
// frame that its parent removes (a top-level navigation keeps --dump-dom from ever
// printing, with virtual time).
TEST_F(BrowserTest, BeaconOnUnloadArrivesWithoutTheSiteCookies) {
  MockUpstream up(serviceAnswer());
  PageServer pages;
  Relay relay = relayFor(pages, up);
  pages.add("/leave.html", "text/html",
            html("document.cookie = 'session=page-secret; path=/';\n"
                 "addEventListener('pagehide', () => {\n"
                 "  const item = JSON.stringify({data: {body: {message: {body: 'beacon item'}}}});\n"
                 "  navigator.sendBeacon('" +
                 relayItemUrl(relay) +
                 "', item);\n"
                 "  navigator.sendBeacon('/same-site-beacon', item);\n"
                 "});\n"));
  pages.add("/host.html", "text/html",
            html("const frame = document.createElement('iframe');\n"
                 "frame.src = '/leave.html';\n"
                 "frame.onload = () => { frame.remove(); setTimeout(() => show('unloaded'), 100); };\n"
                 "document.body.appendChild(frame);\n"));

  BrowserRun page = loadPage(pages.url("/host.html"));
  EXPECT_EQ(page.result, "unloaded") << page.console;
  ASSERT_TRUE(up.waitForRequests(1)) << page.console;
  expectRelayedWithOurToken(up.requests()[0], "beacon item");
  EXPECT_EQ(up.requests()[0].field("Origin"), pages.origin());

  std::optional<std::string> cookie;
  for (int tries = 0; tries < 50 && !cookie; ++tries) {
    for (const RawRequest& r : pages.server().requests()) {
      if (r.target == "/same-site-beacon") cookie = r.field("Cookie");
    }
    if (!cookie) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cookie, "session=page-secret");
}

// The page's origin is not in the list: the browser refuses the JSON post after its
// preflight, and the relay refuses a post that needs none.
TEST_F(BrowserTest, DisallowedOriginGetsNothingRelayed) {
  MockUpstream up(serviceAnswer());
  PageServer pages;
  Relay relay(up.url("/api/1/item/"), {{"ORVANE_CORS_ORIGINS", "https://app.example"}});
  pages.add("/denied.html", "text/html",
            html("const item = JSON.stringify({data: {body: {message: {body: 'denied item'}}}});\n"
                 "(async () => {\n"
                 "  const seen = [];\n"
                 "  try {\n"
                 "    await fetch('" +
                 relayItemUrl(relay) +
                 "', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: item});\n"
                 "    seen.push('json answered');\n"
                 "  } catch (e) { seen.push('json refused'); }\n"
                 "  const blind = await fetch('" +
                 relayItemUrl(relay) +
                 "', {method: 'POST', mode: 'no-cors', body: item});\n"
                 "  seen.push('text ' + blind.type);\n"
                 "  show(seen.join(', '));\n"
                 "})();\n"));

  BrowserRun page = loadPage(pages.url("/denied.html"));
  EXPECT_EQ(page.result, "json refused, text opaque") << page.console;
  EXPECT_NE(page.console.find("CORS policy"), std::string::npos) << page.console;
  EXPECT_TRUE(up.requests().empty());
  EXPECT_TRUE(relay.receivedLines().empty());
}

}  // namespace
}  // namespace orvane::test
