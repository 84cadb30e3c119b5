/*
 * Checks how a run's delivery steps are sent, decoded and stored, from the first checkpoint to the
 * end of the run. One fixture scripts the backend's answers by operation name, so its tests can
 * hand the gateway odd or broken maps and look at the decoded value, the error code or the payload
 * last sent. The other runs the gateway against the embedded backend and reads the stored
 * documents back. There a run is seeded and claimed first, and the lease from the claim goes into
 * the delivery calls. Order matters after that: a validation is refused for a checkpoint the run
 * has not recorded, and readiness and integration take the record that the validation returned.
 */
#include "gateway/host/rivu_run_delivery.h"

#include "gateway/core/rivu_host_gateway_exception.h"
#include "models/rivu_run.h"
#include "models/rivu_run_handoff.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix {
namespace rivu_run_delivery_test {

using test::FailsWithCode;
using test::runTask;

// Host and session agree with the fixture's identity, because a lease of another session is
// refused before anything is sent. The fence of 2 is looked for again in the payload of the
// readiness test.
RivuRunLease scriptedLease() {
  return RivuRunLease{.organizationId = "org-1",
                      .runId = "run-1",
                      .ticketId = "ticket-1",
                      .hostId = "host-1",
                      .sessionId = "session-1",
                      .leaseToken = "token-1",
                      .fence = 2};
}

// Id and commit are the parts a caller can vary. Two samples with the same id and different
// commits therefore differ in the commit alone, which is what the conflict cases rely on.
RivuRunCheckpoint sampleCheckpoint(std::string id, std::string commit) {
  return RivuRunCheckpoint{.id = std::move(id),
                           .branch = "rivu/ticket-1",
                           .commitSha = std::move(commit),
                           .baseCommitSha = "base000",
                           .message = "Add the parser",
                           .paths = {"src/parser.cpp", "src/parser.h"}};
}

// The short digest makes derived keys easy to read: candidateReadyKey() gives "candidate-ready:d1"
// and integrationKey() gives "integration:d1".
RivuCandidateValidationRecord sampleValidation() {
  return RivuCandidateValidationRecord{.candidateValidationId = "cp-1-main-preview",
                                       .checkpointId = "cp-1",
                                       .candidateRevision = "abc",
                                       .digest = "d1"};
}

// The delivery operations' answers, scripted.
class RunDeliveryAnswersTest : public test::EmbeddedBackendTest {
 protected:
  // The lookup passed last answers nullopt whatever name it is asked for, so a value looked up
  // through it is absent in these tests.
  RivuHostGatewayImpl hosts{callables, std::make_shared<test::MemoryInstallIdentityStore>(),
                            [](const char*) { return std::optional<std::string>(); }};
  // Must stay in step with scriptedLease(). With another session id the calls would end in
  // "lease-session-mismatch" before a scripted answer is decoded.
  const RivuHostLaunchIdentity identity{"host-1", "session-1",
                                        RivuIdentifierGenerator::hostProof()};

  // The answer does not depend on the payload. Scripting the same name again replaces the earlier
  // answer, which the loops below use to go from case to case.
  void answer(const char* name, Value value) {
    callables->script(name, [value](const Value&) { return value; });
  }

  // Leaves out the disposition, the merge policy, the pull request number and the ready time, so a
  // test adds just the fields whose decoding it checks.
  static Value readiness() {
    return Value{{"runId", "run-1"},
                 {"ticketId", "ticket-1"},
                 {"candidateValidationId", "cp-1-main-preview"},
                 {"integrationVerificationId", "verification-1"},
                 {"candidateReadyId", "ready-1"},
                 {"candidateRevision", "abc"}};
  }
  // A complete merged answer without a disposition. The cases below change or remove single
  // fields, so a refusal can be traced to the field that was touched.
  static Value integration() {
    return Value{{"runId", "run-1"},
                 {"ticketId", "ticket-1"},
                 {"candidateValidationId", "cp-1-main-preview"},
                 {"integrationVerificationId", "verification-1"},
                 {"mergeRecordId", "merge-1"},
                 {"defaultBranchTipRecordId", "tip-1"},
                 {"pullRequestNumber", 12},
                 {"mergeMethod", "squash"},
                 {"mergeCommitSha", "m1"},
                 {"defaultBranch", "main"},
                 {"defaultBranchRevision", "m1"},
                 {"mergedAtIso8601", "2026-12-16T12:00:00Z"}};
  }
};

// Merging without review needs an exact yes. The name is trimmed and then compared with its case;
// another spelling, a boolean or null falls back to review instead of failing the call.
TEST_F(RunDeliveryAnswersTest, ReadinessDispositionsAcceptOnlyTheTrimmedName) {
  const struct {
    Value disposition;
    RivuCandidateDeliveryDisposition expected;
  } cases[] = {
      {" mergeAuthorized ", RivuCandidateDeliveryDisposition::mergeAuthorized},
      {"mergeAuthorized", RivuCandidateDeliveryDisposition::mergeAuthorized},
      {"merge_authorized", RivuCandidateDeliveryDisposition::review},
      {"MergeAuthorized", RivuCandidateDeliveryDisposition::review},
      {true, RivuCandidateDeliveryDisposition::review},
      {nullptr, RivuCandidateDeliveryDisposition::review},
  };
  for (const auto& c : cases) {
    // The JSON text keeps quotes and spaces, so the padded name and the plain one can be told
    // apart in a failure message.
    SCOPED_TRACE(c.disposition.dump());
    Value given = readiness();
    given["disposition"] = c.disposition;
    // The policy is decoded apart from the disposition: it reads as automatic even in the cases
    // that fall back to review.
    given["mergePolicy"] = "auto_merge";
    // A fraction is cut off, not rounded: 12.9 is expected as 12, where rounding would give 13.
    given["pullRequestNumber"] = 12.9;
    answer("prepareRunPullRequest", given);
    const RivuCandidateReadiness ready = runTask(hosts.prepareRunPullRequest(
        identity, scriptedLease(), sampleValidation().candidateReadyKey(),
        RivuRetiredCandidate{.branch = "rivu/ticket-1", .revision = "abc"}, sampleValidation()));
    EXPECT_EQ(ready.disposition, c.expected);
    EXPECT_EQ(ready.mergePolicy, RivuMergePolicy::automatic);
    EXPECT_EQ(ready.pullRequestNumber, 12);
    // The scripted answer carries no ready time, and that is allowed here: it decodes to an empty
    // optional, not to an error.
    EXPECT_EQ(ready.readyAt, std::nullopt);
  }
  // The arguments are the same in each round, so looking at the last call is enough.
  const Value& sent = callables->calls.back().payload;
  EXPECT_EQ(sent["idempotencyKey"], "candidate-ready:d1");
  // The gateway adds the "retired" state itself; the argument held just the branch and the
  // revision.
  EXPECT_EQ(sent["ticketLaneRetirement"],
            (Value{{"state", "retired"}, {"branch", "rivu/ticket-1"}, {"revision", "abc"}}));
  EXPECT_EQ(sent["fence"], 2);
}

// An answer has three possible ends. The exact disposition "review" is looked at first and means
// waiting; otherwise the merge fields must be complete and consistent, or the call fails with
// "data-loss".
TEST_F(RunDeliveryAnswersTest, IntegrationAnswersDecodeByTheirRules) {
  // The one accepted form without a pull request number: the flag is a real true and the method is
  // "unchanged". The next two variants each break one half of that pair.
  const auto unchanged = [] {
    Value value = integration();
    value.erase("pullRequestNumber");
    value["noSourceChange"] = true;
    value["mergeMethod"] = "unchanged";
    return value;
  };
  Value unchangedSquash = unchanged();
  unchangedSquash["mergeMethod"] = "squash";
  // The text "true" is not the boolean, so it does not excuse the missing number, although the
  // merge method is right.
  Value unchangedAsText = unchanged();
  unchangedAsText["noSourceChange"] = "true";
  // Zero is present and is a number, but it does not count as a pull request number, so it is
  // refused like a missing one.
  Value zeroNumber = integration();
  zeroNumber["pullRequestNumber"] = 0;
  Value undated = integration();
  undated.erase("mergedAtIso8601");
  // Holds the fields of both shapes at once, so the disposition alone has to decide how the answer
  // is read.
  Value reviewWithMergeFields = integration();
  // Kept in a local because items() refers to the object it walks. Called on the temporary from
  // readiness(), it would be left pointing at a destroyed value during the loop.
  const Value readinessFields = readiness();
  for (const auto& [key, value] : readinessFields.items()) reviewWithMergeFields[key] = value;
  reviewWithMergeFields["disposition"] = "review";
  // Unlike the readiness disposition, this one is not trimmed. The padded name is not taken as
  // review, so the complete merge fields count and the outcome is a result.
  Value spacedReview = integration();
  spacedReview["disposition"] = " review ";

  enum Expected { result, waiting, dataLoss };
  const struct {
    const char* name;
    Value answer;
    Expected expected;
  } cases[] = {
      {"merged", integration(), result},
      {"nothing to merge", unchanged(), result},
      {"unchanged needs the unchanged method", unchangedSquash, dataLoss},
      {"only a true flag excuses the number", unchangedAsText, dataLoss},
      {"a zero pull request", zeroNumber, dataLoss},
      {"no merge time", undated, dataLoss},
      {"review wins over merge fields", reviewWithMergeFields, waiting},
      {"only the exact review name waits", spacedReview, result},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("integrateRunPullRequest", c.answer);
    // Starts the call when invoked, so a case that must fail can hand its task to the matcher
    // while the others go through runTask().
    const auto integrating = [&] {
      return hosts.integrateRunPullRequest(identity, scriptedLease(),
                                           sampleValidation().integrationKey(), sampleValidation());
    };
    if (c.expected == dataLoss) {
      EXPECT_THAT(integrating(), FailsWithCode<RivuHostGatewayException>("data-loss"));
      continue;
    }
    // Waiting and having a result exclude each other: a waiting outcome has a null result(), and a
    // finished one is not waiting.
    const RivuRunIntegrationOutcome outcome = runTask(integrating());
    EXPECT_EQ(outcome.isWaitingForReview(), c.expected == waiting);
    EXPECT_EQ(outcome.result() != nullptr, c.expected == result);
  }
  // Scripted again because the last case left its own answer in place. The table compares just the
  // kind of outcome; here the decoded fields are checked, with the absent number staying empty and
  // not turning into 0.
  answer("integrateRunPullRequest", unchanged());
  const RivuRunIntegrationOutcome outcome = runTask(hosts.integrateRunPullRequest(
      identity, scriptedLease(), sampleValidation().integrationKey(), sampleValidation()));
  ASSERT_NE(outcome.result(), nullptr);
  EXPECT_TRUE(outcome.result()->noSourceChange);
  EXPECT_EQ(outcome.result()->pullRequestNumber, std::nullopt);
  EXPECT_EQ(callables->calls.back().payload["idempotencyKey"], "integration:d1");
}

// Shows which gaps and values the decoders put up with. A checkpoint's sequence may be 0 and its
// pushed flag may be missing, while a draft with a fence of 0 is refused.
TEST_F(RunDeliveryAnswersTest, CheckpointAndDraftAnswersDecodeByTheirRules) {
  answer("checkpointRun", Value{{"checkpointId", "cp-1"},
                                {"runId", "run-1"},
                                {"sequence", 0},
                                {"branch", "rivu/ticket-1"},
                                {"commitSha", "abc"},
                                {"createdAtIso8601", "2026-12-16T12:00:00Z"}});
  // Passes true for the push, yet the answer says nothing about it. The result is false, so the
  // flag reflects what the backend confirmed and not what was asked.
  const RivuRunCheckpointResult checkpoint = runTask(hosts.checkpointRun(
      identity, scriptedLease(), std::nullopt, sampleCheckpoint("cp-1", "abc"), true));
  EXPECT_FALSE(checkpoint.pushedToRemote);
  const Value& sent = callables->calls.back().payload;
  // An absent instruction travels as an explicit null. The key is asserted first because a null
  // and a missing key have to be told apart.
  ASSERT_TRUE(sent.contains("acknowledgedSteeringInstructionId"));
  EXPECT_TRUE(sent["acknowledgedSteeringInstructionId"].is_null());
  EXPECT_TRUE(sent["handoff"].is_null());
  // Two plain strings in braces make a JSON array here, not a key with its value.
  EXPECT_EQ(sent["paths"], (Value{"src/parser.cpp", "src/parser.h"}));

  // The answer that the cases below spoil one field at a time. The repository id is text, while
  // the pull request number and the fence are numbers.
  const Value draft{{"runId", "run-1"},
                    {"checkpointId", "cp-1"},
                    {"providerRepositoryId", "42"},
                    {"pullRequestNumber", 7},
                    {"pullRequestUrl", "https://example.test/pull/7"},
                    {"headBranch", "rivu/ticket-1"},
                    {"headSha", "abc"},
                    {"baseBranch", "main"},
                    {"state", "draft"},
                    {"openedAtIso8601", "2026-12-16T12:00:00Z"},
                    {"leaseFence", 2},
                    {"recordedAtIso8601", "2026-12-16T12:00:01Z"}};
  // Agrees with the draft answer and stays the same in the loop, so each failure comes from the
  // answer and not from the report.
  const RivuGitHubPullRequest pullRequest{.pullRequestNumber = 7,
                                          .pullRequestUrl = "https://example.test/pull/7",
                                          .providerRepositoryId = "42",
                                          .headBranch = "rivu/ticket-1",
                                          .headSha = "abc",
                                          .baseBranch = "main",
                                          .state = "draft",
                                          .createdAt = clock.now()};
  // Covers a fence that is not positive, a negative number, a time that cannot be parsed and an
  // empty state. None of them is replaced by a default; each ends in "data-loss".
  for (const auto& [key, value] : {std::pair<const char*, Value>{"leaseFence", 0},
                                   {"pullRequestNumber", -3},
                                   {"recordedAtIso8601", "later"},
                                   {"state", ""}}) {
    SCOPED_TRACE(key);
    Value broken = draft;
    broken[key] = value;
    answer("recordDraftPullRequest", broken);
    EXPECT_THAT(hosts.recordDraftPullRequest(identity, scriptedLease(),
                                             sampleCheckpoint("cp-1", "abc"), pullRequest),
                FailsWithCode<RivuHostGatewayException>("data-loss"));
  }
}

// Delivery against the embedded backend's own handlers.
class RunDeliveryEndToEndTest : public test::HostGatewayTest {
 protected:
  // The key is built from session and run, so two runs claimed in one test get different keys,
  // while a second claim of the same run would repeat its key.
  RivuRunLease claim(const RivuHostLaunchIdentity& launch, const std::string& runId) {
    return runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = runId,
                             .idempotencyKey = "claim:" + launch.sessionId() + ":" + runId}));
  }
  // The validation id follows from the checkpoint: "cp-2" gives "cp-2-main-preview", which comes
  // back as candidateValidationId. Two calls for one checkpoint build equal reports, which the
  // repeat test needs.
  RivuCandidateValidation validationOf(const RivuRunCheckpoint& checkpoint) {
    return RivuCandidateValidation{.checkResults = {Value{{"key", "build"}, {"passed", true}}},
                                   .stepKeys = {"build", "test"},
                                   .summary = "All checks passed.",
                                   .validationId = checkpoint.id + "-main-preview",
                                   .validationLaneRevision = "lane-rev-1"};
  }
  // Head branch and commit come from the checkpoint, so draft and checkpoint agree. The creation
  // time comes from the clock, so a draft built after advance() differs from an earlier one in
  // that field.
  RivuGitHubPullRequest draftOf(const RivuRunCheckpoint& checkpoint) {
    return RivuGitHubPullRequest{.pullRequestNumber = 7,
                                 .pullRequestUrl = "https://example.test/pull/7",
                                 .providerRepositoryId = "42",
                                 .headBranch = checkpoint.branch,
                                 .headSha = checkpoint.commitSha,
                                 .baseBranch = "main",
                                 .state = "draft",
                                 .createdAt = clock.now()};
  }
};

// Takes one run through two checkpoints, a draft and a validation, looking first at each answer
// and then at the stored run.
TEST_F(RunDeliveryEndToEndTest, ADeliveryIsRecordedOnTheRunWhereItsViewsReadIt) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // The run starts with a pending instruction. The first checkpoint acknowledges this same id,
  // which is why the field is expected to be gone further down.
  seedRun("run-1",
          Value{{"steeringInstructionId", "steer-1"}, {"steeringInstruction", "Use the new API."}});
  const RivuRunLease lease = claim(launch, "run-1");
  // Just this checkpoint gets a handoff, and it is first reported as not pushed, so that the later
  // repeat has something to add.
  RivuRunCheckpoint first = sampleCheckpoint("cp-1", "aaa111");
  first.handoff =
      std::make_shared<RivuRunHandoff>(RivuRunHandoff{.summary = "Parser done.",
                                                      .nextAction = "Wire it in.",
                                                      .agentBackend = "codex",
                                                      .createdAtIso8601 = "2026-12-16T12:00:00Z"});
  const RivuRunCheckpointResult recorded1 =
      runTask(gateway->checkpointRun(launch, lease, std::string("steer-1"), first, false));
  // Sequences count from 0 in the order of recording, and the creation time is the backend's
  // clock, not a time from the report.
  EXPECT_EQ(recorded1.sequence, 0);
  EXPECT_FALSE(recorded1.idempotent);
  EXPECT_EQ(recorded1.createdAt, clock.now());
  advance(std::chrono::seconds(10));
  const RivuRunCheckpoint second = sampleCheckpoint("cp-2", "bbb222");
  EXPECT_EQ(runTask(gateway->checkpointRun(launch, lease, std::nullopt, second, true)).sequence, 1);
  // Reported again after its push, the checkpoint keeps its place and learns it was pushed.
  const RivuRunCheckpointResult again =
      runTask(gateway->checkpointRun(launch, lease, std::nullopt, first, true));
  EXPECT_TRUE(again.idempotent);
  EXPECT_EQ(again.sequence, 0);
  EXPECT_TRUE(again.pushedToRemote);
  // A known id with another commit is a conflict, not a repeat: cp-2 is already recorded with
  // bbb222.
  EXPECT_THAT(
      gateway->checkpointRun(launch, lease, std::nullopt, sampleCheckpoint("cp-2", "ccc333"), true),
      FailsWithCode<RivuHostGatewayException>("already-exists"));

  const RivuDraftPullRequestRecord draft =
      runTask(gateway->recordDraftPullRequest(launch, lease, second, draftOf(second)));
  // The fence is taken from the lease; the draft that was passed in has no such field.
  EXPECT_EQ(draft.leaseFence, lease.fence);
  EXPECT_EQ(draft.pullRequestNumber, 7);
  const RivuCandidateValidationRecord validation =
      runTask(gateway->recordCandidateValidation(launch, lease, second, validationOf(second)));
  EXPECT_EQ(validation.candidateValidationId, "cp-2-main-preview");
  EXPECT_EQ(validation.candidateRevision, "bbb222");
  // Just the length is fixed here. The value itself is compared further down with the one stored
  // on the run.
  EXPECT_EQ(validation.digest.size(), 64u);

  // Read through RivuRun::fromMap(), so the stored map is also shown to parse as a run.
  const RivuRun run = RivuRun::fromMap(stored(runPath("run-1")));
  // Four reports left two entries: the repeat of cp-1 updated its own entry, and the refused
  // commit for cp-2 added nothing.
  ASSERT_EQ(run.checkpoints.size(), 2u);
  EXPECT_EQ(run.checkpoints[0].id, "cp-1");
  ASSERT_NE(run.checkpoints[0].handoff, nullptr);
  EXPECT_EQ(run.checkpoints[0].handoff->summary, "Parser done.");
  EXPECT_EQ(run.checkpoints[1].paths, second.paths);
  // The sample checkpoint names no host; this one comes from the identity that made the call.
  EXPECT_EQ(run.checkpoints[1].createdByHostId, launch.hostId());
  // The draft is kept as fields of the run, together with the checkpoint it belongs to and the
  // fence of the lease that recorded it.
  EXPECT_EQ(run.draftPullRequestNumber, 7);
  EXPECT_EQ(run.draftPullRequestCheckpointId, "cp-2");
  EXPECT_EQ(run.draftPullRequestRecordedLeaseFence, lease.fence);
  EXPECT_EQ(run.candidateValidationId, "cp-2-main-preview");
  EXPECT_EQ(run.candidateCheckpointId, "cp-2");
  EXPECT_EQ(run.candidateValidationDigest, validation.digest);
  // The acknowledged instruction is settled.
  EXPECT_FALSE(stored(runPath("run-1")).contains("steeringInstructionId"));
  // Only passed validations of the validation lane are reported, against the checkpoint's base.
  const Value& sent = recorded->calls.back().payload;
  // The report built by validationOf() sets neither a lane, nor a passed flag, nor the preview
  // flag. The gateway adds them to the payload.
  EXPECT_EQ(sent["laneKind"], "validation");
  EXPECT_EQ(sent["passed"], true);
  EXPECT_EQ(sent["previewAfterMerge"], true);
  EXPECT_EQ(sent["baseRevision"], "base000");
  EXPECT_EQ(sent["stepKeys"], (Value{"build", "test"}));

  // A released lease records nothing more.
  runTask(gateway->releaseRunLease(launch, lease, RivuRunLeaseRelease{.reason = "Stopping."}));
  // The session still matches, so this is not the mismatch error. The lease itself has ended, and
  // that gives "aborted".
  EXPECT_THAT(
      gateway->checkpointRun(launch, lease, std::nullopt, sampleCheckpoint("cp-3", "ddd444"), true),
      FailsWithCode<RivuHostGatewayException>("aborted"));
  // Still the two earlier checkpoints, so the refused call left no partial write behind.
  EXPECT_EQ(RivuRun::fromMap(stored(runPath("run-1"))).checkpoints.size(), 2u);
}

// A repeat returns the first record unchanged, while different content under the same id is an
// error and does not overwrite it.
TEST_F(RunDeliveryEndToEndTest, RepeatsAreIdempotentAndChangedReportsAreRefused) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // The pending instruction is steer-2, but the checkpoint below acknowledges steer-1. Clearing
  // the field without comparing ids would lose an instruction nobody has seen yet.
  seedRun("run-1", Value{{"steeringInstructionId", "steer-2"}});
  const RivuRunLease lease = claim(launch, "run-1");
  const RivuRunCheckpoint checkpoint = sampleCheckpoint("cp-1", "aaa111");
  // An older instruction acknowledged leaves the newer one pending.
  runTask(gateway->checkpointRun(launch, lease, std::string("steer-1"), checkpoint, true));
  EXPECT_EQ(stored(runPath("run-1"))["steeringInstructionId"], "steer-2");

  const RivuDraftPullRequestRecord draft =
      runTask(gateway->recordDraftPullRequest(launch, lease, checkpoint, draftOf(checkpoint)));
  advance(std::chrono::seconds(5));
  // Built five seconds later, this draft has a newer creation time and still counts as the same
  // report. The recorded time stays that of the first call.
  const RivuDraftPullRequestRecord draftAgain =
      runTask(gateway->recordDraftPullRequest(launch, lease, checkpoint, draftOf(checkpoint)));
  EXPECT_TRUE(draftAgain.idempotent);
  EXPECT_EQ(draftAgain.recordedAt, draft.recordedAt);

  const RivuCandidateValidationRecord first = runTask(
      gateway->recordCandidateValidation(launch, lease, checkpoint, validationOf(checkpoint)));
  const RivuCandidateValidationRecord repeated = runTask(
      gateway->recordCandidateValidation(launch, lease, checkpoint, validationOf(checkpoint)));
  // Equal reports give equal digests. This matters because the keys for readiness and integration
  // are built from the digest.
  EXPECT_EQ(repeated.digest, first.digest);
  EXPECT_EQ(repeated.validatedAt, first.validatedAt);
  // The validation id stays the same and just the summary differs, so the summary is part of what
  // makes a report the same.
  RivuCandidateValidation changed = validationOf(checkpoint);
  changed.summary = "Other checks.";
  EXPECT_THAT(gateway->recordCandidateValidation(launch, lease, checkpoint, changed),
              FailsWithCode<RivuHostGatewayException>("already-exists"));

  // Id and commit must both match a recorded checkpoint. The first case has a known commit under
  // an unknown id, the second a known id with a foreign commit.
  const struct {
    const char* name;
    RivuRunCheckpoint checkpoint;
  } refused[] = {
      {"an unreported checkpoint", sampleCheckpoint("cp-9", "aaa111")},
      {"another commit than the checkpoint's", sampleCheckpoint("cp-1", "fff999")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Uses a validation id that has not been recorded, "cp-x-main-preview", so the conflict with
    // the earlier validation cannot be the reason for the refusal.
    EXPECT_THAT(gateway->recordCandidateValidation(launch, lease, c.checkpoint,
                                                   validationOf(sampleCheckpoint("cp-x", "x"))),
                FailsWithCode<RivuHostGatewayException>("failed-precondition"));
  }
}

// The two runs differ in mergeWhenReady alone. Without the field the candidate is left for review;
// with true it may be merged.
TEST_F(RunDeliveryEndToEndTest, ReadinessFollowsTheRunsMergeChoice) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  seedRun("run-review");
  seedRun("run-merge", Value{{"mergeWhenReady", true}});
  for (const auto& [runId, expected] :
       {std::pair<std::string, RivuCandidateDeliveryDisposition>{
            "run-review", RivuCandidateDeliveryDisposition::review},
        {"run-merge", RivuCandidateDeliveryDisposition::mergeAuthorized}}) {
    SCOPED_TRACE(runId);
    const RivuRunLease lease = claim(launch, runId);
    // Both runs use the id "cp-1" without a conflict, so checkpoint ids have to be unique within a
    // run, not across runs.
    const RivuRunCheckpoint checkpoint = sampleCheckpoint("cp-1", "aaa111");
    runTask(gateway->checkpointRun(launch, lease, std::nullopt, checkpoint, true));
    runTask(gateway->recordDraftPullRequest(launch, lease, checkpoint, draftOf(checkpoint)));
    const RivuCandidateValidationRecord validation = runTask(
        gateway->recordCandidateValidation(launch, lease, checkpoint, validationOf(checkpoint)));
    const RivuRetiredCandidate retired{.branch = checkpoint.branch,
                                       .revision = checkpoint.commitSha};
    // The retired revision must be the validated commit. Tried before the good call on purpose:
    // the refusal must not use up the key, which the next call sends again and succeeds with.
    EXPECT_THAT(
        gateway->prepareRunPullRequest(
            launch, lease, validation.candidateReadyKey(),
            RivuRetiredCandidate{.branch = checkpoint.branch, .revision = "other"}, validation),
        FailsWithCode<RivuHostGatewayException>("failed-precondition"));
    const RivuCandidateReadiness ready = runTask(gateway->prepareRunPullRequest(
        launch, lease, validation.candidateReadyKey(), retired, validation));
    EXPECT_EQ(ready.disposition, expected);
    EXPECT_EQ(ready.candidateRevision, "aaa111");
    // The number is the one from the recorded draft, so the draft has to be recorded before this
    // step.
    EXPECT_EQ(ready.pullRequestNumber, 7);
    EXPECT_EQ(ready.readyAt, clock.now());
    advance(std::chrono::seconds(5));
    const RivuCandidateReadiness again = runTask(gateway->prepareRunPullRequest(
        launch, lease, validation.candidateReadyKey(), retired, validation));
    // With the clock five seconds further, the same key returns the first record, id and time
    // included, and makes no second one.
    EXPECT_EQ(again.candidateReadyId, ready.candidateReadyId);
    EXPECT_EQ(again.readyAt, ready.readyAt);
    EXPECT_EQ(RivuRun::fromMap(stored(runPath(runId))).candidateReadyId, ready.candidateReadyId);

    // Integration waits for review, or needs a code host, which this backend was opened without.
    const auto integrating = [&] {
      return gateway->integrateRunPullRequest(launch, lease, validation.integrationKey(),
                                              validation);
    };
    // The review branch ends in waiting although no code host is there, so the review check comes
    // before the code host is needed.
    if (expected == RivuCandidateDeliveryDisposition::review) {
      const RivuRunIntegrationOutcome outcome = runTask(integrating());
      EXPECT_TRUE(outcome.isWaitingForReview());
    } else {
      EXPECT_THAT(integrating(),
                  FailsWithCode<RivuHostGatewayException>(
                      "failed-precondition", ::testing::HasSubstr("No code host is configured")));
      // The failed integration must not leave a merge record, or the run would look merged.
      EXPECT_FALSE(stored(runPath(runId)).contains("mergeRecordId"));
    }
  }
}

// A lease is compared with the caller's session inside the gateway, before a call goes out, so the
// backend never sees these requests.
TEST_F(RunDeliveryEndToEndTest, AnotherSessionsLeaseSendsNothing) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  seedRun("run-1");
  RivuRunLease foreign = claim(launch, "run-1");
  // Everything else in the lease is as claimed, which leaves the session as the one reason for a
  // refusal.
  foreign.sessionId = "another-session";
  const RivuRunCheckpoint checkpoint = sampleCheckpoint("cp-1", "aaa111");
  // Counted after the claim, so its own traffic does not blur the comparison at the end.
  const std::size_t sent = recorded->calls.size();
  EXPECT_THAT(gateway->checkpointRun(launch, foreign, std::nullopt, checkpoint, true),
              FailsWithCode<RivuHostGatewayException>("lease-session-mismatch"));
  EXPECT_THAT(
      gateway->recordCandidateValidation(launch, foreign, checkpoint, validationOf(checkpoint)),
      FailsWithCode<RivuHostGatewayException>("lease-session-mismatch"));
  // Key and validation are made up and belong to no stored record. They do not matter, because the
  // session check comes first.
  EXPECT_THAT(
      gateway->integrateRunPullRequest(launch, foreign, "integration:x", sampleValidation()),
      FailsWithCode<RivuHostGatewayException>("lease-session-mismatch"));
  EXPECT_EQ(recorded->calls.size(), sent);
}

// The end of a run moves its ticket's card in the same commit: out of the active section into
// the section of the outcome, and the host work entry goes with it.
TEST_F(RunDeliveryEndToEndTest, AnEndedRunMovesItsTicketsCard) {
  struct EndCase {
    const char* name;
    std::function<QCoro::Task<RivuRunTerminalResult>(RivuHostGatewayImpl&, RivuHostLaunchIdentity,
                                                     RivuRunLease)>
        end;
    // Serves twice: as the section expected on the card and as the state expected on the ticket.
    const char* section;
  };
  const std::vector<EndCase> cases = {
      {"completed",
       [](RivuHostGatewayImpl& g, RivuHostLaunchIdentity i, RivuRunLease l) {
         return g.completeRun(std::move(i), std::move(l),
                              RivuRunCompletion{.integratedRevision = "abc123"});
       },
       "completed"},
      {"failed",
       [](RivuHostGatewayImpl& g, RivuHostLaunchIdentity i, RivuRunLease l) {
         return g.failRun(std::move(i), std::move(l),
                          RivuRunFailure{.failureCode = "agent_failed", .failureMessage = "No."});
       },
       "errors"},
      {"cancelled",
       [](RivuHostGatewayImpl& g, RivuHostLaunchIdentity i, RivuRunLease l) {
         // Cancelling goes through failRun() as well. With the flag and code set here, the card
         // returns to "planned" and does not land among the errors.
         return g.failRun(std::move(i), std::move(l),
                          RivuRunFailure{.cancelled = true, .failureCode = "cancelled"});
       },
       "planned"},
  };
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const std::string cards = "ostrel/v2/organizations/" + std::string(kOrganization) +
                            "/projects/" + kProject + "/boardCards/";
  int number = 0;
  for (const EndCase& endCase : cases) {
    SCOPED_TRACE(endCase.name);
    // Each round needs a run of its own, run-1 to run-3, since the round before has ended its run.
    const std::string runId = "run-" + std::to_string(++number);
    seedRun(runId);
    // Ticket and card are put back each round because the last one moved them. The ticket must
    // name this run as current, otherwise its end would leave the card alone.
    seed(ticketPath(), Value{{"title", "A ticket"}, {"state", "active"}, {"currentRunId", runId}});
    seed(cards + kTicket, Value{{"id", kTicket}, {"section", "active"}, {"boardOrder", "0#m"}});
    const RivuRunLease lease = claim(launch, runId);
    runTask(endCase.end(*gateway, launch, lease));
    // A missing section or state reads as empty text, so it fails the comparison and does not
    // throw.
    const Value card = stored(cards + kTicket);
    EXPECT_EQ(card.value("section", ""), endCase.section);
    EXPECT_EQ(stored(ticketPath()).value("state", ""), endCase.section);
  }

  // A late end of a run the ticket has moved on from leaves the newer run's card alone.
  seedRun("run-old");
  const RivuRunLease old = claim(launch, "run-old");
  // Written after the claim, so the ticket names run-new at the moment the old run ends. The lease
  // of run-old is still good and its failRun() succeeds; just the ticket and card stay untouched.
  seed(ticketPath(), Value{{"title", "A ticket"}, {"state", "active"}, {"currentRunId", "run-new"}});
  seed(cards + kTicket, Value{{"id", kTicket}, {"section", "active"}, {"boardOrder", "0#m"}});
  runTask(gateway->failRun(launch, old, RivuRunFailure{.failureCode = "agent_failed"}));
  EXPECT_EQ(stored(cards + kTicket).value("section", ""), "active");
  EXPECT_EQ(stored(ticketPath()).value("state", ""), "active");
}

}  // namespace rivu_run_delivery_test
}  // namespace trevix
