#include "shell/launch/work_defaults_guard.h"

#include "shell/features/work_policy_controller.h"
#include "support/error_matchers.h"
#include "support/recording_feature_providers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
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
  QCoro::Task<std::optional<std::string>> consentToAsk() override {
    co_return consentMissing ? std::optional<std::string>("automatic-merge-v1") : std::nullopt;
  }
  QCoro::Task<void> acceptConsent(std::string version) override {
    accepted.push_back(std::move(version));
    co_return;
  }
  int calls = 0;
  std::function<void()> during;
  bool consentMissing = false;
  std::vector<std::string> accepted;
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
  EXPECT_THAT(guard([] { return true; }, {}),
              FailsWithCode("invalid-state", kNoOrganizationSelected));

  // The policy is read when the guard runs, so one bound later is used.
  const auto policy = std::make_shared<WorkGuardPolicy>();
  session->policy = policy;
  EXPECT_EQ(runTask(guard([] { return true; }, {})), std::optional<bool>(true));
  EXPECT_EQ(policy->calls, 1);

  // A guard outliving its account fails as without an organization.
  session.reset();
  EXPECT_THAT(guard([] { return true; }, {}),
              FailsWithCode("invalid-state", kNoOrganizationSelected));
}

// Without a current consent the user is asked before anything goes out, and only their "allow"
// accepts it; a question no one shows asks nothing and keeps the organization's policies.
TEST(WorkDefaultsGuard, AsksForTheConsentFirstAndSendsNothingUntilItIsGiven) {
  const struct {
    const char* name;
    bool consentMissing;
    bool asks;
    bool answer;
    bool expected;
    int questions;
    int accepts;
    int policyCalls;
  } cases[] = {
      {"missing, allowed", true, true, true, true, 1, 1, 1},
      {"missing, not now", true, true, false, false, 1, 0, 0},
      {"present", false, true, true, true, 0, 0, 1},
      {"missing, nobody to ask", true, false, false, true, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = std::make_shared<WorkGuardPolicy>();
    policy->consentMissing = c.consentMissing;
    int questions = 0;
    MergeConsentQuestion ask;
    if (c.asks) {
      ask = [&questions, &c]() -> QCoro::Task<bool> {
        ++questions;
        co_return c.answer;
      };
    }
    EXPECT_EQ(runTask(ensureWorkPolicyDefaults([] { return true; }, policy, ask)), c.expected);
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(policy->accepted.size(), static_cast<std::size_t>(c.accepts));
    if (c.accepts > 0) EXPECT_EQ(policy->accepted[0], "automatic-merge-v1");
    EXPECT_EQ(policy->calls, c.policyCalls);
  }
}

}  // namespace
}  // namespace trevix
