/*
 * Runs the work policy controller over the fixture's backend and checks when it sends a consent or
 * a save, what it shows meanwhile, and how it recovers from a refusal. Tests write policy and
 * membership documents directly, start the controller with follow(), and then compare three
 * things: the calls in the log, the result of the task, and the policy that arrives by the stream.
 * A document meant to be the first policy must be stored before follow(), which waits for that
 * policy. Time comes from the manual clock, so timestamps and idempotency keys can be worked out
 * exactly.
 */
#include "shell/adapters/foundation_work_policy_controller.h"

#include "backend/api/backend.h"
#include "backend/api/callable_functions.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_work_policy_controller_test {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;

// A call as the controller sent it, kept whether or not the backend accepted it.
struct WorkPolicyCall {
  std::string name;
  Value payload;
};

// The backend's callables, each call written down on its way.
class WorkPolicyCallLog final : public CallableFunctions {
 public:
  explicit WorkPolicyCallLog(std::shared_ptr<CallableFunctions> target)
      : m_target(std::move(target)) {}

  using CallableFunctions::call;
  // The name and payload are copied into the log before they are moved on to the target; the other
  // way round, the log would hold moved-from values. Recording first also means that a refused
  // call is counted.
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    calls.push_back(WorkPolicyCall{name, payload});
    return m_target->call(std::move(name), std::move(payload), options);
  }

  std::vector<WorkPolicyCall> calls;

 private:
  std::shared_ptr<CallableFunctions> m_target;
};

class FoundationWorkPolicyControllerTest : public test::FoundationTest {
 protected:
  // The controller goes before the base fixture it runs on. The pointer is null if follow() was
  // not reached, and the table test has already disposed its last controller, so dispose() must
  // bear a second call.
  void TearDown() override {
    if (controller) controller->dispose();
    test::FoundationTest::TearDown();
  }

  // A controller of the personal organization over the recorded callables, its first policy in.
  void follow(const std::string& organizationId) {
    // Only the callables are replaced in this copy of the services, so documents still come from
    // the fixture's own backend.
    Backend::Services services = backend->services();
    services.functions = callLog;
    const auto recordedBackend = std::make_shared<Backend>(services);
    controller = FoundationWorkPolicyController::create(
        RivuFoundationGatewayImpl::create(recordedBackend, clock, telemetry), organizationId,
        clock);
    // The wait also ends when the policy cannot be read, so policy() may still be empty after
    // this.
    runTask(controller->waitForInitialPolicy());
  }
  std::string policyPath() const {
    return "ostrel/v2/organizations/" + personalOrganizationId() + "/settings/work";
  }
  std::string membershipPath() const {
    return "ostrel/v2/organizations/" + personalOrganizationId() + "/members/" + accountId();
  }
  // A policy document as the backend stores it.
  void storePolicy(const Value& fields) {
    // Defaults for a valid document, stamped with the manual clock. The given fields are laid over
    // them, so a case can replace the required consent version, for example with
    // "automatic-merge-v2".
    Value policy{{"organizationId", personalOrganizationId()},
                 {"requiredAutomaticMergeConsentVersion", "automatic-merge-v1"},
                 {"createdAtIso8601", clock.now().toIso8601()},
                 {"updatedAtIso8601", clock.now().toIso8601()}};
    policy.update(fields);
    storeTrusted(policyPath(), policy);
  }
  static Value consent(const char* status, const char* version) {
    return Value{{"status", status}, {"version", version}};
  }
  std::vector<WorkPolicyCall> calls(const std::string& name) const {
    std::vector<WorkPolicyCall> named;
    for (const WorkPolicyCall& call : callLog->calls) {
      if (call.name == name) named.push_back(call);
    }
    return named;
  }
  // Saves come first and consents after them, whatever order they were sent in, so use this for
  // counts and emptiness, not for sequence.
  std::vector<WorkPolicyCall> policyCalls() const {
    std::vector<WorkPolicyCall> all = calls("setOrganizationWorkPolicy");
    for (const WorkPolicyCall& call : calls("resolveAutomaticMergeConsent")) all.push_back(call);
    return all;
  }
  // A policy is recognised by its update time, so two documents can be told apart only if the
  // clock moved between them. Without a policy the answer is false.
  bool confirmedByStream(const std::string& updatedAt) const {
    const auto policy = controller->policy();
    return policy && policy->updatedAtIso8601 == updatedAt;
  }

  // Reads the backend while the fixture is being constructed, so the base class must have it ready
  // by then and not first in SetUp.
  std::shared_ptr<WorkPolicyCallLog> callLog =
      std::make_shared<WorkPolicyCallLog>(backend->services().functions);
  std::shared_ptr<FoundationWorkPolicyController> controller;
};

TEST_F(FoundationWorkPolicyControllerTest,
       ConsentIsSentOnlyForTheUsersAcceptanceOfTheVersionShown) {
  // No policy document: the default policy, without consent.
  follow(personalOrganizationId());
  ASSERT_TRUE(controller->policy());
  EXPECT_EQ(controller->policy()->automaticMergeConsent, nullptr);
  // Automatic merging is already the default policy here, yet the controller does not trust
  // changes: the policy counts for nothing without a consent.
  EXPECT_EQ(controller->ticketMergePolicy(), RivuMergePolicy::automatic);
  EXPECT_FALSE(controller->trustsRequestedChanges());

  // Work going out settles nothing on the user's behalf.
  runTask(controller->ensureAutomaticMerging());
  EXPECT_THAT(policyCalls(), ::testing::IsEmpty());
  EXPECT_FALSE(controller->trustsRequestedChanges());

  // Terms the user saw before they changed are not taken as consent.
  EXPECT_THAT(
      controller->acceptAutomaticMerging("automatic-merge-v0"),
      FailsWithCode("invalid_state", FoundationWorkPolicyController::kConsentVersionChanged));
  EXPECT_THAT(policyCalls(), ::testing::IsEmpty());

  // The user accepts: shown at once, sent with the version shown, then confirmed by the stream.
  const Future<RivuOrganizationWorkPolicy> accepting =
      toFuture(controller->acceptAutomaticMerging("automatic-merge-v1"));
  // Checked before the test waits for the task, so this is the controller's prediction and not yet
  // the confirmed policy.
  EXPECT_TRUE(controller->trustsRequestedChanges());
  EXPECT_EQ(controller->policy()->updatedByAccountId, accountId());
  ASSERT_TRUE(spinUntil([&] { return accepting.isDone(); }));
  ASSERT_FALSE(accepting.hasError());
  const RivuOrganizationWorkPolicy stored = accepting.result();
  const std::vector<WorkPolicyCall> sent = calls("resolveAutomaticMergeConsent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.value("consentVersion", ""), "automatic-merge-v1");
  EXPECT_EQ(sent[0].payload.value("decision", ""), "accept");
  // The acceptance carries both merge policies, so a single call settles the consent and the
  // policies together.
  EXPECT_EQ(sent[0].payload.value("ticketMergePolicy", ""), "automatic");
  EXPECT_EQ(sent[0].payload.value("mainChatQuickFixMergePolicy", ""), "automatic");
  // The clock stands still in this test, so the time in the key is still the current one.
  EXPECT_EQ(sent[0].payload.value("idempotencyKey", ""),
            "merge-consent-accept-" + std::to_string(clock.now().microsecondsSinceEpoch()));
  // The call's answer and the stream are separate, so the test waits until the followed policy
  // bears the update time from the answer.
  ASSERT_TRUE(spinUntil([&] { return confirmedByStream(stored.updatedAtIso8601); }));
  EXPECT_TRUE(controller->trustsRequestedChanges());

  // Trusted already: nothing more is sent.
  runTask(controller->ensureAutomaticMerging());
  // The one call is the acceptance from above.
  EXPECT_EQ(policyCalls().size(), 1u);
}

TEST_F(FoundationWorkPolicyControllerTest, EnsuringSavesThePoliciesOnlyUnderACurrentConsent) {
  struct Case {
    const char* name;
    Value stored;
    std::size_t saves;  // setOrganizationWorkPolicy calls
    bool trusted;
  };
  // The consent counts when it is accepted and its version equals the required one, which
  // storePolicy() sets to v1. The first case passes both tests but merges by review, so one save
  // makes it trusted. The second has v1 against a required v2 and saves nothing. The last leaves
  // out the quick-fix policy and is trusted all the same.
  const std::vector<Case> cases = {
      {"a current consent with review merges",
       Value{{"automaticMergeConsent", consent("accepted", "automatic-merge-v1")},
             {"ticketMergePolicy", "review"},
             {"mainChatQuickFixMergePolicy", "review"}},
       1, true},
      // The terms changed since: only a user's new acceptance may settle them.
      {"a consent to older terms",
       Value{{"automaticMergeConsent", consent("accepted", "automatic-merge-v1")},
             {"requiredAutomaticMergeConsentVersion", "automatic-merge-v2"},
             {"ticketMergePolicy", "review"}},
       0, false},
      {"a declined consent",
       Value{{"automaticMergeConsent", consent("declined", "automatic-merge-v1")}}, 0, false},
      {"trusted already",
       Value{{"automaticMergeConsent", consent("accepted", "automatic-merge-v1")},
             {"ticketMergePolicy", "automatic"}},
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases, so each one starts its count at zero.
    callLog->calls.clear();
    storePolicy(c.stored);
    follow(personalOrganizationId());
    // The local cache may first show the previous case's document.
    ASSERT_TRUE(spinUntil([&] { return confirmedByStream(clock.now().toIso8601()); }));
    runTask(controller->ensureAutomaticMerging());
    EXPECT_EQ(calls("setOrganizationWorkPolicy").size(), c.saves);
    EXPECT_THAT(calls("resolveAutomaticMergeConsent"), ::testing::IsEmpty());
    EXPECT_EQ(controller->trustsRequestedChanges(), c.trusted);
    controller->dispose();
    // Gives the next case's document a later update time. With equal times, confirmedByStream()
    // could take this case's document for the next one.
    clock.advance(std::chrono::seconds(1));
  }
}

TEST_F(FoundationWorkPolicyControllerTest, AFailedSaveDropsItsPredictionAndItsRetryKeepsTheKey) {
  storePolicy(Value{{"automaticMergeConsent", consent("accepted", "automatic-merge-v1")},
                    {"ticketMergePolicy", "review"},
                    {"mainChatQuickFixMergePolicy", "review"}});
  follow(personalOrganizationId());
  // The role changes after the policy was read, so the controller starts the save in good faith
  // and the refusal comes from the backend.
  mergeTrusted(membershipPath(), Value{{"role", "member"}});

  // Shown at once, taken back when the backend refuses.
  const Future<> refused = toFuture(controller->ensureAutomaticMerging());
  // The prediction shows before the answer is in; after the refusal the stored review policy must
  // be back.
  EXPECT_EQ(controller->ticketMergePolicy(), RivuMergePolicy::automatic);
  ASSERT_TRUE(spinUntil([&] { return refused.isDone(); }));
  EXPECT_TRUE(refused.hasError());
  EXPECT_EQ(controller->ticketMergePolicy(), RivuMergePolicy::review);
  EXPECT_EQ(controller->errorMessage(),
            "Only owners and admins may change the organization's work policy.");

  // The same save later: the same key, the error cleared when it begins.
  clock.advance(std::chrono::seconds(30));
  mergeTrusted(membershipPath(), Value{{"role", "owner"}});
  // The retry goes through another method than the first attempt, but it asks for the same two
  // policies and so counts as the same save.
  const RivuOrganizationWorkPolicy saved =
      runTask(controller->persistPolicy(RivuMergePolicy::automatic, RivuMergePolicy::automatic));
  EXPECT_EQ(controller->errorMessage(), std::nullopt);
  EXPECT_EQ(saved.ticketMergePolicy, RivuMergePolicy::automatic);
  std::vector<WorkPolicyCall> saves = calls("setOrganizationWorkPolicy");
  // The refused attempt is in the log too, because calls are written down before they are passed
  // on.
  ASSERT_EQ(saves.size(), 2u);
  const std::string firstKey = saves[0].payload.value("idempotencyKey", "");
  // The clock has moved 30 seconds since the first attempt, so the expected key is built from the
  // earlier time. A retry that made a fresh key would differ by those 30 seconds.
  EXPECT_EQ(firstKey,
            "work-policy-" +
                std::to_string((clock.now() - std::chrono::seconds(30)).microsecondsSinceEpoch()));
  EXPECT_EQ(saves[1].payload.value("idempotencyKey", ""), firstKey);
  ASSERT_TRUE(spinUntil([&] { return confirmedByStream(saved.updatedAtIso8601); }));
  EXPECT_TRUE(controller->trustsRequestedChanges());

  // Once done, the same request is a new save with a key of its own.
  clock.advance(std::chrono::seconds(1));
  // The clock moved on again, so a key wrongly kept from the finished save would show up as a
  // different number.
  runTask(controller->persistPolicy(RivuMergePolicy::automatic, RivuMergePolicy::automatic));
  saves = calls("setOrganizationWorkPolicy");
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_EQ(saves[2].payload.value("idempotencyKey", ""),
            "work-policy-" + std::to_string(clock.now().microsecondsSinceEpoch()));
}

TEST_F(FoundationWorkPolicyControllerTest, ConcurrentCallersShareOnePreparation) {
  storePolicy(Value{{"automaticMergeConsent", consent("accepted", "automatic-merge-v1")},
                    {"ticketMergePolicy", "review"}});
  follow(personalOrganizationId());
  // The second call starts before the test has waited for the first. Both must finish without
  // error on the strength of one save.
  const Future<> first = toFuture(controller->ensureAutomaticMerging());
  const Future<> second = toFuture(controller->ensureAutomaticMerging());
  ASSERT_TRUE(spinUntil([&] { return first.isDone() && second.isDone(); }));
  EXPECT_FALSE(first.hasError());
  EXPECT_FALSE(second.hasError());
  EXPECT_EQ(calls("setOrganizationWorkPolicy").size(), 1u);
}

TEST_F(FoundationWorkPolicyControllerTest, APolicyThatCannotBeReadEndsTheWaitWithTheLoadingError) {
  // The account cannot read this organization's policy, and follow() must still return instead of
  // waiting forever.
  follow("org-of-strangers");
  EXPECT_FALSE(controller->policy());
  EXPECT_TRUE(controller->errorMessage());
  // With no policy to judge, ensuring fails with the loading error and sends nothing, while
  // errorMessage() separately reports that the reading failed.
  EXPECT_THAT(controller->ensureAutomaticMerging(),
              FailsWithCode("invalid_state", FoundationWorkPolicyController::kStillLoading));
  EXPECT_THAT(policyCalls(), ::testing::IsEmpty());
}

}  // namespace foundation_work_policy_controller_test
}  // namespace trevix
