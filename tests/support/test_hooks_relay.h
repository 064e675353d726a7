// A suite of tests that share one relay of the test build (the build with extra routes
// such as /__echo and /__answer), started before the suite's first test and stopped
// after its last.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/process.h"

namespace orvane::test {

class TestHooksRelaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<Process>(startRelay(port_, {"-key", "test-key"}, {}, ORVANE_TEST_HOOKS_BINARY));
  }
  static void TearDownTestSuite() { relay_.reset(); }

  static inline std::unique_ptr<Process> relay_;
  static inline int port_ = 0;
};

}  // namespace orvane::test
