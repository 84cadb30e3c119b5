#include "shell/launch/work_defaults_guard.h"

#include "support/error_matchers.h"
#include "shell/features/work_policy_controller.h"
#include "support/recording_feature_providers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// Settles automatic merging at once, after running what the test asks (the view going away
// during the wait).
class WorkGuardPolicy final : public WorkPolicyController {
 public:
  QCoro::Task<void> ensureAutomaticMerging() override {
    ++calls;
    if (during) during();
    co_return;
  }
  int calls = 0;
  std::function<void()> during;
};

TEST(WorkDefaultsGuard, SettlesTheConsentOnlyForAViewStillShown) {
  const struct {
    const char* name;
    bool mountedBefore;
    bool mountedAfter;
    bool expected;
    int policyCalls;
  } cases[] = {
      {"shown throughout", true, true, true, 1},
      {"gone before the wait", false, false, false, 0},
      {"gone during the wait", true, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = std::make_shared<WorkGuardPolicy>();
    bool mounted = c.mountedBefore;
    policy->during = [&mounted, &c] { mounted = c.mountedAfter; };
    EXPECT_EQ(runTask(ensureWorkPolicyDefaults([&mounted] { return mounted; }, policy)),
              c.expected);
    EXPECT_EQ(policy->calls, c.policyCalls);
  }
}

TEST(WorkDefaultsGuard, FailsUntilProjectSetupBindsAnOrganization) {
  const auto journal = std::make_shared<std::vector<std::string>>();
  auto session = std::make_shared<test::RecordingAgentSession>(journal, nullptr, nullptr);
  const WorkDefaultsGuard guard = makeWorkDefaultsGuard(session);
  EXPECT_THAT(guard([] { return true; }),
              FailsWithCode("invalid-state", kNoOrganizationSelected));

  // The policy is read when the guard runs, so one bound later is used.
  const auto policy = std::make_shared<WorkGuardPolicy>();
  session->policy = policy;
  EXPECT_EQ(runTask(guard([] { return true; })), std::optional<bool>(true));
  EXPECT_EQ(policy->calls, 1);

  // A guard outliving its account fails as without an organization.
  session.reset();
  EXPECT_THAT(guard([] { return true; }),
              FailsWithCode("invalid-state", kNoOrganizationSelected));
}

}  // namespace
}  // namespace trevix
