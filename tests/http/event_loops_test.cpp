// How many event loops the server runs: one per CPU the process may run on (a container's
// or a unit's CPU set, not the whole machine), never more than kMaxEventLoops.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <vector>

#include "http/server.h"

namespace orvane {
namespace {

// Restricts the calling thread to some CPUs for the scope's life.
class CpuSubset {
 public:
  CpuSubset() { ::sched_getaffinity(0, sizeof saved_, &saved_); }
  ~CpuSubset() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  CpuSubset(const CpuSubset&) = delete;
  CpuSubset& operator=(const CpuSubset&) = delete;

  // The first `n` of the CPUs allowed when the scope began; false if that fails.
  bool limitTo(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  int allowed() const { return CPU_COUNT(&saved_); }

 private:
  cpu_set_t saved_;
};

TEST(EventLoops, FollowTheCpusTheProcessMayRunOnUpToTheLimit) {
  CpuSubset cpus;
  const int allowed = cpus.allowed();
  ASSERT_GE(allowed, 1);
  std::vector<int> counts{1, 2, kMaxEventLoops, kMaxEventLoops + 1, allowed};
  for (int n : counts) {
    if (n > allowed) continue;
    SCOPED_TRACE(n);
    ASSERT_TRUE(cpus.limitTo(n));
    EXPECT_EQ(eventLoopCount(), std::min(n, kMaxEventLoops));
  }
}

}  // namespace
}  // namespace orvane
