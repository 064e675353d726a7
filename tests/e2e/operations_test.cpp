// What operators rely on beyond the command line: the key handed over in a file
// (ORVANE_KEY_FILE) and a SIGHUP that does not end the relay.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "relay_harness.h"

namespace orvane::test {
namespace {

// A temporary directory for key files, removed with its content.
struct KeyDir {
  // mkdtemp overwrites the six X characters in place with a unique suffix, so the pattern has to
  // be a writable local array. The member then keeps its own copy of the finished name.
  KeyDir() {
    char pattern[] = "/tmp/orvane-key-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  // Removes the directory with everything in it. The quotes keep the shell from splitting the
  // path.
  ~KeyDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  // Puts a file into the directory and returns its full path. A name used twice is truncated and
  // rewritten, which lets a loop reuse one file name.
  std::string write(const std::string& name, const std::string& content) const {
    std::string file = path + "/" + name;
    // Binary mode keeps CR LF exactly as the case gives it. The stream is a temporary, closed at
    // the end of this statement, so the content is in the file before any relay is started on it.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string path;
};

// Runs a fresh relay for each case against one shared endpoint and looks at what arrives there:
// the Authorization field and the access_token put into the body both have to carry the expected
// key.
TEST(KeyFile, TheKeyComesFromTheFileUnlessTheCommandLineGivesOne) {
  KeyDir dir;
  MockUpstream up(okAnswer());
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> args;
    std::string key;  // what reaches the endpoint
  };
  const Case cases[] = {
      {"line feed trimmed", "file-key\n", {}, "file-key"},
      {"CR LF trimmed", "file-key\r\n", {}, "file-key"},
      {"no line end", "file-key", {}, "file-key"},
      {"a blank is part of the key", "file key\n", {}, "file key"},
      {"-key wins", "file-key\n", {"-key", "cli-key"}, "cli-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-endpoint", up.url("/api/1/item/")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int port = 0;
    Process relay = startRelay(port, args, {{"ORVANE_KEY_FILE", dir.write("key", c.content)}});
    ASSERT_TRUE(relay.waitForStdout("using rollbar endpoint: "));
    // The mask does not follow the key's length: "file-key" has eight characters and "cli-key"
    // seven, and both cases expect eight asterisks.
    EXPECT_NE(relay.out().find("using rollbar key: ********\n"), std::string::npos) << relay.out();
    auto a = test::exchange(port, request("POST", "/", "{}"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    auto reqs = up.requests();
    ASSERT_FALSE(reqs.empty());
    // The endpoint keeps the requests of earlier cases too, so only the last one belongs to this
    // relay.
    EXPECT_EQ(reqs.back().field("Authorization"), "Bearer " + c.key);
    // The item sent was {}, so the token is the only member and no comma may follow it.
    EXPECT_EQ(reqs.back().body, "{\"access_token\":\"" + c.key + "\"}");
  }
}

// Each case has to end the program before it serves. In "two lines" the last line feed is trimmed
// and the inner one stays, hence the control character message; "\r\n" trims to nothing and counts
// as empty.
TEST(KeyFile, AFileThatGivesNoKeyStopsStartUp) {
  KeyDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"missing", dir.path + "/absent", {}, "key file " + dir.path + "/absent: No such file or directory"},
      {"a directory", dir.path, {}, "key file " + dir.path + ": Is a directory"},
      {"empty", dir.write("empty", ""), {}, "key file " + dir.path + "/empty: empty"},
      {"only a line end", dir.write("newline", "\r\n"), {}, "key file " + dir.path + "/newline: empty"},
      {"two lines",
       dir.write("two", "a\nb\n"),
       {},
       "key file " + dir.path + "/two: holds a control character (the key must be one line)"},
      {"larger than a key",
       dir.write("large", std::string(65 * 1024, 'k')),
       {},
       "key file " + dir.path + "/large: larger than 65536 bytes"},
      // -key given, even empty, wins over the file.
      {"-key= given", dir.write("good", "file-key\n"), {"-key="}, "invalid rollbar key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A free port keeps the listen address from being the reason for the exit, so the status
    // speaks for the key alone.
    std::vector<std::string> argv{ORVANE_BINARY, "-listen",
                                  "127.0.0.1:" + std::to_string(freeLoopbackPort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, {{"ORVANE_KEY_FILE", c.path}});
    EXPECT_EQ(r.status, 1);
    // The banner first, with no key to show; then the one fatal line.
    EXPECT_NE(r.out.find("using rollbar key: \n"), std::string::npos) << r.out;
    // Only the end of the line is compared, as other text precedes the message. Together with the
    // count of line feeds below, this proves that nothing else was logged.
    EXPECT_TRUE(r.err.ends_with(" " + c.message + "\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Signals, HangUpIsNotedOnceAndTheRelayServesOn) {
  MockUpstream up(okAnswer());
  Relay relay(up.url("/api/1/item/"));
  relay.process.signal(SIGHUP);
  // Waiting for the note before the second SIGHUP matters: pending signals of one kind merge, so
  // two sent back to back could arrive as one and prove nothing.
  ASSERT_TRUE(relay.process.waitForStderr("SIGHUP ignored: nothing to reload"));
  relay.process.signal(SIGHUP);
  auto a = test::exchange(relay.port, request("POST", "/", kItem));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // No exit within 100 ms means the relay is still running after both signals.
  EXPECT_FALSE(relay.process.wait(100ms));
  relay.process.drain();
  const std::string& err = relay.process.err();
  std::size_t first = err.find("SIGHUP");
  // The search starts one past the first hit, so a second note anywhere later in the log would be
  // found.
  EXPECT_EQ(err.find("SIGHUP", first + 1), std::string::npos) << err;

  // SIGTERM still stops it in order.
  relay.process.signal(SIGTERM);
  // Status 0 tells an orderly stop from a death by the signal.
  EXPECT_EQ(relay.process.wait(), 0);
}

}  // namespace
}  // namespace orvane::test
