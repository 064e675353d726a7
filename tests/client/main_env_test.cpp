// Every client test trusts the test CA: the transport reads SSL_CERT_FILE once, at the
// first outbound request of the process, so it is set before any test runs.
#include <gtest/gtest.h>

#include "support/mock_upstream.h"

namespace {

class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override { orvane::test::trustTestCa(); }
};

[[maybe_unused]] auto* const kTrustTestCa = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

}  // namespace
