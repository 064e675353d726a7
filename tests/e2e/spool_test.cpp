// Store and forward with the real binary: mock endpoints that go down and come back, the
// answers clients get meanwhile, what reaches the endpoint afterwards (once, with the key of
// then), crashes, damage, the bounds, the lock and the settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_harness.h"
#include "spool/spool_dir.h"
#include "support/loopback.h"
#include "support/sandbox.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Both arguments go into the JSON text unescaped, so a caller passes them already escaped: u-\"3\"
// stands for the uuid u-"3". Every body shares this shape, so items whose uuid and text have equal
// lengths have equal sizes.
std::string itemWithUuid(const std::string& uuid, const std::string& text = "boom") {
  return R"({"data":{"body":{"message":{"body":")" + text + R"("}},"uuid":")" + uuid + R"("}})";
}
// Without data.uuid the endpoint could not recognise a second delivery, so these items show where
// the relay must not risk sending twice.
const std::string kItemWithoutUuid = R"({"data":{"body":{"message":{"body":"no uuid"}}}})";

// The argument is JSON, not plain text: the caller brings the quotes, as in "u-1" with its quotes,
// or passes null for an item without a uuid.
std::string spooledBody(const std::string& uuidJson) {
  return R"({"err":0,"result":{"id":null,"uuid":)" + uuidJson + "}}";
}

// What the endpoint receives for `item`: the members sorted with our key added.
std::string relayedWithUuid(const std::string& uuid, const std::string& key = kKey,
                            const std::string& text = "boom") {
  // The comparison is byte for byte, so the order matters: access_token sorts before data, and
  // body before uuid inside data.
  return R"({"access_token":")" + key + R"(","data":{"body":{"message":{"body":")" + text +
         R"("}},"uuid":")" + uuid + R"("}})";
}

// The directory is set last and replaces any ORVANE_SPOOL_DIR already in `more`. A case that needs
// a different directory has to build its own map.
Env spoolEnv(const SpoolDir& dir, Env more = {}) {
  more["ORVANE_SPOOL_DIR"] = dir.path();
  return more;
}

Response post(int port, const std::string& body, const Fields& fields = {}) {
  auto a = test::exchange(port, request("POST", "/api/1/item/", body, fields));
  // A gtest ASSERT needs a function returning void, so a missing answer is thrown instead. That
  // ends the test as a failure and spares callers from checking an optional.
  if (!a) throw std::runtime_error("no answer from the relay");
  return *a;
}

// A spooled item looks like a success to the client; the Orvane-Spooled field is what tells it
// from an item the endpoint took itself.
void expectSpooled(const Response& a, const std::string& uuidJson) {
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.field("Orvane-Spooled"), "1");
  EXPECT_EQ(a.field("Content-Type"), "application/json");
  EXPECT_EQ(a.body, spooledBody(uuidJson));
}

// An endpoint port with nothing listening on it yet. It stays held until the endpoint
// comes up: a port that was merely free could be taken meanwhile by another test's server,
// which the relay would then deliver to.
struct DownEndpoint {
  // Must stay declared above `port`: members are initialised in declaration order, and `port`
  // reads its number from this one.
  RefusingPort held;
  int port = held.port();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/1/item/"; }
  // The endpoint comes up, answering with `handler`.
  std::unique_ptr<MockUpstream> up(MockHandler handler = okAnswer()) {
    // The port has to be given up before the mock binds the same number. The relay was started
    // with this address, so the mock cannot choose another.
    held.release();
    MockOptions o;
    o.port = port;
    return std::make_unique<MockUpstream>(std::move(handler), o);
  }
};

// A metric's value on the relay's metrics page; -1 when absent.
double metric(int metricsPort, const std::string& series) {
  // `series` is the full name with its labels, exactly as the page prints it.
  auto a = test::exchange(metricsPort, request("GET", "/metrics", std::nullopt));
  // A page that cannot be fetched also gives -1, so a check for -1 alone does not prove that the
  // page was served.
  if (!a) return -1;
  std::istringstream in(a->body);
  std::string line;
  while (std::getline(in, line)) {
    // The added space makes the match exact: orvane_spool_items does not match a longer name that
    // begins the same way. From "orvane_spool_items 3" the text after the space, "3", is parsed.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

std::vector<fs::path> segments(const SpoolDir& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".seg") files.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting makes an index into the result mean the same
  // file on every run.
  std::sort(files.begin(), files.end());
  return files;
}

// A multiset ignores the order of arrival but keeps duplicates, so an item delivered twice makes
// the comparison fail.
std::multiset<std::string> bodies(const MockUpstream& up) {
  std::multiset<std::string> out;
  for (const auto& r : up.requests()) out.insert(r.body);
  return out;
}

// Whether `up` still holds `n` requests after `wait`: nothing more arrived.
void expectNoMoreThan(const MockUpstream& up, std::size_t n, std::chrono::milliseconds wait = 1500ms) {
  // The full wait is always spent, because a duplicate can only be ruled out by giving it time to
  // arrive. The check is for equality, so fewer than `n` requests fail it too.
  std::this_thread::sleep_for(wait);
  EXPECT_EQ(up.requests().size(), n);
}

// The order of steps carries the test: three items are answered while nothing listens, then the
// endpoint comes up on the same port and the sender delivers them without any client asking.
TEST(Spool, RefusedEndpointItemsWaitAndArriveOnceOldestFirst) {
  SpoolDir dir;
  DownEndpoint endpoint;
  Relay relay(endpoint.url(), spoolEnv(dir));
  expectSpooled(post(relay.port, itemWithUuid("u-1")), R"("u-1")");
  expectSpooled(post(relay.port, kItemWithoutUuid), "null");
  // The escaped quotes show that the uuid is written back as valid JSON, and not cut at the first
  // quote inside it.
  expectSpooled(post(relay.port, itemWithUuid(R"(u-\"3\")")), R"("u-\"3\"")");

  auto up = endpoint.up();
  ASSERT_TRUE(up->waitForRequests(3, 20s));
  auto reqs = up->requests();
  // The oldest goes first, alone while the endpoint is failing; the others follow together.
  EXPECT_EQ(reqs[0].body, relayedWithUuid("u-1"));
  // Only the first place is fixed. The other two may overtake each other, so they are compared as
  // a set.
  std::multiset<std::string> rest{reqs[1].body, reqs[2].body};
  EXPECT_EQ(rest, (std::multiset<std::string>{
                      R"({"access_token":"test-key","data":{"body":{"message":{"body":"no uuid"}}}})",
                      relayedWithUuid(R"(u-\"3\")")}));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/1/item/");
    EXPECT_EQ(r.field("Authorization"), std::string("Bearer ") + kKey);
  }
  expectNoMoreThan(*up, 3);

  // Once the spool is empty, items are relayed as without one.
  auto a = post(relay.port, itemWithUuid("u-4"));
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.field("Orvane-Spooled"));
  EXPECT_EQ(a.body, R"({"err":0})");
}

TEST(Spool, AnswersTheServiceGivesWhenItDidNotTakeTheItem) {
  struct Case {
    const char* name;
    std::string first;  // the endpoint's answer to the first request; 200 afterwards
  } cases[] = {
      {"503", answer(503, {{"Content-Type", "text/plain"}}, "down")},
      {"429 without a window field", answer(429, {}, R"({"err":1,"message":"rate limited"})")},
      {"429 with Retry-After", answer(429, {{"Retry-After", "1"}}, "{}")},
      {"500 for an item with a uuid", answer(500, {}, "{}")},
      {"502 for an item with a uuid", answer(502, {}, "{}")},
      {"504 for an item with a uuid", answer(504, {}, "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolDir dir;
    std::atomic<int> seen{0};
    MockUpstream up([&](MockExchange& x) {
      // The post-increment gives 0 to the first request only. That one is the client's own item
      // being relayed; the second is the sender's delivery from the spool.
      if (seen++ == 0) {
        x.write(c.first);
      } else {
        x.write(answer(200, {{"Content-Type", "application/json"}}, R"({"err":0})"));
      }
    });
    Relay relay(up.url("/api/1/item/"), spoolEnv(dir));
    expectSpooled(post(relay.port, itemWithUuid("u-1")), R"("u-1")");
    ASSERT_TRUE(up.waitForRequests(2, 20s));
    // The spooled copy must reach the endpoint with the same bytes as a direct relay, the key
    // included.
    EXPECT_EQ(up.requests()[1].body, relayedWithUuid("u-1"));
    expectNoMoreThan(up, 2, 500ms);
  }
}

// A 500 or 502 leaves open whether the item was stored. With a uuid a repeat is acceptable,
// without one it is not. The 4xx answers here are refusals, which a repeat would not change, so
// they go back to the client even with a uuid.
TEST(Spool, AnswersThatMayHaveTakenTheItemSpoolOnlyWithAUuid) {
  struct Case {
    const char* name;
    int status;
    bool uuid;
    bool spooled;
  } cases[] = {
      {"500 without a uuid", 500, false, false},
      {"502 without a uuid", 502, false, false},
      {"500 with a uuid", 500, true, true},
      {"422", 422, true, false},
      {"401", 401, true, false},
      {"413", 413, true, false},
      {"400 without a uuid", 400, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolDir dir;
    std::atomic<int> seen{0};
    MockUpstream up([&](MockExchange& x) {
      if (seen++ == 0) {
        x.write(answer(c.status, {{"Content-Type", "application/json"}, {"X-Mock", "1"}},
                       R"({"err":1,"message":"no"})"));
      } else {
        x.write(answer(200, {}, R"({"err":0})"));
      }
    });
    Relay relay(up.url("/api/1/item/"), spoolEnv(dir));
    auto a = post(relay.port, c.uuid ? itemWithUuid("u-1") : kItemWithoutUuid);
    if (c.spooled) {
      expectSpooled(a, R"("u-1")");
      ASSERT_TRUE(up.waitForRequests(2, 20s));
    } else {
      // Relayed exactly as without a spool.
      EXPECT_EQ(a.status, c.status);
      EXPECT_FALSE(a.field("Orvane-Spooled"));
      // A field only the mock sets shows that the client got the endpoint's own answer, not one
      // composed by the relay.
      EXPECT_EQ(a.field("X-Mock"), "1");
      EXPECT_EQ(a.body, R"({"err":1,"message":"no"})");
      // The mock would answer 200 to a second request, so an item spooled by mistake would show up
      // here as one request too many.
      expectNoMoreThan(up, 1, 1200ms);
    }
  }
}

TEST(Spool, AnUntrustedCertificateIsAnEndpointThatDidNotTakeIt) {
  SpoolDir dir;
  MockOptions o;
  o.tls = true;
  o.untrusted = true;
  MockUpstream up(okAnswer(), o);
  Relay relay(up.url("/api/1/item/"), spoolEnv(dir));
  expectSpooled(post(relay.port, itemWithUuid("u-tls")), R"("u-tls")");
  // The handshake fails before the request is sent, so even an item without a uuid can be kept
  // with no risk of a duplicate.
  expectSpooled(post(relay.port, kItemWithoutUuid), "null");
  EXPECT_TRUE(up.requests().empty());
}

// An https endpoint that takes each connection and closes it at once, before any TLS is
// spoken: whatever fails there, no byte of the request can have left.
class ClosingListener {
 public:
  // listenLoopback writes the chosen port into port_ while it makes the socket, and the thread
  // starts only after that.
  ClosingListener() : fd_(listenLoopback(port_)), thread_([this] { run(); }) {}
  ~ClosingListener() {
    // The flag goes first, then the shutdown wakes a thread blocked in accept, which fails and
    // finds the flag set. Without the shutdown the join could wait for ever.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the thread has ended; closed earlier, its number could
    // be reused while the thread still passes it to accept.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/1/item/"; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept only leads back to the loop condition, so one passing error does not end
      // the listener, and the shutdown does.
      if (c < 0) continue;
      // Counted before the close, so a client that has seen its connection end is already
      // included.
      ++accepted_;
      ::close(c);
    }
  }
  // Declaration order matters here: were port_ declared after fd_, its initialiser would reset the
  // port to 0 once listenLoopback had filled it in. thread_ comes last because run() uses the
  // members above it.
  int port_ = 0;
  int fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The two blocks differ only in when the connection breaks. Before the request has left, keeping
// the item is harmless; afterwards the endpoint may have it, and without a uuid the client must
// get the failure.
TEST(Spool, WhetherTheRequestLeftDecidesForAnItemWithoutAUuid) {
  {
    SCOPED_TRACE("the connection closed during the TLS handshake: spooled");
    SpoolDir dir;
    ClosingListener endpoint;
    Relay relay(endpoint.url(), spoolEnv(dir));
    expectSpooled(post(relay.port, kItemWithoutUuid), "null");
    EXPECT_GE(endpoint.accepted(), 1);
  }
  {
    SCOPED_TRACE("the connection closed after the request went out: relayed as without a spool");
    SpoolDir dir;
    // The mock has received the request by the time this handler runs, and it closes without
    // writing an answer.
    MockUpstream up([](MockExchange& x) { x.closeAfter(); });
    Relay relay(up.url("/api/1/item/"), spoolEnv(dir));
    auto a = post(relay.port, kItemWithoutUuid);
    EXPECT_EQ(a.status, 502);
    EXPECT_FALSE(a.field("Orvane-Spooled"));
    expectNoMoreThan(up, 1, 1200ms);
  }
}

TEST(Spool, AnEndpointThatCannotBeReachedIsTriedEverySecondWithoutAnItem) {
  SpoolDir dir;
  ClosingListener endpoint;
  Relay relay(endpoint.url(), spoolEnv(dir));
  expectSpooled(post(relay.port, itemWithUuid("u-1")), R"("u-1")");
  // By now the failures in a row put the sender's own wait at up to 8 s or more; the bare
  // connections between its tries come every second, so that an endpoint back after a long
  // outage gets its items at once.
  std::this_thread::sleep_for(6s);
  const int before = endpoint.accepted();
  std::this_thread::sleep_for(5s);
  // One connection a second makes about five in five seconds; four allows for where the interval
  // happens to begin. A sender waiting 8 s between tries would make one at most.
  EXPECT_GE(endpoint.accepted() - before, 4);
}

TEST(Spool, TheRateLimitWindowHoldsEverythingBack) {
  for (const char* field : {"X-Rate-Limit-Remaining-Seconds", "Retry-After"}) {
    SCOPED_TRACE(field);
    SpoolDir dir;
    std::atomic<int> seen{0};
    MockUpstream up([&](MockExchange& x) {
      if (seen++ == 0) {
        x.write(answer(429, {{field, "2"}, {"X-Rate-Limit-Remaining", "0"}}, R"({"err":1})"));
      } else {
        x.write(answer(200, {}, R"({"err":0})"));
      }
    });
    Relay relay(up.url("/api/1/item/"), spoolEnv(dir));
    // Taken before the first post, so the window opens later than this instant and a check 1.5 s
    // after it is still inside the 2 s.
    const auto start = std::chrono::steady_clock::now();
    expectSpooled(post(relay.port, itemWithUuid("u-1")), R"("u-1")");
    // In the window, new items go to the spool without reaching the endpoint.
    expectSpooled(post(relay.port, itemWithUuid("u-2")), R"("u-2")");
    expectSpooled(post(relay.port, kItemWithoutUuid), "null");
    // If the posts took longer than 1.5 s the remainder is negative, and sleep_for returns at
    // once.
    std::this_thread::sleep_for(1500ms - (std::chrono::steady_clock::now() - start));
    EXPECT_EQ(up.requests().size(), 1u);
    ASSERT_TRUE(up.waitForRequests(4, 20s));
    // The gap is measured between arrivals at the mock, with 100 ms of tolerance below the 2 s the
    // field asked for.
    EXPECT_GE(up.requests()[1].headAt - up.requests()[0].headAt, 1900ms);
    auto reqs = up.requests();
    std::multiset<std::string> after{reqs[1].body, reqs[2].body, reqs[3].body};
    EXPECT_EQ(after, (std::multiset<std::string>{
                         relayedWithUuid("u-1"), relayedWithUuid("u-2"),
                         R"({"access_token":"test-key","data":{"body":{"message":{"body":"no uuid"}}}})"}));
    expectNoMoreThan(up, 4, 500ms);
  }
}

TEST(Spool, KilledRightAfterTheAnswerTheItemIsDeliveredOnceWithTheKeyOfTheNextStart) {
  SpoolDir dir;
  DownEndpoint endpoint;
  {
    Relay relay(endpoint.url(), spoolEnv(dir));
    expectSpooled(post(relay.port, itemWithUuid("u-kill")), R"("u-kill")");
    // SIGKILL leaves the process no chance to write anything more, so the item must have been
    // handed to the file system before the client saw its 200.
    relay.process.signal(SIGKILL);
    // The first process must be gone before the next one starts, because the directory admits one
    // process at a time.
    relay.process.wait();
  }
  auto up = endpoint.up();
  // A different key is passed by hand here. The body expected below carries it, which shows that
  // the key is added when an item is sent, not when it is stored.
  Process second = [&] {
    int port = 0;
    return startRelay(port, {"-key", "new-key", "-endpoint", endpoint.url()}, spoolEnv(dir));
  }();
  ASSERT_TRUE(up->waitForRequests(1, 20s));
  EXPECT_EQ(up->requests()[0].body, relayedWithUuid("u-kill", "new-key"));
  EXPECT_EQ(up->requests()[0].field("Authorization"), "Bearer new-key");
  expectNoMoreThan(*up, 1);
  // The key never reached the disk.
  for (const auto& f : segments(dir)) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(kKey), std::string::npos);
    EXPECT_EQ(bytes.find("new-key"), std::string::npos);
  }
}

TEST(Spool, TheClientsTokenFieldCarriesTheKeyOfNowAndNeverTheDisk) {
  SpoolDir dir;
  DownEndpoint endpoint;
  Relay relay(endpoint.url(), spoolEnv(dir));
  expectSpooled(post(relay.port, itemWithUuid("u-t"),
                     {{"X-Rollbar-Access-Token", "client-placeholder"},
                      {"Authorization", "Bearer client"},
                      {"X-Custom", "kept"}}),
                R"("u-t")");
  // The files are read while the endpoint is still down, so the item is certainly in them.
  for (const auto& f : segments(dir)) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(kKey), std::string::npos);
    EXPECT_EQ(bytes.find("Bearer client"), std::string::npos);
  }
  auto up = endpoint.up();
  ASSERT_TRUE(up->waitForRequests(1, 20s));
  auto r = up->requests()[0];
  EXPECT_EQ(r.field("X-Rollbar-Access-Token"), kKey);
  // Comparing the whole list shows that the client's own Authorization was replaced and not sent
  // beside ours.
  EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{std::string("Bearer ") + kKey});
  EXPECT_EQ(r.field("X-Custom"), "kept");
}

// Three items spooled by a relay that is then killed, for tests that damage its files.
void spoolThreeAndKill(const SpoolDir& dir, const DownEndpoint& endpoint) {
  Relay relay(endpoint.url(), spoolEnv(dir));
  // The uuids have equal lengths so that the records do too; the test that damages the middle of
  // the file counts on it.
  for (const char* u : {"u-1", "u-2", "u-3"})
    expectSpooled(post(relay.port, itemWithUuid(u)), std::string("\"") + u + "\"");
  relay.process.signal(SIGKILL);
  // Waiting makes sure that the files no longer change and the directory is free before a caller
  // damages them and starts another relay.
  relay.process.wait();
}

TEST(Spool, ATornTailIsCutWithOneLineAndTheRestDelivered) {
  SpoolDir dir;
  DownEndpoint endpoint;
  spoolThreeAndKill(dir, endpoint);
  const auto files = segments(dir);
  ASSERT_EQ(files.size(), 1u);
  // Nine bytes is less than one record, so the cut reaches into u-3 alone, as a crash in the
  // middle of a write would leave it.
  fs::resize_file(files[0], fs::file_size(files[0]) - 9);

  auto up = endpoint.up();
  Relay relay(endpoint.url(), spoolEnv(dir));
  ASSERT_TRUE(up->waitForRequests(2, 20s));
  // Sent together at start-up, in whatever order they arrive.
  EXPECT_EQ(bodies(*up), (std::multiset<std::string>{relayedWithUuid("u-1"), relayedWithUuid("u-2")}));
  expectNoMoreThan(*up, 2);
  // Reads what the relay has written so far; err() is searched only after that.
  relay.process.drain();
  const std::string& err = relay.process.err();
  std::size_t lines = 0;
  for (std::size_t at = err.find("spool: cut "); at != std::string::npos;
       at = err.find("spool: cut ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // The line comes before the start line.
  EXPECT_LT(err.find("spool: cut "), err.find("Proxy server in ascolto"));
}

TEST(Spool, ADamagedRecordIsSkippedAndCounted) {
  SpoolDir dir;
  DownEndpoint endpoint;
  spoolThreeAndKill(dir, endpoint);
  const auto files = segments(dir);
  ASSERT_EQ(files.size(), 1u);
  const auto size = fs::file_size(files[0]);
  {
    // The items are of one size: the middle of the file is inside the second record.
    std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
    // With three equal records of, say, 100 bytes, half of 300 is 150, inside the second, which
    // spans 100 to 199.
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put('\x01');
  }
  auto up = endpoint.up();
  const int metricsPort = freeLoopbackPort();
  Relay relay(endpoint.url(),
              spoolEnv(dir, {{"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort)}}));
  ASSERT_TRUE(up->waitForRequests(2, 20s));
  // u-3 lies behind the damage and still arrives: the reader finds the next record instead of
  // giving up the rest of the file.
  EXPECT_EQ(bodies(*up), (std::multiset<std::string>{relayedWithUuid("u-1"), relayedWithUuid("u-3")}));
  expectNoMoreThan(*up, 2, 500ms);
  EXPECT_EQ(metric(metricsPort, R"(orvane_spool_removed_total{cause="corrupt"})"), 1);
  EXPECT_EQ(metric(metricsPort, "orvane_spool_delivered_total"), 2);
  EXPECT_EQ(metric(metricsPort, "orvane_spool_items"), 0);
}

TEST(Spool, AFullSpoolGivesTheAnswerWithoutASpool) {
  SpoolDir dir;
  DownEndpoint endpoint;
  const int metricsPort = freeLoopbackPort();
  // Room for one item of this size, not two.
  Relay relay(endpoint.url(),
              spoolEnv(dir, {{"ORVANE_SPOOL_MAX_BYTES", "200"},
                             {"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort)}}));
  // The JSON of this item is 58 bytes, and two would make only 116. The bound of 200 is reached
  // because a record takes more than its body, so a change to the item or its fields means
  // choosing the bound again.
  expectSpooled(post(relay.port, itemWithUuid("u-1")), R"("u-1")");
  auto a = post(relay.port, itemWithUuid("u-2"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "Errore nella comunicazione con Rollbar\n");
  EXPECT_FALSE(a.field("Orvane-Spooled"));
  EXPECT_EQ(metric(metricsPort, R"(orvane_spool_not_taken_total{cause="full"})"), 1);
  // The older item stays: a full spool turns the new one away and does not drop what it already
  // promised to deliver.
  EXPECT_EQ(metric(metricsPort, "orvane_spool_items"), 1);
}

TEST(Spool, AnItemQueuedBehindAFullSpoolGetsItsOwnTry) {
  SpoolDir dir;
  // The endpoint refuses the first item, and takes every other.
  MockUpstream up([](MockExchange& x) {
    // The choice goes by content and not by count, because the sender may retry u-1 any number of
    // times meanwhile. Each try fails, so the spool stays full.
    if (x.request.body.find("u-1") != std::string::npos) {
      x.write(answer(503, {}, "busy"));
    } else {
      x.write(answer(200, {{"Content-Type", "application/json"}}, R"({"err":0,"result":{"uuid":"u-2"}})"));
    }
  });
  Relay relay(up.url("/api/1/item/"), spoolEnv(dir, {{"ORVANE_SPOOL_MAX_BYTES", "200"}}));
  expectSpooled(post(relay.port, itemWithUuid("u-1")), R"("u-1")");
  // The spool holds u-1 and the endpoint is failing: u-2 goes behind it, finds no room, and
  // is sent after all, as it would be without a spool.
  auto a = post(relay.port, itemWithUuid("u-2"));
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.field("Orvane-Spooled"));
  EXPECT_EQ(a.body, R"({"err":0,"result":{"uuid":"u-2"}})");
  std::size_t seen = 0;
  // The retries of u-1 are in the same list, so only bodies equal to u-2's are counted.
  for (const auto& r : up.requests()) seen += r.body == relayedWithUuid("u-2") ? 1 : 0;
  EXPECT_EQ(seen, 1u);
}

TEST(Spool, ItemsOlderThanTheAgeBoundAreRemovedNeverSent) {
  SpoolDir dir;
  DownEndpoint endpoint;
  const int metricsPort = freeLoopbackPort();
  Relay relay(endpoint.url(),
              spoolEnv(dir, {{"ORVANE_SPOOL_MAX_AGE", "1s"},
                             {"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort)}}));
  expectSpooled(post(relay.port, itemWithUuid("u-old")), R"("u-old")");
  // The wait is well past the 1 s bound, leaving time for the removal itself. The endpoint comes
  // up only afterwards, so nothing can be delivered before it expires.
  std::this_thread::sleep_for(2500ms);
  auto up = endpoint.up();
  EXPECT_EQ(metric(metricsPort, R"(orvane_spool_removed_total{cause="expired"})"), 1);
  EXPECT_EQ(metric(metricsPort, "orvane_spool_items"), 0);
  expectNoMoreThan(*up, 0);
}

// A 503 would keep the item for another try; a 422 says this item will not be accepted, and
// keeping it would only repeat the refusal.
TEST(Spool, TheEndpointRefusingASpooledItemRemovesItWithOneLine) {
  SpoolDir dir;
  DownEndpoint endpoint;
  Relay relay(endpoint.url(), spoolEnv(dir));
  expectSpooled(post(relay.port, itemWithUuid("u-bad")), R"("u-bad")");
  auto up =
      endpoint.up([](MockExchange& x) { x.write(answer(422, {}, R"({"err":1,"message":"invalid"})")); });
  ASSERT_TRUE(up->waitForRequests(1, 20s));
  expectNoMoreThan(*up, 1);
  ASSERT_TRUE(relay.process.waitForStderr("status 422; it is removed", 5s));
  EXPECT_EQ(relay.process.err().find("u-bad"), std::string::npos);  // nothing of the item is logged
}

// A disk that fills up for real: a tmpfs of 64 KiB, mounted in a namespace of the test's own.
void fullDiskScenario() {
  SpoolDir dir;
  // A mount needs an existing directory, so it is made here before the relay runs.
  fs::create_directories(dir.path());
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    ADD_FAILURE() << "mount tmpfs: " << std::strerror(errno);
    return;
  }
  DownEndpoint endpoint;
  const int metricsPort = freeLoopbackPort();
  Relay relay(endpoint.url(),
              spoolEnv(dir, {{"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort)}}));
  // Forty items of 4000 bytes make 160000, against 65536 on the disk. About sixteen could fit at
  // most, which leaves room for more than five of each outcome.
  const std::string pad(4000, 'x');
  int spooled = 0, failed = 0;
  for (int i = 0; i < 40; ++i) {
    auto a = post(relay.port, itemWithUuid("u-" + std::to_string(i), pad));
    if (a.status == 200 && a.field("Orvane-Spooled")) {
      ++spooled;
    } else {
      // The item gets the answer it would get without a spool, never a 200.
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.body, "Errore nella comunicazione con Rollbar\n");
      ++failed;
    }
  }
  EXPECT_GT(spooled, 5);
  EXPECT_GT(failed, 5);
  EXPECT_GE(metric(metricsPort, R"(orvane_spool_not_taken_total{cause="disk_error"})"), failed);
  // A write that failed halfway must not count as a waiting item, or the delivery below would come
  // up short.
  EXPECT_EQ(metric(metricsPort, "orvane_spool_items"), spooled);
  relay.process.drain();
  const std::string& err = relay.process.err();
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  // One line for the episode, not one per item.
  EXPECT_EQ(err.find("No space left on device"), err.rfind("No space left on device")) << err;

  // Every item that got a 200 is delivered once the endpoint is back.
  auto up = endpoint.up();
  EXPECT_TRUE(up->waitForRequests(static_cast<std::size_t>(spooled), 30s));
  expectNoMoreThan(*up, static_cast<std::size_t>(spooled), 500ms);
  ::umount(dir.path().c_str());
}

TEST(Spool, ADiskThatFillsUpGivesTheAnswerWithoutASpool) {
  SandboxOutcome outcome = runInSandbox({}, [] { fullDiskScenario(); });
  // Mounting needs rights that some machines do not give; that is reported as skipped, not as a
  // failure of the relay.
  if (!outcome.permitted) GTEST_SKIP() << "no mount namespace here (" << outcome.reason << ")";
  EXPECT_TRUE(outcome.passed) << outcome.reason;
}

TEST(Spool, ASecondProcessOnTheDirectoryRefusesToStart) {
  SpoolDir dir;
  DownEndpoint endpoint;
  Relay first(endpoint.url(), spoolEnv(dir));
  // Port 0 lets the kernel choose, so a port already in use cannot be the cause of the exit. run()
  // returns once the process has ended.
  RunResult second = run({ORVANE_BINARY, "-key", kKey, "-endpoint", endpoint.url(), "-listen", "127.0.0.1:0"},
                         spoolEnv(dir));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("spool directory " + dir.path() + " is in use by another process"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("Proxy server in ascolto"), std::string::npos);
}

TEST(Spool, SigtermKeepsTheSpoolForTheNextStart) {
  SpoolDir dir;
  DownEndpoint endpoint;
  {
    Relay relay(endpoint.url(), spoolEnv(dir));
    expectSpooled(post(relay.port, itemWithUuid("u-term")), R"("u-term")");
    relay.process.signal(SIGTERM);
    // The relay exits in an orderly way although an item is still undelivered; it does not hold up
    // the stop for an endpoint that is down.
    EXPECT_EQ(relay.process.wait(), 0);
  }
  auto up = endpoint.up();
  Relay relay(endpoint.url(), spoolEnv(dir));
  ASSERT_TRUE(up->waitForRequests(1, 20s));
  EXPECT_EQ(up->requests()[0].body, relayedWithUuid("u-term"));
  expectNoMoreThan(*up, 1, 500ms);
}

TEST(Spool, SettingsThatDoNotParseStopStartUp) {
  SpoolDir dir;
  // The temporary stream creates the file and closes it at the end of the statement. No directory
  // can be created below a regular file, whatever the user's rights.
  std::ofstream(dir.root() + "/file") << "x";
  struct Case {
    const char* name;
    Env env;
    std::string line;
  } cases[] = {
      {"size", spoolEnv(dir, {{"ORVANE_SPOOL_MAX_BYTES", "12X"}}),
       "invalid ORVANE_SPOOL_MAX_BYTES \"12X\": expected a number of bytes, optionally followed by K, M or "
       "G"},
      {"age without a unit", spoolEnv(dir, {{"ORVANE_SPOOL_MAX_AGE", "24"}}),
       "invalid ORVANE_SPOOL_MAX_AGE \"24\": expected a number followed by s, m, h or d"},
      {"directory below a file",
       {{"ORVANE_SPOOL_DIR", dir.root() + "/file/spool"}},
       "spool directory " + dir.root() + "/file/spool: cannot create it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run({ORVANE_BINARY, "-key", kKey, "-listen", "127.0.0.1:0"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Proxy server in ascolto"), std::string::npos);
  }
  // Without ORVANE_SPOOL_DIR the bounds are not read at all.
  DownEndpoint endpoint;
  // The same 12X that stopped the start above. The 502 below shows that the relay now runs, and
  // relays without a spool.
  Relay relay(endpoint.url(), {{"ORVANE_SPOOL_MAX_BYTES", "12X"}, {"ORVANE_SPOOL_DIR", std::nullopt}});
  auto a = post(relay.port, itemWithUuid("u-1"));
  EXPECT_EQ(a.status, 502);
  EXPECT_FALSE(a.field("Orvane-Spooled"));
}

std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  // Linux lists one entry per thread in this directory; the loop variable exists only so that the
  // entries can be counted.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

TEST(Spool, OffNothingOfItExists) {
  SpoolDir dir;
  MockUpstream up(okAnswer());
  const int offMetrics = freeLoopbackPort(), onMetrics = freeLoopbackPort();
  Relay off(up.url("/api/1/item/"), {{"ORVANE_SPOOL_DIR", std::nullopt},
                                     {"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(offMetrics)}});
  Relay on(up.url("/api/1/item/"),
           spoolEnv(dir, {{"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(onMetrics)}}));
  // One thread more with the spool: its own.
  EXPECT_EQ(threadsOf(on.process.pid()), threadsOf(off.process.pid()) + 1);
  // Absent, not 0: without a spool the metric is missing from the page, while an empty spool shows
  // it with the value 0.
  EXPECT_EQ(metric(offMetrics, "orvane_spool_items"), -1);
  EXPECT_EQ(metric(onMetrics, "orvane_spool_items"), 0);
  // The same answer either way while the endpoint takes items.
  auto a = post(off.port, itemWithUuid("u-1"));
  auto b = post(on.port, itemWithUuid("u-1"));
  EXPECT_EQ(a.statusLine, b.statusLine);
  EXPECT_EQ(a.body, b.body);
  EXPECT_FALSE(b.field("Orvane-Spooled"));
}

TEST(Spool, ADownEndpointIsProbedByTheSenderAlone) {
  SpoolDir dir;
  // Atomic because the test changes it while the mock's handler reads it from another thread.
  std::atomic<bool> down{true};
  MockUpstream up(
      [&](MockExchange& x) { x.write(down ? answer(503, {}, "down") : answer(200, {}, R"({"err":0})")); });
  Relay relay(up.url("/api/1/item/"), spoolEnv(dir));
  expectSpooled(post(relay.port, itemWithUuid("u-0")), R"("u-0")");
  // The sender's first try fails too: from then on new items queue behind without a try.
  ASSERT_TRUE(up.waitForRequests(2, 10s));
  for (int i = 1; i <= 20; ++i) {
    const std::string u = "u-" + std::to_string(i);
    expectSpooled(post(relay.port, itemWithUuid(u)), "\"" + u + "\"");
  }
  const std::size_t probes = up.requests().size();
  // Two requests are already accounted for, the client's first post and the sender's first try,
  // which leaves two for further tries. Had each of the twenty items been tried on arrival, there
  // would be at least 22.
  EXPECT_LE(probes, 4u);
  down = false;
  // u-0 and the twenty behind it make 21 deliveries on top of the failed tries.
  ASSERT_TRUE(up.waitForRequests(probes + 21, 30s));
  expectNoMoreThan(up, probes + 21, 500ms);
  // Each item once after the endpoint came back.
  auto reqs = up.requests();
  std::multiset<std::string> delivered, want;
  // Requests before index `probes` were answered 503 and are left out; from there on each item
  // must appear exactly once.
  for (std::size_t i = probes; i < reqs.size(); ++i) delivered.insert(reqs[i].body);
  for (int i = 0; i <= 20; ++i) want.insert(relayedWithUuid("u-" + std::to_string(i)));
  EXPECT_EQ(delivered, want);
}

}  // namespace
}  // namespace orvane::test
