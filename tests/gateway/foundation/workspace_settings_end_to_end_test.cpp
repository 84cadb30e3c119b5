/*
 * Saves an account's workspace settings through the embedded backend's callable and checks that
 * the answer agrees with what the account document then holds. Signing in comes first, because
 * both the save and the reading back are done as the current user. The cases start from one valid
 * payload and change it: a later save adds a work profile assignment, while a bad value or a
 * missing sign-in makes the save fail.
 */
#include "gateway/foundation/rivu_workspace_settings_write.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "models/rivu_workspace_settings.h"
#include "support/email_sign_in_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// The account settings write of the application against the embedded backend's own callable,
// for a user signed in by e-mail code.
class WorkspaceSettingsEndToEndTest : public test::EmailSignInTest {
 protected:
  // The request has to finish before the code is looked up, since mailedCode reads what was mailed
  // to the address; the challenge id from the request then ties the code to it.
  void SetUp() override {
    const RivuOtpRequestResult requested =
        runTask(gateway.requestEmailOtp(kDevice, kAddress, "settings-request-0001"));
    runTask(gateway.verifyEmailOtp({.challengeId = requested.challenge.challengeId,
                                    .code = mailedCode(kAddress),
                                    .deviceId = kDevice,
                                    .email = kAddress,
                                    .idempotencyKey = "settings-verify-00001"}));
    // A fatal failure here keeps the test body from running, where storedSettings would
    // dereference a missing user.
    ASSERT_TRUE(auth->currentUser());
  }

  // Hands back the task without running it, so a case can either take its value with runTask or
  // give it to a failure matcher.
  QCoro::Task<Value> save(Value payload) {
    return RivuWorkspaceSettingsWrite::send(backend->services().functions, std::move(payload),
                                            clock);
  }

  // The settings as the account document holds them, read by the signed-in client.
  RivuWorkspaceSettings storedSettings() {
    // The path is built from the current user's uid, so this cannot be called after signing out.
    const DocumentSnapshot account = runTask(backend->documents().get(
        DocumentReference("ostrel/v2/accounts/" + auth->currentUser()->uid), Source::Server));
    return RivuWorkspaceSettings::fromMap(toValue(account.data().at("workspaceSettings")));
  }

  static Value payload() {
    return Value{{"notificationPreference", "always"},
                 {"workModel", "gpt-5"},
                 {"workReasoningEffort", "high"},
                 {"workServiceTier", nullptr},
                 {"agentBackend", "claude"},
                 {"codexBackendEnabled", true},
                 {"claudeBackendEnabled", true},
                 {"agentBackendReservePercent", 1'015'030},
                 {"managerChatMayUseUsageReserve", false},
                 {"projectSort", "lastMessaged"}};
  }
};

TEST_F(WorkspaceSettingsEndToEndTest, SavedSettingsComeBackAndStayOnTheAccount) {
  const RivuWorkspaceSettings saved = RivuWorkspaceSettings::fromMap(runTask(save(payload())));
  EXPECT_EQ(saved.notificationPreference, RivuNotificationPreference::always);
  EXPECT_EQ(saved.workModel, "gpt-5");
  EXPECT_EQ(saved.workReasoningEffort, "high");
  EXPECT_EQ(saved.workServiceTier, std::nullopt);
  EXPECT_EQ(saved.resolvedAgentBackend(), "claude");
  // One stored number carries both reserves: 1'015'030 is read as 15 for codex and 30 for claude,
  // from the digit groups 015 and 030.
  EXPECT_EQ(saved.agentBackendReservePercentFor("codex"), 15);
  EXPECT_EQ(saved.agentBackendReservePercentFor("claude"), 30);
  EXPECT_EQ(saved.managerChatMayUseUsageReserve, false);
  EXPECT_EQ(saved.projectSort, RivuProjectSortOrder::lastMessaged);
  EXPECT_EQ(saved.updatedAtIso8601, clock.now().toIso8601());
  // Comparing the maps covers all the exported fields at once, including those not checked one by
  // one above.
  EXPECT_EQ(storedSettings().toMap(), saved.toMap());

  // A tier of the ticket work profile, set by a later save, joins what was stored.
  Value patched = payload();
  patched["ticketWorkProfilePatch"] =
      Value{{"backend", "claude"},
            {"tier", "complex"},
            {"assignment", Value{{"model", "opus"}, {"reasoning", "max"}}}};
  const RivuWorkspaceSettings withTier = RivuWorkspaceSettings::fromMap(runTask(save(patched)));
  // The lookup uses "Claude" and " complex" although the patch says "claude" and "complex": letter
  // case in the backend and a leading space in the tier make no difference.
  const auto assignment = withTier.ticketWorkProfile.assignmentFor("Claude", " complex");
  ASSERT_TRUE(assignment);
  EXPECT_EQ(assignment->model, "opus");
  EXPECT_EQ(storedSettings().toMap(), withTier.toMap());
}

TEST_F(WorkspaceSettingsEndToEndTest, ARefusedSaveIsRaisedAndNeedsASignedInUser) {
  Value malformed = payload();
  malformed["agentBackendReservePercent"] = 250;
  EXPECT_THAT(save(malformed),
              FailsWithCode<CallableError>(
                  "invalid-argument", "The setting \"agentBackendReservePercent\" is invalid."));
  // Has to follow the malformed save, which needs the user. The payload is valid again, so the
  // missing sign-in is the only reason left for the refusal.
  runTask(auth->signOut());
  EXPECT_THAT(save(payload()), FailsWithCode<CallableError>("unauthenticated"));
}

}  // namespace
}  // namespace trevix
