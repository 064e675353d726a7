/*
 * Runs listenFdCount() over a table of pid and count texts, passed as arguments so that the
 * process environment plays no part. Each row expects either a count, where 0 means that nothing
 * was handed to this process, or the exact failure text.
 */
#include "cli/listen_fds.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(ListenFdCount, DescriptorsAreTakenOnlyWhenHandedToThisProcess) {
  // A fixed pid lets the rows spell out matching and foreign values whatever process runs the
  // test.
  constexpr pid_t kSelf = 4242;
  struct Case {
    const char* name;
    const char* pid;
    const char* fds;
    int want;  // -1: a failure
    std::string failure;
  } cases[] = {
      {"no variables", nullptr, nullptr, 0, ""},
      {"one socket", "4242", "1", 1, ""},
      {"several sockets", "4242", "3", 3, ""},
      {"leading zeros", "04242", "01", 1, ""},
      {"meant for another process", "4243", "1", 0, ""},
      {"meant for another process, whatever its count says", "1", "x", 0, ""},
      {"LISTEN_FDS without LISTEN_PID", nullptr, "1", 0, ""},
      {"LISTEN_PID without LISTEN_FDS", "4242", nullptr, 0, ""},
      {"a pid that is no number", "abc", "1", -1, "LISTEN_PID \"abc\" is not a process id"},
      {"pid 0", "0", "1", -1, "LISTEN_PID \"0\" is not a process id"},
      {"a signed pid", "+4242", "1", -1, "LISTEN_PID \"+4242\" is not a process id"},
      {"an empty pid", "", "1", -1, "LISTEN_PID \"\" is not a process id"},
      {"a pid beyond int", "99999999999", "1", -1, "LISTEN_PID \"99999999999\" is not a process id"},
      {"a control character is shown escaped", "42\n", "1", -1, "LISTEN_PID \"42\\n\" is not a process id"},
      {"no descriptors", "4242", "0", -1, "LISTEN_FDS \"0\" is not a number of descriptors"},
      {"a negative count", "4242", "-1", -1, "LISTEN_FDS \"-1\" is not a number of descriptors"},
      {"a blank", "4242", " 1", -1, "LISTEN_FDS \" 1\" is not a number of descriptors"},
      {"trailing text", "4242", "1x", -1, "LISTEN_FDS \"1x\" is not a number of descriptors"},
      {"more than descriptors can number", "4242", "2147483645", -1,
       "LISTEN_FDS \"2147483645\" is not a number of descriptors"},
  };
  // The row with pid "1" and count "x" expects 0, not a failure: a foreign pid settles the result
  // before the count matters. In the last row, descriptors start at 3, and 3 + 2147483645 =
  // 2147483648 exceeds a 32-bit int.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = listenFdCount(c.pid, c.fds, kSelf);
    if (c.want < 0) {
      // A failed ASSERT leaves the whole test, so later rows do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.failure);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace orvane
