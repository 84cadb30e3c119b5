/*
 * Tests the gateway calls that bring a validated run candidate into the default branch of a local
 * repository, and the recovery calls that settle an integration cut short. The first fixture
 * scripts the backend's answers to check the payloads sent and the rules by which replies are
 * accepted. The second runs against the embedded backend, where the order matters: claim,
 * checkpoint, validate, prepare, authorize, then record and complete, or abandon. A lease and its
 * fence run through these steps, and the authorization id ties the later ones, recovery included,
 * to the same integration.
 */
#include "gateway/host/rivu_local_integration.h"

#include "gateway/core/rivu_host_gateway_exception.h"
#include "models/rivu_run.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using Directive = RivuLocalIntegrationRecoveryDirective;

// The sessionId has to equal the one in the fixture's launch identity. The gateway refuses a lease
// from another session before it sends anything, so with a different value the scripted answers
// would not be reached.
RivuRunLease scriptedLease() {
  return RivuRunLease{.organizationId = "org-1",
                      .runId = "run-1",
                      .ticketId = "ticket-1",
                      .hostId = "host-1",
                      .sessionId = "session-1",
                      .leaseToken = "token-1",
                      .fence = 2};
}

// The id and digest here come back in scriptedIntent() and the scripted authorization, so change
// them together.
RivuCandidateValidationRecord scriptedValidation() {
  return RivuCandidateValidationRecord{.candidateValidationId = "cp-1-main-preview",
                                       .checkpointId = "cp-1",
                                       .candidateRevision = "abc",
                                       .digest = "d1"};
}

// The runId and authorizationId agree with recovery(), because an answer that names another run or
// authorization is refused as mismatched. The two time fields, validatedAt and commitTimestamp,
// are left at their defaults, and the payload test expects their keys to be sent all the same.
RivuLocalIntegrationRecoveryIntent scriptedIntent() {
  return RivuLocalIntegrationRecoveryIntent{.organizationId = "org-1",
                                            .projectId = "project-1",
                                            .repositoryId = "repo-1",
                                            .runId = "run-1",
                                            .ticketId = "ticket-1",
                                            .authorizationId = "auth-1",
                                            .authorizationFence = 2,
                                            .candidateValidationId = "cp-1-main-preview",
                                            .validationDigest = "d1",
                                            .checkpointId = "cp-1",
                                            .candidateRevision = "abc",
                                            .candidateBaseRevision = "base",
                                            .currentDefaultBranchRevision = "main-1",
                                            .defaultBranch = "main",
                                            .commitMessage = "A ticket",
                                            .integratedRevision = "squash-1",
                                            .validationStepKeys = {"build"}};
}

// The local integration answers, scripted.
class LocalIntegrationAnswersTest : public test::EmbeddedBackendTest {
 protected:
  // The environment lookup answers nothing for any name, so variables set on the test machine
  // cannot change how the gateway behaves.
  RivuHostGatewayImpl hosts{callables, std::make_shared<test::MemoryInstallIdentityStore>(),
                            [](const char*) { return std::optional<std::string>(); }};
  // The proof comes from a generator, so tests check that a hostProof key is sent and do not
  // compare its value.
  const RivuHostLaunchIdentity identity{"host-1", "session-1",
                                        RivuIdentifierGenerator::hostProof()};

  // Replies with a fixed value whatever the payload. The lambda holds its own copy, so a test may
  // go on changing its Value. Scripting the same name again takes over from the earlier reply,
  // which the loops over broken answers depend on.
  void answer(const char* name, Value value) {
    callables->script(name, [value](const Value&) { return value; });
  }
  // Only the idempotency key varies between steps. The base revision main-1 is also the one that
  // an abandonment answer has to echo.
  static RivuLocalIntegrationStep step(std::string key) {
    return RivuLocalIntegrationStep{.currentDefaultBranchRevision = "main-1",
                                    .idempotencyKey = std::move(key),
                                    .validation = scriptedValidation()};
  }
  // A complete answer that decodes. Tests start from a new copy and break one field, so a failure
  // points at that field alone.
  static Value authorization() {
    return Value{{"authorizationId", "auth-1"},
                 {"runId", "run-1"},
                 {"ticketId", "ticket-1"},
                 {"repositoryId", "repo-1"},
                 {"candidateValidationId", "cp-1-main-preview"},
                 {"checkpointId", "cp-1"},
                 {"candidateRevision", "abc"},
                 {"candidateBaseRevision", "base"},
                 {"currentDefaultBranchRevision", "main-1"},
                 {"defaultBranch", "main"},
                 {"commitMessage", "A ticket"},
                 {"commitTimestampIso8601", "2026-12-16T12:00:00Z"},
                 {"authorizedLeaseFence", 2},
                 {"recoveryScope", "same-host"}};
  }
  // The smallest answer accepted for the action complete: it carries an expected revision but no
  // resolution and no cleanup fields, which shows that those may be absent.
  static Value recovery() {
    return Value{{"runId", "run-1"},
                 {"authorizationId", "auth-1"},
                 {"action", "complete"},
                 {"expectedManagedRevision", "squash-1"}};
  }
};

// Decodes one good answer, checks the request that was sent for it, and then shows that a single
// bad field makes the whole answer fail instead of being replaced by a default.
TEST_F(LocalIntegrationAnswersTest, AuthorizationsDecodeByTheirRules) {
  answer("authorizeLocalRunIntegration", authorization());
  const RivuLocalIntegrationAuthorization granted = runTask(hosts.authorizeLocalRunIntegration(
      identity, scriptedLease(), step("local-authorization:d1")));
  EXPECT_EQ(granted.authorizedLeaseFence, 2);
  EXPECT_EQ(granted.commitTimestamp, parseIso8601("2026-12-16T12:00:00Z"));
  EXPECT_EQ(granted.recoveryScope, "same-host");
  // A reference is enough here because it is read before the next call adds to the list. The
  // recovery test below takes copies, since it makes further calls.
  const Value& sent = callables->calls.back().payload;
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  // ElementsAre checks the order as well as the names. The expected list is not alphabetical, so
  // Value has to keep its keys in the order they were inserted.
  EXPECT_THAT(keys,
              testing::ElementsAre("organizationId", "runId", "hostId", "sessionId", "hostProof",
                                   "leaseToken", "fence", "candidateValidationId",
                                   "currentDefaultBranchRevision", "idempotencyKey"));
  EXPECT_EQ(sent["idempotencyKey"], "local-authorization:d1");

  // Each row breaks one rule: a fence of 0 is a number but too low, "2" has the right digits but
  // the wrong type, "soon" is no timestamp, and neither null nor an empty string counts as a given
  // text. The first row spells out its pair type so that the type of the list can be deduced; the
  // bare braces after it follow.
  for (const auto& [key, value] : {std::pair<const char*, Value>{"authorizedLeaseFence", 0},
                                   {"authorizedLeaseFence", "2"},
                                   {"commitTimestampIso8601", "soon"},
                                   {"recoveryScope", nullptr},
                                   {"candidateBaseRevision", ""}}) {
    SCOPED_TRACE(std::string(key) + "=" + value.dump());
    // Starts again from a good answer, so the damage of one row does not carry into the next. Two
    // rows break the same key in different ways.
    Value broken = authorization();
    broken[key] = value;
    answer("authorizeLocalRunIntegration", broken);
    EXPECT_THAT(hosts.authorizeLocalRunIntegration(identity, scriptedLease(), step("k")),
                FailsWithCode<RivuHostGatewayException>(
                    "data-loss", "Trevix Rivu received an incomplete host response."));
  }
}

// An abandonment is believed only if the answer names the same run, authorization and base
// revision as the request.
TEST_F(LocalIntegrationAnswersTest, AnAbandonmentMustEchoWhatWasAbandoned) {
  // Only the id is filled in. The echo of run-1 and main-1 is still accepted, so the gateway
  // cannot be comparing those two with this object; the lease and the step are what carry them.
  const RivuLocalIntegrationAuthorization granted{.authorizationId = "auth-1"};
  const Value echo{{"runId", "run-1"},
                   {"authorizationId", "auth-1"},
                   {"currentDefaultBranchRevision", "main-1"}};
  answer("abandonLocalRunIntegration", echo);
  runTask(hosts.abandonLocalRunIntegration(identity, scriptedLease(), granted,
                                           step("abandon-local-integration:auth-1")));
  for (const auto& [key, value] : {std::pair<const char*, Value>{"authorizationId", "auth-2"},
                                   {"runId", "run-2"},
                                   {"currentDefaultBranchRevision", "main-0"}}) {
    SCOPED_TRACE(key);
    Value other = echo;
    other[key] = value;
    answer("abandonLocalRunIntegration", other);
    EXPECT_THAT(hosts.abandonLocalRunIntegration(identity, scriptedLease(), granted, step("k")),
                FailsWithCode<RivuHostGatewayException>(
                    "data-loss", "Trevix Rivu received a mismatched abandonment response."));
  }
}

// Compares the payloads of the three recovery actions, inspect, complete and confirmRollback,
// which go to the same callable and differ in their optional fields and idempotency keys.
TEST_F(LocalIntegrationAnswersTest, RecoveryPayloadsCarryWhatTheirActionNeeds) {
  answer("recoverLocalRunIntegration", recovery());
  const RivuLocalIntegrationRecoveryResult inspected =
      runTask(hosts.invokeLocalRunIntegrationRecovery(
          identity,
          RivuLocalIntegrationRecoveryRequest{.action = "inspect",
                                              .idempotencyKey = "local-integration:auth-1",
                                              .intent = scriptedIntent()}));
  EXPECT_EQ(inspected.directive, Directive::complete);
  EXPECT_EQ(inspected.resolution, std::nullopt);
  const Value inspect = callables->calls.back().payload;
  // An inspection has no managed revision to report, yet the key must be there and hold null,
  // while receipts and cleanup context are left out altogether. ASSERT stops the test here if the
  // key is missing, because indexing a const Value with an absent key is not defined.
  ASSERT_TRUE(inspect.contains("managedDefaultBranchRevision"));
  EXPECT_TRUE(inspect["managedDefaultBranchRevision"].is_null());
  EXPECT_FALSE(inspect.contains("deliveryReceipts"));
  EXPECT_FALSE(inspect.contains("completionCleanupContext"));
  // Value{"build"} is an array with one element, not a plain string, which matches the list of
  // step keys in the intent.
  EXPECT_EQ(inspect["validationStepKeys"], (Value{"build"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : inspect.items()) keys.push_back(key);
  // The hostId, sessionId and hostProof come from the launch identity, as the intent has no such
  // fields. The rest of the description of the integration is copied from the intent.
  EXPECT_THAT(keys,
              testing::ElementsAre(
                  "action", "organizationId", "projectId", "repositoryId", "runId", "ticketId",
                  "hostId", "sessionId", "hostProof", "authorizationId", "authorizationFence",
                  "candidateValidationId", "validationDigest", "validatedAtIso8601", "checkpointId",
                  "candidateRevision", "candidateBaseRevision", "currentDefaultBranchRevision",
                  "defaultBranch", "commitMessage", "commitTimestampIso8601", "integratedRevision",
                  "validationStepKeys", "managedDefaultBranchRevision", "idempotencyKey"));

  // An empty receipt list is sent as an empty array when completing, unlike the inspection above,
  // where the key is absent. The caller passes no idempotency key here: the gateway builds it from
  // a fixed prefix and the authorization id.
  runTask(hosts.completeLocalRunIntegrationRecovery(identity, scriptedIntent(), "squash-1",
                                                    std::nullopt, {}));
  const Value complete = callables->calls.back().payload;
  EXPECT_EQ(complete["action"], "complete");
  EXPECT_EQ(complete["deliveryReceipts"], Value::array());
  EXPECT_EQ(complete["managedDefaultBranchRevision"], "squash-1");
  EXPECT_EQ(complete["idempotencyKey"], "local-integration-recovery-complete:auth-1");

  // A rollback reports the revision the managed branch is back at, main-1, and carries no
  // receipts. Its key has a prefix of its own, so it cannot be taken for a repeat of the
  // completion for the same authorization.
  runTask(hosts.confirmLocalRunIntegrationRollback(identity, scriptedIntent(), "main-1"));
  const Value rollback = callables->calls.back().payload;
  EXPECT_EQ(rollback["action"], "confirmRollback");
  EXPECT_FALSE(rollback.contains("deliveryReceipts"));
  EXPECT_EQ(rollback["managedDefaultBranchRevision"], "main-1");
  EXPECT_EQ(rollback["idempotencyKey"], "local-integration-recovery-rollback:auth-1");
}

// Recovery keys may not exceed 160 characters, and a repeated attempt must produce the same key
// again, or a retry would look like a new request.
TEST_F(LocalIntegrationAnswersTest, RecoveryKeysOfALongAuthorizationAreBoundedAndRepeat) {
  // The reply has to copy the id from the payload, because the fixed auth-1 in recovery() would be
  // refused as a mismatch for the long id used here.
  callables->script("recoverLocalRunIntegration", [](const Value& payload) {
    Value answer = recovery();
    answer["authorizationId"] = payload["authorizationId"];
    return answer;
  });
  RivuLocalIntegrationRecoveryIntent intent = scriptedIntent();
  // Either prefix has 36 characters, so simply appending this id would give 36 + 150 = 186, which
  // is over the limit and forces the key to be shortened.
  intent.authorizationId = std::string(150, 'x');
  std::vector<std::string> keys;
  // Two rounds leave the completion keys at indexes 0 and 2 and the rollback keys at 1 and 3,
  // which are the pairs compared below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    runTask(
        hosts.completeLocalRunIntegrationRecovery(identity, intent, "squash-1", std::nullopt, {}));
    keys.push_back(callables->calls.back().payload["idempotencyKey"]);
    runTask(hosts.confirmLocalRunIntegrationRollback(identity, intent, "main-1"));
    keys.push_back(callables->calls.back().payload["idempotencyKey"]);
  }
  for (const std::string& key : keys) EXPECT_LE(key.size(), 160u) << key;
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix check:
  // the action stays readable even when the key is shortened.
  EXPECT_EQ(keys[0].rfind("local-integration-recovery-complete:", 0), 0u);
  EXPECT_EQ(keys[1].rfind("local-integration-recovery-rollback:", 0), 0u);
  EXPECT_EQ(keys[0], keys[2]);
  EXPECT_EQ(keys[1], keys[3]);
}

// Breaks one rule of a recovery answer at a time and checks the exact message, so that mismatched,
// incomplete, unknown directive and bad authority stay distinct failures.
TEST_F(LocalIntegrationAnswersTest, RecoveryAnswersFailWithTheTextOfTheirFirstBrokenRule) {
  // Returns a good answer with one key changed, or removed when the value is the discarded marker.
  // Null could not serve as that marker, since it is a value that an answer may really hold.
  const auto with = [](const char* key, Value value) {
    Value given = recovery();
    if (value.is_discarded()) {
      given.erase(key);
    } else {
      given[key] = std::move(value);
    }
    return given;
  };
  const Value absent = Value(Value::value_t::discarded);
  const std::string incomplete = "Trevix Rivu received an incomplete host response.";
  // Directives match exactly: "Resume" and " resume" are refused, with no folding of case and no
  // trimming. A missing action counts as incomplete, while an unknown one is an invalid directive.
  // The cleanup id and the resolution may be absent, but when present with the wrong type, as 7 or
  // true, they make the answer fail. For the action complete the expected revision is required.
  const struct {
    Value answer;
    std::string message;
  } cases[] = {
      {with("runId", "run-2"), "Trevix Rivu received a mismatched local recovery response."},
      {with("authorizationId", "auth-2"),
       "Trevix Rivu received a mismatched local recovery response."},
      {with("runId", absent), incomplete},
      {with("action", "Resume"), "Trevix Rivu received an invalid local recovery directive."},
      {with("action", " resume"), "Trevix Rivu received an invalid local recovery directive."},
      {with("action", absent), incomplete},
      {with("completionCleanupId", 7), "Trevix Rivu received incomplete local recovery authority."},
      {with("resolution", true), "Trevix Rivu received incomplete local recovery authority."},
      {with("expectedManagedRevision", absent), incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    answer("recoverLocalRunIntegration", c.answer);
    EXPECT_THAT(hosts.invokeLocalRunIntegrationRecovery(
                    identity,
                    RivuLocalIntegrationRecoveryRequest{
                        .action = "inspect", .idempotencyKey = "k", .intent = scriptedIntent()}),
                FailsWithCode<RivuHostGatewayException>("data-loss", c.message));
  }
  // The counterpart to the type failures above: the same cleanup id and resolution, now given as
  // strings, are accepted along with a cleanup state.
  Value resolved = with("action", "resolved");
  resolved["resolution"] = "completed";
  resolved["completionCleanupId"] = "cleanup-run-1";
  resolved["completionCleanupState"] = "claimed";
  answer("recoverLocalRunIntegration", resolved);
  const RivuLocalIntegrationRecoveryResult result = runTask(hosts.invokeLocalRunIntegrationRecovery(
      identity, RivuLocalIntegrationRecoveryRequest{
                    .action = "inspect", .idempotencyKey = "k", .intent = scriptedIntent()}));
  EXPECT_EQ(result.directive, Directive::resolved);
  EXPECT_EQ(result.completionCleanupState, "claimed");
}

// The local path against the embedded backend's own handlers.
class LocalIntegrationEndToEndTest : public test::HostGatewayTest {
 protected:
  // The base fixture is set up first because seed() writes through what it provides. The
  // repository's id and its default branch main are the values that the authorization later
  // reports.
  void SetUp() override {
    HostGatewayTest::SetUp();
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1",
         Value{{"name", "app"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
  }

  // What the steps after validation need: the lease that proves the right to act on the run, and
  // the record of what was validated.
  struct Delivered {
    RivuRunLease lease;
    RivuCandidateValidationRecord validation;
  };
  // A claimed run whose validated candidate "cand-1" is recorded.
  Delivered validated(const RivuHostLaunchIdentity& launch, const std::string& runId) {
    // The order is fixed: the claim gives the lease that the other two calls need, and the
    // validation refers to the checkpoint that was just saved. The checkpoint's base, main-1,
    // equals the default branch revision in step(), so the candidate is not behind its branch.
    const RivuRunLease lease = claim(launch, runId);
    const RivuRunCheckpoint checkpoint{.id = "cp-1",
                                       .branch = "rivu/ticket-1",
                                       .commitSha = "cand-1",
                                       .baseCommitSha = "main-1",
                                       .message = "Add the parser",
                                       .paths = {"src/parser.cpp"}};
    runTask(gateway->checkpointRun(launch, lease, std::nullopt, checkpoint, false));
    const RivuCandidateValidation validation{.stepKeys = {"build"},
                                             .summary = "Passed.",
                                             .validationId = "cp-1-main-preview",
                                             .validationLaneRevision = "lane-1"};
    return Delivered{
        lease, runTask(gateway->recordCandidateValidation(launch, lease, checkpoint, validation))};
  }
  // The key joins session and run, so when a restarted host claims run-1 again, its claim is a
  // request of its own and not a repeat of the one made by the earlier session.
  RivuRunLease claim(const RivuHostLaunchIdentity& launch, const std::string& runId) {
    return runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = runId,
                             .idempotencyKey = "claim:" + launch.sessionId() + ":" + runId}));
  }
  static RivuLocalIntegrationStep step(const Delivered& delivered, std::string key) {
    return RivuLocalIntegrationStep{.currentDefaultBranchRevision = "main-1",
                                    .idempotencyKey = std::move(key),
                                    .validation = delivered.validation};
  }
  // Preparing comes first because it settles whether the candidate may merge; a candidate left at
  // review is refused by the authorize call. Runs used here therefore need a policy that allows
  // merging, such as mergeWhenReady.
  RivuLocalIntegrationAuthorization authorize(const RivuHostLaunchIdentity& launch,
                                              const Delivered& delivered) {
    const RivuCandidateReadiness ready = runTask(gateway->prepareLocalRunIntegration(
        launch, delivered.lease,
        step(delivered, "local-candidate-ready:" + delivered.validation.digest)));
    EXPECT_EQ(ready.disposition, RivuCandidateDeliveryDisposition::mergeAuthorized);
    return runTask(gateway->authorizeLocalRunIntegration(
        launch, delivered.lease,
        step(delivered, "local-authorization:" + delivered.validation.digest)));
  }
  // The key depends only on the authorization, so calling this twice with the same arguments
  // repeats one request. The success test uses that to check the idempotent answer.
  RivuLocalIntegrationResult record(const RivuHostLaunchIdentity& launch,
                                    const Delivered& delivered,
                                    const RivuLocalIntegrationAuthorization& authorization) {
    return runTask(gateway->recordLocalRunIntegration(
        launch, delivered.lease,
        RivuLocalIntegrationRecord{
            .authorization = authorization,
            .idempotencyKey = "local-integration:" + authorization.authorizationId,
            .integratedRevision = "squash-1",
            .mainLaneRevision = "lane-main-1",
            .stepKeys = {"squash", "verify"},
            .validation = delivered.validation}));
  }
  // Builds the intent that a restarted host would present, from the authorization and the
  // validation. The fence is copied from the authorization passed in, so an intent built before
  // the run is authorized again keeps the old fence and is turned away. The integrated revision is
  // the same squash-1 that record() reports.
  static RivuLocalIntegrationRecoveryIntent intentOf(
      const RivuLocalIntegrationAuthorization& authorization,
      const RivuCandidateValidationRecord& validation) {
    return RivuLocalIntegrationRecoveryIntent{
        .organizationId = kOrganization,
        .projectId = kProject,
        .repositoryId = authorization.repositoryId,
        .runId = authorization.runId,
        .ticketId = authorization.ticketId,
        .authorizationId = authorization.authorizationId,
        .authorizationFence = authorization.authorizedLeaseFence,
        .candidateValidationId = authorization.candidateValidationId,
        .validationDigest = validation.digest,
        .validatedAt = validation.validatedAt,
        .checkpointId = authorization.checkpointId,
        .candidateRevision = authorization.candidateRevision,
        .candidateBaseRevision = authorization.candidateBaseRevision,
        .currentDefaultBranchRevision = authorization.currentDefaultBranchRevision,
        .defaultBranch = authorization.defaultBranch,
        .commitMessage = authorization.commitMessage,
        .commitTimestamp = authorization.commitTimestamp,
        .integratedRevision = "squash-1",
        .validationStepKeys = {"build"}};
  }
  // For inspections that should succeed; those expected to fail call the gateway directly so that
  // the matcher sees the error. The key repeats for a given authorization, yet the answer follows
  // the current state: one intent yields rollback and, after the rollback is confirmed, resolved.
  RivuLocalIntegrationRecoveryResult inspect(const RivuHostLaunchIdentity& launch,
                                             const RivuLocalIntegrationRecoveryIntent& intent) {
    return runTask(gateway->invokeLocalRunIntegrationRecovery(
        launch, RivuLocalIntegrationRecoveryRequest{
                    .action = "inspect",
                    .idempotencyKey = "local-integration:" + intent.authorizationId,
                    .intent = intent}));
  }
};

// Walks the path without interruption from claim to completion, checking that values settled in
// one step turn up unchanged in the next.
TEST_F(LocalIntegrationEndToEndTest, ALocalIntegrationIsAuthorizedRecordedAndCompleted) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // With mergeWhenReady on the run itself, neither the ticket nor the organization has to be asked
  // for a merge policy.
  seedRun("run-1", Value{{"mergeWhenReady", true}});
  const Delivered delivered = validated(launch, "run-1");
  const RivuLocalIntegrationAuthorization authorization = authorize(launch, delivered);
  EXPECT_EQ(authorization.runId, "run-1");
  EXPECT_EQ(authorization.repositoryId, "repo-1");
  EXPECT_EQ(authorization.defaultBranch, "main");
  EXPECT_EQ(authorization.candidateRevision, "cand-1");
  EXPECT_EQ(authorization.currentDefaultBranchRevision, "main-1");
  // The message is the ticket's title, not the text "Add the parser" that the checkpoint carries.
  EXPECT_EQ(authorization.commitMessage, "A ticket");
  EXPECT_EQ(authorization.commitTimestamp, clock.now());
  EXPECT_EQ(authorization.authorizedLeaseFence, delivered.lease.fence);
  EXPECT_EQ(authorization.recoveryScope, "same-host");
  // Asked again, the same authorization.
  advance(std::chrono::seconds(3));
  // Three seconds have passed and the key is a new one, but the commit time is still that of the
  // first call. The stored authorization is handed back instead of a fresh one.
  EXPECT_EQ(runTask(gateway->authorizeLocalRunIntegration(launch, delivered.lease,
                                                          step(delivered, "again")))
                .commitTimestamp,
            authorization.commitTimestamp);

  const RivuLocalIntegrationResult merged = record(launch, delivered, authorization);
  EXPECT_FALSE(merged.idempotent);
  EXPECT_EQ(merged.mergeCommitSha, "squash-1");
  EXPECT_EQ(merged.defaultBranchRevision, "squash-1");
  EXPECT_EQ(merged.mergeMethod, "squash");
  EXPECT_EQ(merged.recoveryScope, "same-host");
  EXPECT_EQ(merged.integrationVerificationId, authorization.authorizationId);
  // The same record sent again is answered as a repeat and keeps its verification id, so a host
  // that lost the first reply can simply retry.
  const RivuLocalIntegrationResult again = record(launch, delivered, authorization);
  EXPECT_TRUE(again.idempotent);
  EXPECT_EQ(again.integrationVerificationId, authorization.authorizationId);
  // Reads the stored run through its model, to show that the authorization, merge record and
  // resulting branch revision were saved and not merely returned.
  const RivuRun run = RivuRun::fromMap(stored(runPath("run-1")));
  EXPECT_EQ(run.localIntegrationAuthorizationId, authorization.authorizationId);
  EXPECT_EQ(run.mergeRecordId, merged.mergeRecordId);
  EXPECT_EQ(run.defaultBranchRevision, "squash-1");
  EXPECT_EQ(run.requestedHostId, launch.hostId());
  // A recorded integration can no longer be abandoned.
  EXPECT_THAT(gateway->abandonLocalRunIntegration(launch, delivered.lease, authorization,
                                                  step(delivered, "abandon")),
              FailsWithCode<RivuHostGatewayException>("failed-precondition"));

  // The completion has to name the merge record returned by the recording step, along with the
  // squash and lane revisions that were recorded there.
  runTask(gateway->completeLocalRun(launch, delivered.lease,
                                    RivuRunCompletion{.integratedRevision = "squash-1",
                                                      .mainLaneRevision = "lane-main-1",
                                                      .mergeRecordId = merged.mergeRecordId}));
  // A recovery after the completion finds the integration resolved.
  const RivuLocalIntegrationRecoveryResult resolved =
      inspect(launch, intentOf(authorization, delivered.validation));
  EXPECT_EQ(resolved.directive, Directive::resolved);
  EXPECT_EQ(resolved.resolution, "completed");
  EXPECT_EQ(resolved.mergeRecordId, merged.mergeRecordId);
  EXPECT_EQ(resolved.expectedManagedRevision, "squash-1");
}

// A run without a policy of its own merges as its ticket says, else as its organization trusts
// requested changes; the policy is settled once, when the candidate is ready.
TEST_F(LocalIntegrationEndToEndTest, ARunWithoutItsOwnPolicyMergesAsItsTicketOrOrganizationSays) {
  // Consent counts for the version it names. This one suffices unless the organization requires
  // another version.
  const Value accepted{{"status", "accepted"}, {"version", "automatic-merge-v1"}};
  // A default Value is null, which the loop below takes to mean that the policy is not set.
  const Value absent;
  // The ticket's own policy wins: review on the ticket beats an organization set to automatic with
  // consent, and automatic on the ticket needs no consent from the organization. Without a ticket
  // policy, the organization's automatic setting holds only with accepted consent of the required
  // version, so v1 where v2 is required falls back to review. With nothing set at all, the result
  // is review.
  const struct {
    const char* name;
    Value ticketPolicy;
    Value workPolicy;
    RivuCandidateDeliveryDisposition expected;
  } cases[] = {
      {"no work policy", absent, absent, RivuCandidateDeliveryDisposition::review},
      {"automatic with consent", absent,
       Value{{"ticketMergePolicy", "automatic"}, {"automaticMergeConsent", accepted}},
       RivuCandidateDeliveryDisposition::mergeAuthorized},
      {"automatic without consent", absent, Value{{"ticketMergePolicy", "automatic"}},
       RivuCandidateDeliveryDisposition::review},
      {"consent to an older version", absent,
       Value{{"ticketMergePolicy", "automatic"},
             {"automaticMergeConsent", accepted},
             {"requiredAutomaticMergeConsentVersion", "automatic-merge-v2"}},
       RivuCandidateDeliveryDisposition::review},
      {"review by the organization", absent,
       Value{{"ticketMergePolicy", "review"}, {"automaticMergeConsent", accepted}},
       RivuCandidateDeliveryDisposition::review},
      {"the ticket asks for review", Value("review"),
       Value{{"ticketMergePolicy", "automatic"}, {"automaticMergeConsent", accepted}},
       RivuCandidateDeliveryDisposition::review},
      {"the ticket merges on its own", Value("automatic"), absent,
       RivuCandidateDeliveryDisposition::mergeAuthorized},
  };
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const std::string policyPath = "ostrel/v2/organizations/" + std::string(kOrganization) +
                                 "/settings/work";
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case, run-1 to run-7, because the disposition is settled per candidate
    // and an old run would answer with its earlier result.
    const std::string runId = "run-" + std::to_string(++number);
    Value ticket{{"title", "A ticket"}, {"state", "queued"}, {"currentRunId", runId}};
    if (!c.ticketPolicy.is_null()) ticket["mergePolicy"] = c.ticketPolicy;
    seed(ticketPath(), ticket);
    // A missing policy is written as an empty object, not skipped. The previous case ends with an
    // automatic, consented policy in this place, and that would otherwise decide the next case.
    seed(policyPath, c.workPolicy.is_null() ? Value::object() : c.workPolicy);
    // Seeded without mergeWhenReady, so the decision passes to the ticket and then to the
    // organization.
    seedRun(runId);
    const Delivered delivered = validated(launch, runId);
    const RivuCandidateReadiness ready = runTask(gateway->prepareLocalRunIntegration(
        launch, delivered.lease, step(delivered, "ready:" + runId)));
    EXPECT_EQ(ready.disposition, c.expected);
    // Settled: a later change of the organization's policy does not move this candidate.
    seed(policyPath, Value{{"ticketMergePolicy", "automatic"}, {"automaticMergeConsent", accepted}});
    // Asked under a different key, so this is no replay of the first request. The new policy would
    // authorize a merge, so the cases that the organization left at review are the telling ones:
    // they must stay at review.
    EXPECT_EQ(runTask(gateway->prepareLocalRunIntegration(launch, delivered.lease,
                                                          step(delivered, "again:" + runId)))
                  .disposition,
              c.expected);
    // Ends the run, so the next case does not start while this one still holds its lease.
    runTask(gateway->failRun(launch, delivered.lease,
                             RivuRunFailure{.failureCode = "stopped", .failureMessage = "Done."}));
  }
}

// The board keeps a finished ticket in its section with the record of how it ended.
TEST_F(LocalIntegrationEndToEndTest, ACompletedRunLeavesItsTicketsTerminalRecordOnTheBoard) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // The ticket names run-1 as its current run, which links the two before the run's outcome is
  // written to the ticket.
  seed(ticketPath(), Value{{"title", "A ticket"}, {"state", "queued"}, {"currentRunId", "run-1"}});
  seedRun("run-1", Value{{"mergeWhenReady", true}, {"agentBackend", "codex"}});
  const Delivered delivered = validated(launch, "run-1");
  const RivuLocalIntegrationAuthorization authorization = authorize(launch, delivered);
  const RivuLocalIntegrationResult merged = record(launch, delivered, authorization);
  runTask(gateway->completeLocalRun(launch, delivered.lease,
                                    RivuRunCompletion{.integratedRevision = "squash-1",
                                                      .mainLaneRevision = "lane-main-1",
                                                      .mergeRecordId = merged.mergeRecordId}));
  const Value ticket = stored(ticketPath());
  EXPECT_EQ(ticket["state"], "completed");
  // Asserted, not just expected, because the next line indexes the const ticket by this key.
  ASSERT_TRUE(ticket.contains("terminal"));
  const Value& terminal = ticket["terminal"];
  EXPECT_EQ(terminal["succeeded"], true);
  EXPECT_EQ(terminal["mergeCommit"], "squash-1");
  // Taken from the value seeded on the run above, so the record keeps which backend did the work.
  EXPECT_EQ(terminal["agentBackend"], "codex");
  EXPECT_EQ(terminal["publicationOutcome"], "merged");
  EXPECT_EQ(terminal["archiveStatus"], "complete");
  EXPECT_EQ(terminal["deliveryJobId"], "run-1");
  // The board card is a document of its own. It has to carry the same terminal record as the
  // ticket, so that the board can show the result without reading the ticket.
  const Value card = stored("ostrel/v2/organizations/" + std::string(kOrganization) +
                            "/projects/" + kProject + "/boardCards/" + kTicket);
  EXPECT_EQ(card["section"], "completed");
  EXPECT_EQ(card["terminal"], terminal);
}

// The host stops between recording the squash and completing the run. Registering a second launch
// stands for the restart; the completion then goes through recovery, without a new claim.
TEST_F(LocalIntegrationEndToEndTest, ARecordedIntegrationIsCompletedAfterARestart) {
  const RivuHostLaunchIdentity before = registeredLaunch();
  seedRun("run-1", Value{{"mergeWhenReady", true}});
  const Delivered delivered = validated(before, "run-1");
  const RivuLocalIntegrationAuthorization authorization = authorize(before, delivered);
  record(before, delivered, authorization);

  const RivuHostLaunchIdentity after = registeredLaunch();
  const RivuLocalIntegrationRecoveryIntent intent = intentOf(authorization, delivered.validation);
  const RivuLocalIntegrationRecoveryResult inspected = inspect(after, intent);
  // The merge is already on record, so what remains is to complete the run. Had the squash not
  // been recorded, the directive would be resume or rollback, as the next test shows.
  EXPECT_EQ(inspected.directive, Directive::complete);
  EXPECT_EQ(inspected.expectedManagedRevision, "squash-1");

  // The managed branch must show the squash before the run completes.
  EXPECT_THAT(
      gateway->completeLocalRunIntegrationRecovery(after, intent, "main-1", std::nullopt, {}),
      FailsWithCode<RivuHostGatewayException>("failed-precondition"));
  const std::vector<Value> receipts = {Value{{"kind", "local-merge"}}};
  const RivuLocalIntegrationRecoveryResult completed =
      runTask(gateway->completeLocalRunIntegrationRecovery(after, intent, "squash-1", std::nullopt,
                                                           receipts));
  EXPECT_EQ(completed.directive, Directive::resolved);
  EXPECT_EQ(completed.resolution, "completed");
  EXPECT_FALSE(completed.idempotent);
  // The same completion again succeeds and reports itself as a repeat, where the first reported
  // false. A host that stops once more after completing can run its recovery from the start.
  EXPECT_TRUE(runTask(gateway->completeLocalRunIntegrationRecovery(after, intent, "squash-1",
                                                                   std::nullopt, receipts))
                  .idempotent);
  const Value run = stored(runPath("run-1"));
  EXPECT_EQ(run["phase"], "completed");
  EXPECT_EQ(run["integratedRevision"], "squash-1");
  // There is one receipt although the completion was sent twice, so the repeat did not append it
  // again.
  EXPECT_EQ(run["deliveryReceipts"], Value::array({receipts[0]}));
  // Completing through recovery also releases the lease that the stopped session still held on the
  // run.
  EXPECT_FALSE(run.contains("leaseSessionId"));
}

// Covers a squash that was authorized but not recorded. What recovery asks for depends on the run:
// resume while it is still open, rollback once it has failed.
TEST_F(LocalIntegrationEndToEndTest, AnUnrecordedSquashResumesOrRollsBackByTheRun) {
  const RivuHostLaunchIdentity before = registeredLaunch();
  seedRun("run-1", Value{{"mergeWhenReady", true}});
  const Delivered delivered = validated(before, "run-1");
  const RivuLocalIntegrationAuthorization authorization = authorize(before, delivered);

  // The run still wants its candidate: the executor resumes under a new lease.
  const RivuHostLaunchIdentity after = registeredLaunch();
  const RivuLocalIntegrationRecoveryIntent intent = intentOf(authorization, delivered.validation);
  EXPECT_EQ(inspect(after, intent).directive, Directive::resume);
  // Claiming again after the restart yields a higher fence, which the new authorization takes over
  // while its id stays the same.
  const RivuRunLease resumed = claim(after, "run-1");
  const RivuLocalIntegrationAuthorization again = runTask(gateway->authorizeLocalRunIntegration(
      after, resumed,
      RivuLocalIntegrationStep{.currentDefaultBranchRevision = "main-1",
                               .idempotencyKey = "resume:" + authorization.authorizationId,
                               .validation = delivered.validation}));
  EXPECT_EQ(again.authorizationId, authorization.authorizationId);
  EXPECT_EQ(again.authorizedLeaseFence, resumed.fence);
  EXPECT_GT(again.authorizedLeaseFence, authorization.authorizedLeaseFence);
  // The earlier fence no longer speaks for the integration.
  EXPECT_THAT(gateway->invokeLocalRunIntegrationRecovery(
                  after,
                  RivuLocalIntegrationRecoveryRequest{
                      .action = "inspect", .idempotencyKey = "k", .intent = intent}),
              FailsWithCode<RivuHostGatewayException>("aborted"));

  // The run ended meanwhile: the managed branch goes back to where the authorization found it.
  runTask(gateway->failRun(after, resumed,
                           RivuRunFailure{.failureCode = "stopped", .failureMessage = "Stopped."}));
  // Built from the second authorization, so it carries the current fence. The older intent would
  // be aborted, as just shown.
  const RivuLocalIntegrationRecoveryIntent current = intentOf(again, delivered.validation);
  const RivuLocalIntegrationRecoveryResult rollback = inspect(after, current);
  EXPECT_EQ(rollback.directive, Directive::rollback);
  EXPECT_EQ(rollback.expectedManagedRevision, "main-1");
  // Reporting squash-1 means that the branch still holds the squash, so the rollback cannot be
  // confirmed. It is accepted once the branch is back at main-1, the revision the directive asked
  // for.
  EXPECT_THAT(gateway->confirmLocalRunIntegrationRollback(after, current, "squash-1"),
              FailsWithCode<RivuHostGatewayException>("failed-precondition"));
  const RivuLocalIntegrationRecoveryResult rolledBack =
      runTask(gateway->confirmLocalRunIntegrationRollback(after, current, "main-1"));
  EXPECT_EQ(rolledBack.directive, Directive::resolved);
  EXPECT_EQ(rolledBack.resolution, "rolledBack");
  // The outcome is stored: a later inspection finds the matter settled and does not ask for a
  // second rollback.
  EXPECT_EQ(inspect(after, current).directive, Directive::resolved);
}

// Goes through the refusals in turn: a candidate that waits for review, a lease from another
// session, and another host. Last, it shows that the rightful host can still abandon the
// authorization after those attempts.
TEST_F(LocalIntegrationEndToEndTest, OnlyTheAuthorizedHostAndItsOwnLeaseAreHeard) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  seedRun("run-1", Value{{"mergeWhenReady", true}});
  // This run gets no mergeWhenReady, which is what leaves its candidate at review.
  seedRun("run-review");
  const Delivered delivered = validated(launch, "run-1");
  const RivuLocalIntegrationAuthorization authorization = authorize(launch, delivered);

  // A candidate waiting for review is not authorized.
  const Delivered review = validated(launch, "run-review");
  EXPECT_EQ(
      runTask(gateway->prepareLocalRunIntegration(launch, review.lease, step(review, "ready")))
          .disposition,
      RivuCandidateDeliveryDisposition::review);
  EXPECT_THAT(gateway->authorizeLocalRunIntegration(launch, review.lease, step(review, "auth")),
              FailsWithCode<RivuHostGatewayException>("failed-precondition"));

  // Another launch's lease sends nothing.
  RivuRunLease foreign = delivered.lease;
  // Only the session differs from the valid lease, so the refusals below can come from nothing
  // else.
  foreign.sessionId = "another-session";
  // The count is taken before the three refused calls and compared after them, which proves that
  // the gateway turns them away itself, before the backend is called.
  const std::size_t sent = recorded->calls.size();
  EXPECT_THAT(gateway->prepareLocalRunIntegration(launch, foreign, step(delivered, "k")),
              FailsWithCode<RivuHostGatewayException>("lease-session-mismatch"));
  EXPECT_THAT(gateway->authorizeLocalRunIntegration(launch, foreign, step(delivered, "k")),
              FailsWithCode<RivuHostGatewayException>("lease-session-mismatch"));
  EXPECT_THAT(
      gateway->abandonLocalRunIntegration(launch, foreign, authorization, step(delivered, "k")),
      FailsWithCode<RivuHostGatewayException>("lease-session-mismatch"));
  EXPECT_EQ(recorded->calls.size(), sent);

  // Another Mac of the same account cannot recover this Mac's integration.
  auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  // Shares the recorded callables with the first gateway but has an identity store of its own, so
  // it registers as a different host under the same account. The intent it sends is the valid one,
  // which leaves the host as the only ground for refusal.
  RivuHostGatewayImpl otherHosts(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity otherMac = registeredLaunch(otherHosts, *otherStore);
  EXPECT_THAT(
      otherHosts.invokeLocalRunIntegrationRecovery(
          otherMac, RivuLocalIntegrationRecoveryRequest{.action = "inspect",
                                                        .idempotencyKey = "k",
                                                        .intent = intentOf(authorization,
                                                                           delivered.validation)}),
      FailsWithCode<RivuHostGatewayException>("permission-denied"));

  // Abandoned where it started, the authorization is gone for good.
  runTask(gateway->abandonLocalRunIntegration(
      launch, delivered.lease, authorization,
      step(delivered, "abandon-local-integration:" + authorization.authorizationId)));
  // The run no longer points to the authorization, yet an inspection with the old intent still
  // learns that it was abandoned. That outcome is therefore kept apart from the run's own field.
  EXPECT_FALSE(stored(runPath("run-1")).contains("localIntegrationAuthorizationId"));
  EXPECT_EQ(inspect(launch, intentOf(authorization, delivered.validation)).resolution, "abandoned");
}

}  // namespace
}  // namespace trevix
