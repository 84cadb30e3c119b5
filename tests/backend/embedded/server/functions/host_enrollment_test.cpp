// Host enrolments belong to their account: another account's use of the same host id neither
// learns of the first enrolment nor takes it over.

#include "backend/api/callable_error.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

TEST(HostEnrollmentTest, EachAccountEnrollsItsOwnHostIds) {
  ManualClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  const auto enroll = [&](const std::string& uid, const std::string& proof) {
    return test::runTask(server->functions()->call(
        "enrollHost", Value{{"hostId", "host-1"}, {"hostProof", proof}}, std::optional(uid)));
  };
  const std::string aliceProof(43, 'a');
  const std::string bobProof(43, 'b');
  const Value enrolled{{"enrolled", true}, {"hostId", "host-1"}};
  EXPECT_EQ(enroll("alice", aliceProof), enrolled);
  // Bob's answer is the one any fresh id gets; Alice's proof stays hers.
  EXPECT_EQ(enroll("bob", bobProof), enrolled);
  EXPECT_THAT([&] { enroll("alice", bobProof); },
              test::ThrowsCode<CallableError>("permission-denied"));
  EXPECT_EQ(enroll("alice", aliceProof), enrolled);
  EXPECT_EQ(enroll("bob", bobProof), enrolled);
}

}  // namespace
}  // namespace trevix
