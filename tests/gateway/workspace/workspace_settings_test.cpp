/*
 * Checks how workspace settings are put together from two sources, the account's own settings and
 * the work policy of its primary organization, whose ticket merge policy decides whether reviews
 * are skipped. Two tests call the merge functions on plain values. Others run a settings family
 * over a foundation gateway: either the fixture's own, where writes come back through live
 * streams, or one with scripted callables, where recorded calls and payloads are compared. A save
 * writes the account settings first and then, if the review choice changed, the policy; the merged
 * result is remembered only when both succeeded.
 */
#include "gateway/workspace/rivu_workspace_settings.h"

#include "backend/api/callable_error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using Family = RivuWorkspaceSettingsFamily;

// The usable time stands in either position, so the result cannot depend on argument order. With
// 10:00 against 10:05 the answer is 10:05 both ways, "never" and the empty string lose to a real
// time, and two empty strings give an empty string instead of an error.
TEST(RivuWorkspaceSettingsMergeTest, TheNewerOfTwoTimesWinsAndATimeThatDoesNotParseLoses) {
  const struct {
    const char* a;
    const char* b;
    const char* newest;
  } cases[] = {
      {"2026-03-01T10:00:00.000Z", "2026-03-01T10:05:00.000Z", "2026-03-01T10:05:00.000Z"},
      {"2026-03-01T10:05:00.000Z", "2026-03-01T10:00:00.000Z", "2026-03-01T10:05:00.000Z"},
      {"never", "2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.000Z"},
      {"2026-03-01T10:00:00.000Z", "", "2026-03-01T10:00:00.000Z"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Family::newestIsoTimestamp(c.a, c.b), c.newest) << c.a << " / " << c.b;
  }
}

// A policy that exists but names no ticket merge policy counts like automatic, so reviews are
// skipped; having no policy or an explicit review choice keeps them. The cases also follow the
// merged time, which is the newer of the account's 10:00 and the policy's own.
TEST(RivuWorkspaceSettingsMergeTest, ReviewsAreSkippedExactlyUnderAnAutomaticTicketMergePolicy) {
  RivuWorkspaceSettings account = RivuWorkspaceSettings::fromMap(Value::object());
  account.workModel = "gpt-5";
  account.updatedAtIso8601 = "2026-03-01T10:00:00.000Z";
  const auto policy = [](std::optional<RivuMergePolicy> ticket, const char* updated) {
    return RivuOrganizationWorkPolicy{
        .organizationId = "o1", .ticketMergePolicy = ticket, .updatedAtIso8601 = updated};
  };
  // The automatic policy dates from 09:00, so the account's 10:00 stays, while the review policy
  // from 10:05 replaces it.
  const struct {
    const char* what;
    std::optional<RivuOrganizationWorkPolicy> policy;
    bool skipReviews;
    const char* updated;
  } cases[] = {
      {"no policy yet", std::nullopt, false, "2026-03-01T10:00:00.000Z"},
      {"a policy without a ticket merge policy", policy(std::nullopt, "2026-03-01T10:05:00.000Z"),
       true, "2026-03-01T10:05:00.000Z"},
      {"automatic", policy(RivuMergePolicy::automatic, "2026-03-01T09:00:00.000Z"), true,
       "2026-03-01T10:00:00.000Z"},
      {"review", policy(RivuMergePolicy::review, "2026-03-01T10:05:00.000Z"), false,
       "2026-03-01T10:05:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RivuWorkspaceSettings merged = Family::mergedSettings(account, c.policy);
    EXPECT_EQ(merged.skipReviews, c.skipReviews);
    EXPECT_EQ(merged.updatedAtIso8601, c.updated);
    EXPECT_EQ(merged.workModel, "gpt-5");
  }
}

// The settings family over the foundation gateway of a signed-in account, whose primary
// organization is its personal one.
class WorkspaceSettingsTest : public test::FoundationTest {
 protected:
  // The closure captures its own copy of the organization id, since the local string ends with
  // this function.
  std::shared_ptr<Family> familyOver(std::shared_ptr<RivuFoundationGateway> gateway) {
    const std::string organization = personalOrganizationId();
    auto primary = [organization]() -> QCoro::Task<std::string> { co_return organization; };
    return Family::create(std::move(gateway), clock, primary);
  }

  // A backend that stores nothing: the account settings come back as sent, the policy as asked.
  std::shared_ptr<RivuFoundationGatewayImpl> scriptedFoundation() {
    callables->script("setAccountWorkspaceSettings", [this](const Value& payload) {
      Value answer = payload;
      // The tier patch is an instruction about a change, not a setting, so the echoed answer must
      // not hold it.
      answer.erase("ticketWorkProfilePatch");
      answer["updatedAtIso8601"] = clock.now().toIso8601();
      return answer;
    });
    callables->script("setOrganizationWorkPolicy", [this](const Value& payload) {
      return Value{{"policy",
                    {{"ticketMergePolicy", payload.at("ticketMergePolicy")},
                     {"createdAtIso8601", clock.now().toIso8601()},
                     {"updatedAtIso8601", clock.now().toIso8601()}}}};
    });
    // Each call builds another gateway, but they all record into the fixture's one callables
    // object, so a test that loops has to clear the recorded calls itself.
    return RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);
  }

  static RivuWorkspaceSettingsUpdate update() {
    return RivuWorkspaceSettingsUpdate{.notificationPreference = RivuNotificationPreference::always,
                                       .workModel = "gpt-5",
                                       .workReasoningEffort = "high"};
  }
};

TEST_F(WorkspaceSettingsTest, TheLiveSettingsFollowTheAccountAndThePrimaryOrganizationsPolicy) {
  std::shared_ptr<Family> family = familyOver(foundation);
  std::vector<RivuWorkspaceSettings> seen;
  StreamSubscription subscription = family->observeWorkspaceSettings().listen(
      [&seen](const RivuWorkspaceSettings& settings) { seen.push_back(settings); });
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));

  runTask(foundation->setOrganizationWorkPolicy("policy-review-000001", personalOrganizationId(),
                                                RivuMergePolicy::review, std::nullopt));
  // The last value has to be false before the automatic policy is written; otherwise an older true
  // could satisfy the next wait.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.back().skipReviews; }));
  // Makes the second policy the most recent write, so the merged time must come from it.
  clock.advance(std::chrono::minutes(5));
  runTask(foundation->setOrganizationWorkPolicy("policy-automatic-01", personalOrganizationId(),
                                                RivuMergePolicy::automatic, std::nullopt));
  ASSERT_TRUE(test::spinUntil([&] { return seen.back().skipReviews; }));
  EXPECT_EQ(seen.back().updatedAtIso8601, clock.now().toIso8601());

  clock.advance(std::chrono::minutes(5));
  RivuWorkspaceSettingsUpdate saving = update();
  saving.skipReviews = true;
  const RivuWorkspaceSettings saved = runTask(family->updateWorkspaceSettings(saving));
  EXPECT_EQ(saved.workModel, "gpt-5");
  EXPECT_TRUE(saved.skipReviews);
  EXPECT_EQ(saved.updatedAtIso8601, clock.now().toIso8601());
  ASSERT_TRUE(test::spinUntil([&] { return seen.back().workModel == "gpt-5"; }));
  EXPECT_TRUE(seen.back().skipReviews);
  EXPECT_EQ(seen.back().notificationPreference, RivuNotificationPreference::always);
  EXPECT_EQ(family->knownSettings(personalOrganizationId())->toMap(), seen.back().toMap());

  // The same organization id is asked again, so the empty answer can only come from the reset.
  family->resetForAccount();
  EXPECT_EQ(family->knownSettings(personalOrganizationId()), std::nullopt);
}

// No policy is stored in either case, so the family starts from reviews not being skipped: saving
// false changes nothing and makes one call, while saving true adds the policy call after the
// account one.
TEST_F(WorkspaceSettingsTest, ASaveWritesThePolicyOnlyWhenSkippingReviewsChanges) {
  struct Case {
    const char* what;
    bool skipReviews;
    std::vector<std::string> calls;
    std::optional<std::string> ticketMergePolicy;
  };
  const Case cases[] = {
      {"unchanged", false, {"setAccountWorkspaceSettings"}, std::nullopt},
      {"changed",
       true,
       {"setAccountWorkspaceSettings", "setOrganizationWorkPolicy"},
       std::optional<std::string>("automatic")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    callables->calls.clear();
    std::shared_ptr<Family> family = familyOver(scriptedFoundation());
    RivuWorkspaceSettingsUpdate saving = update();
    saving.skipReviews = c.skipReviews;
    const RivuWorkspaceSettings saved = runTask(family->updateWorkspaceSettings(saving));
    std::vector<std::string> names;
    for (const auto& call : callables->calls) names.push_back(call.name);
    EXPECT_EQ(names, c.calls);
    EXPECT_EQ(saved.skipReviews, c.skipReviews);
    EXPECT_EQ(saved.updatedAtIso8601, clock.now().toIso8601());
    if (c.ticketMergePolicy) {
      const Value& policy = callables->calls.at(1).payload;
      EXPECT_EQ(policy.at("ticketMergePolicy"), *c.ticketMergePolicy);
      EXPECT_EQ(policy.at("organizationId"), personalOrganizationId());
      EXPECT_THAT(policy.at("idempotencyKey").get<std::string>(),
                  testing::StartsWith("workspace-policy-"));
    }
  }
}

// Some input is changed on the way: " Claude " is trimmed and lower-cased to "claude", and
// "gemini" is sent as "codex". A reserve of 20 together with the clear flag is sent as null, so
// clearing wins over the given percent.
TEST_F(WorkspaceSettingsTest, ASaveSendsTheBackendAndReserveAsTheCallerGaveThem) {
  // The fields up to sort are what the caller sets, the sent ones what the payload must hold. An
  // empty sentBackend or sentSort means the key is absent, whereas sentReserve is compared as a
  // value, with nullptr for an explicit null.
  struct Case {
    const char* what;
    std::optional<std::string> agentBackend;
    std::optional<std::int64_t> reserve;
    bool clearReserve;
    std::optional<RivuProjectSortOrder> sort;
    std::optional<std::string> sentBackend;
    Value sentReserve;
    std::optional<std::string> sentSort;
  };
  const Case cases[] = {
      {"nothing optional", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, nullptr,
       std::nullopt},
      {"Claude in mixed case", " Claude ", 20, false, RivuProjectSortOrder::lastMessaged, "claude",
       20, "lastMessaged"},
      {"another backend", "gemini", std::nullopt, false, std::nullopt, "codex", nullptr,
       std::nullopt},
      {"a percent given and cleared", std::nullopt, 20, true, std::nullopt, std::nullopt, nullptr,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    callables->calls.clear();
    std::shared_ptr<Family> family = familyOver(scriptedFoundation());
    RivuWorkspaceSettingsUpdate saving = update();
    saving.agentBackend = c.agentBackend;
    saving.agentBackendReservePercent = c.reserve;
    saving.clearAgentBackendReservePercent = c.clearReserve;
    saving.projectSort = c.sort;
    // Only one of the two backend flags is turned off, so a payload that swapped them would fail
    // below.
    saving.codexBackendEnabled = false;
    runTask(family->updateWorkspaceSettings(saving));
    ASSERT_EQ(callables->calls.size(), 1u);
    const Value& sent = callables->calls[0].payload;
    EXPECT_EQ(sent.contains("agentBackend"), c.sentBackend.has_value());
    if (c.sentBackend) {
      EXPECT_EQ(sent.at("agentBackend"), *c.sentBackend);
    }
    // The reserve key is in the payload even when it is null, unlike agentBackend and projectSort,
    // which are left out when unset.
    EXPECT_EQ(sent.at("agentBackendReservePercent"), c.sentReserve);
    EXPECT_EQ(sent.contains("projectSort"), c.sentSort.has_value());
    if (c.sentSort) {
      EXPECT_EQ(sent.at("projectSort"), *c.sentSort);
    }
    EXPECT_EQ(sent.at("notificationPreference"), "always");
    EXPECT_EQ(sent.at("workModel"), "gpt-5");
    EXPECT_EQ(sent.at("workServiceTier"), nullptr);
    EXPECT_EQ(sent.at("codexBackendEnabled"), false);
    EXPECT_EQ(sent.at("claudeBackendEnabled"), true);
    EXPECT_EQ(sent.at("managerChatMayUseUsageReserve"), true);
    EXPECT_FALSE(sent.contains("ticketWorkProfilePatch"));
    EXPECT_FALSE(sent.contains("idempotencyKey"));
  }
}

// The account write has gone through by the time the policy write is refused, which is why two
// calls are recorded. The family still remembers nothing, so a half-finished save is not offered
// as the known settings.
TEST_F(WorkspaceSettingsTest, AFailedPolicyWriteIsRaisedAndRemembersNothing) {
  std::shared_ptr<Family> family = familyOver(scriptedFoundation());
  // Has to follow scriptedFoundation(), which scripts a successful answer under the same name that
  // this one replaces.
  callables->script("setOrganizationWorkPolicy", [](const Value&) -> Value {
    throw CallableError("permission-denied", "Only owners decide the merge policy.");
  });
  RivuWorkspaceSettingsUpdate saving = update();
  saving.skipReviews = true;
  EXPECT_THAT(family->updateWorkspaceSettings(saving),
              FailsWithCode<RivuFoundationException>("permission-denied"));
  EXPECT_EQ(callables->calls.size(), 2u);
  EXPECT_EQ(family->knownSettings(personalOrganizationId()), std::nullopt);
}

TEST_F(WorkspaceSettingsTest, ATicketWorkTierIsSavedWithTheCurrentSettingsAndReviewChoice) {
  std::shared_ptr<Family> family = familyOver(foundation);
  RivuWorkspaceSettingsUpdate saving = update();
  saving.skipReviews = true;
  // The opposite of the default, so a tier save that fell back to defaults would be noticed.
  saving.managerChatMayUseUsageReserve = false;
  runTask(family->updateWorkspaceSettings(saving));

  const RivuWorkspaceSettings tiered = runTask(family->updateTicketWorkTier(
      RivuWorkTierAssignment{.model = "opus", .reasoning = "max"}, "claude", "complex"));
  EXPECT_EQ(tiered.ticketWorkProfile.assignmentFor("claude", "complex"),
            (RivuWorkTierAssignment{.model = "opus", .reasoning = "max"}));
  EXPECT_TRUE(tiered.skipReviews);
  EXPECT_EQ(tiered.workModel, "gpt-5");
  EXPECT_EQ(tiered.managerChatMayUseUsageReserve, false);
  EXPECT_EQ(family->knownSettings(personalOrganizationId())->toMap(), tiered.toMap());

  // The account's own settings hold the tier, as another screen reads them.
  const RivuWorkspaceSettings stored =
      runTask(foundation->observeAccountWorkspaceSettings().firstWhere(
          [](const RivuWorkspaceSettings& settings) {
            return !settings.ticketWorkProfile.isEmpty();
          }));
  EXPECT_EQ(stored.ticketWorkProfile, tiered.ticketWorkProfile);

  // Passing no assignment removes the tier, and as it was the only one, the whole profile becomes
  // empty.
  const RivuWorkspaceSettings cleared =
      runTask(family->updateTicketWorkTier(std::nullopt, "claude", "complex"));
  EXPECT_TRUE(cleared.ticketWorkProfile.isEmpty());
}

TEST_F(WorkspaceSettingsTest, WithoutAPrimaryOrganizationTheSettingsFailWithItsError) {
  // The co_return after the throw is not reached, but it makes the lambda a coroutine. Without it
  // the exception would leave the call itself instead of being delivered by the awaited task.
  auto failing = []() -> QCoro::Task<std::string> {
    throw PlatformStateError("The signed-in account changed while loading projects.");
    co_return std::string();
  };
  std::shared_ptr<Family> family = Family::create(foundation, clock, failing);
  EXPECT_THAT(
      family->updateWorkspaceSettings(update()),
      FailsWithCode("invalid_state", "The signed-in account changed while loading projects."));
  std::exception_ptr failure;
  StreamSubscription subscription = family->observeWorkspaceSettings().listen(
      [](const RivuWorkspaceSettings&) { ADD_FAILURE() << "no settings expected"; },
      [&failure](std::exception_ptr error) { failure = error; });
  ASSERT_TRUE(test::spinUntil([&] { return failure != nullptr; }));
}

// Null, a string where a map belongs and an empty map must all read as the settings decoded from
// an empty map, so a malformed entry does not break the account's stream.
TEST_F(WorkspaceSettingsTest, AnAccountWithoutUsableSettingsHasTheDefaultOnes) {
  const std::string account = "ostrel/v2/accounts/" + accountId();
  const Value defaults = RivuWorkspaceSettings::fromMap(Value::object()).toMap();
  for (const Value& stored : {Value(nullptr), Value("always"), Value::object()}) {
    SCOPED_TRACE(stored.dump());
    storeTrusted(account, Value{{"displayName", "Alice"}, {"workspaceSettings", stored}});
    const RivuWorkspaceSettings settings =
        runTask(foundation->observeAccountWorkspaceSettings().firstWhere(
            [](const RivuWorkspaceSettings& read) { return read.workModel == std::nullopt; }));
    EXPECT_EQ(settings.toMap(), defaults);
  }
  // A usable map must still be read, here with a single field. It comes last so that the wait for
  // a model cannot be met by the defaults of an earlier round.
  storeTrusted(account, Value{{"workspaceSettings", {{"workModel", "gpt-5"}}}});
  EXPECT_EQ(
      runTask(foundation->observeAccountWorkspaceSettings().firstWhere(
                  [](const RivuWorkspaceSettings& read) { return read.workModel.has_value(); }))
          .workModel,
      "gpt-5");
}

// The replaced answer is a plain string, which cannot be decoded as settings, so the write is
// reported as data loss even though the callable itself succeeded.
TEST_F(WorkspaceSettingsTest, AnAccountSettingsAnswerThatIsNoMapIsDataLoss) {
  auto scripted = scriptedFoundation();
  callables->script("setAccountWorkspaceSettings", [](const Value&) { return Value("saved"); });
  EXPECT_THAT(scripted->setAccountWorkspaceSettings({}),
              FailsWithCode<RivuFoundationException>(
                  "data-loss", "Trevix Rivu received invalid account settings."));
}

// Waiting for the end of the stream before counting makes the size of one final. The family is
// held only by a temporary, so the test keeps no reference to it while the stream runs.
TEST_F(WorkspaceSettingsTest, TheModelCatalogIsOneEmptyList) {
  std::vector<std::vector<RivuModelOption>> seen;
  bool ended = false;
  StreamSubscription subscription =
      familyOver(foundation)
          ->observeModelCatalog()
          .listen([&seen](const std::vector<RivuModelOption>& options) { seen.push_back(options); },
                  {}, [&ended] { ended = true; });
  ASSERT_TRUE(test::spinUntil([&] { return ended; }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].empty());
}

// With a backend but no tier the patch is left out, since both are needed to say which assignment
// changes. Once both are present, an unset assignment is sent as null, which asks for the tier to
// be cleared.
TEST_F(WorkspaceSettingsTest, TheAccountSettingsPayloadPatchesATierOnlyWithBackendAndTier) {
  RivuAccountWorkspaceSettingsUpdate write{.ticketWorkProfileBackend = "claude"};
  EXPECT_FALSE(RivuFoundationWorkspaceSettings::accountWorkspaceSettingsPayload(write).contains(
      "ticketWorkProfilePatch"));
  write.ticketWorkProfileTier = "complex";
  const Value payload = RivuFoundationWorkspaceSettings::accountWorkspaceSettingsPayload(write);
  EXPECT_EQ(payload.at("ticketWorkProfilePatch"),
            (Value{{"backend", "claude"}, {"tier", "complex"}, {"assignment", nullptr}}));
  // ElementsAre compares order as well as content, so the list fixes what an almost empty update
  // sends: agentBackend and projectSort are missing, the other fields are there.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              testing::ElementsAre("notificationPreference", "workModel", "workReasoningEffort",
                                   "workServiceTier", "codexBackendEnabled", "claudeBackendEnabled",
                                   "agentBackendReservePercent", "managerChatMayUseUsageReserve",
                                   "ticketWorkProfilePatch"));
}

}  // namespace
}  // namespace trevix
