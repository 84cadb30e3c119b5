/*
 * Exercises the records and gateway calls by which a host retires the candidate lane of a
 * completed run or of a discarded review. Shared builders supply one consistent set of ids, and
 * the record tests alter one field at a time to separate what isValid rejects from what makes
 * fromMap throw. CleanupOperationsTest feeds the same maps to the gateway as scripted answers, so
 * the mismatches it provokes have to be caught on the caller's side. LaneCleanupEndToEndTest uses
 * the embedded backend, where steps build on stored state: a run is claimed and completed before
 * its cleanup can be claimed and finished.
 */
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_lease.h"
#include "gateway/host/rivu_ticket_review_discard_cleanup_lease.h"

#include "backend/embedded/server/functions/lane_cleanup_functions.h"
#include "base/field_reader.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "models/record_format_error.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

const std::string kRoot = "/home/u/.local/share/Trevix Rivu/workspaces/org-1";
// Forty lower-case hex digits, the shape a candidate revision needs. The broken cases below show
// that forty upper-case letters or the short abc123 make a context invalid.
const std::string kRevision(40, 'a');

// The flag switches the repository's location between a path and a URL and is also stored in the
// descriptor, so both always agree. Everything else stays the same, which lets local and remote
// contexts share their expectations.
RivuRepositoryMaterializationDescriptor repository(bool local) {
  return RivuRepositoryMaterializationDescriptor::create(
      "main", local ? "/home/u/src/app" : "https://git.example.com/team/app.git", "repo-1", local,
      RivuWorkspaceRootDescriptor({
          .workspaceId = "org-1",
          .rootDirectory = kRoot,
          .sourceRootDirectory = kRoot,
          .repositoriesDirectory = kRoot + "/repositories",
          .workspaceCacheDirectory = "/home/u/.cache/Trevix Rivu/workspaces/org-1",
          .workspaceTemporaryDirectory = "/tmp/Trevix Rivu/h/s/workspaces/org-1",
      }));
}

// Builds the valid baseline that the tests then alter. The fields depend on each other: the lane
// is derived from fix-1, ticket-1 and run-1, the branch is trevix/fix-1, and the provider follows
// the local flag. Changing one of these alone makes the context invalid, which is what the broken
// cases rely on. The designated initializers have to stay in the order in which the struct
// declares its members.
RivuCompletedTicketLaneCleanupContext context(bool local = false) {
  const RivuRepositoryMaterializationDescriptor descriptor = repository(local);
  return RivuCompletedTicketLaneCleanupContext{
      .organizationId = "org-1",
      .projectId = "project-1",
      .repositoryId = "repo-1",
      .workspaceId = "org-1",
      .ticketId = "ticket-1",
      .runId = "run-1",
      .sourceControlProvider = local ? "local" : "github",
      .defaultBranch = "main",
      .candidateBranch = "trevix/fix-1",
      .candidateRevision = kRevision,
      .materializationDescriptor = descriptor,
      .ticketLane = descriptor.ticketLane("fix-1", "ticket-1", "run-1"),
      .cleanupHostAccountId = "account-1",
      .cleanupHostId = "host-1",
      .completionHostSessionId = "session-0",
  };
}

// Validity here means agreement between fields as well as their presence, because most broken
// cases use a well-formed value that contradicts the descriptor or the lane.
TEST(CompletedLaneCleanupContextTest, AContextDescribesExactlyOneCandidateLane) {
  EXPECT_TRUE(context().isValid());
  EXPECT_TRUE(context(true).isValid());
  const Value map = context().toMap();
  EXPECT_EQ(map["schemaVersion"], 1);
  // Compares a map with the map of the record read back from it, so a field lost or altered in
  // either direction shows up.
  EXPECT_EQ(RivuCompletedTicketLaneCleanupContext::fromMap(map).toMap(), map);

  using Change = std::function<void(RivuCompletedTicketLaneCleanupContext&)>;
  // A full ref name counts as the same branch: refs/heads/trevix/fix-1 still matches the lane made
  // for trevix/fix-1.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"branch with its prefix", [](auto& c) { c.candidateBranch = "refs/heads/trevix/fix-1"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    RivuCompletedTicketLaneCleanupContext changed = context();
    change(changed);
    EXPECT_TRUE(changed.isValid());
  }
  // Each case starts from a fresh baseline and changes one field. For example, run-2 is a usable
  // run id, but the lane was derived for run-1, so the two no longer describe the same work.
  const std::vector<std::pair<const char*, Change>> broken = {
      {"upper-case revision", [](auto& c) { c.candidateRevision = std::string(40, 'A'); }},
      {"short revision", [](auto& c) { c.candidateRevision = "abc123"; }},
      {"another workspace", [](auto& c) { c.workspaceId = "org-2"; }},
      {"unknown provider", [](auto& c) { c.sourceControlProvider = "gitlab"; }},
      {"local provider on a remote repository", [](auto& c) { c.sourceControlProvider = "local"; }},
      {"another branch", [](auto& c) { c.candidateBranch = "trevix/fix-2"; }},
      {"another run's lane", [](auto& c) { c.runId = "run-2"; }},
      {"another default branch", [](auto& c) { c.defaultBranch = "trunk"; }},
      {"no ticket", [](auto& c) { c.ticketId = ""; }},
  };
  for (const auto& [name, change] : broken) {
    SCOPED_TRACE(name);
    RivuCompletedTicketLaneCleanupContext changed = context();
    change(changed);
    EXPECT_FALSE(changed.isValid());
  }

  // A lane that is a string instead of a map cannot be read at all, so fromMap throws. The cases
  // above differ in that they produce a record whose isValid is false.
  Value laneless = map;
  laneless["ticketLane"] = "ticket-run-1";
  EXPECT_THAT([&] { RivuCompletedTicketLaneCleanupContext::fromMap(laneless); },
              ThrowsCode<RecordFormatError>("invalid_record",
                                            "The completed ticket cleanup context is incomplete."));
}

// The answer a backend gives for a claimed completed-lane cleanup, without the available flag. The
// candidate, host and session fields at the top level repeat those inside cleanupContext and must
// be changed together with context(). The claiming session-1 differs from the completing
// session-0, so the baseline already covers a claim made by a later launch.
Value cleanupLeaseMap() {
  return Value{{"cleanupId", "cleanup-1"},
               {"organizationId", "org-1"},
               {"projectId", "project-1"},
               {"ticketId", "ticket-1"},
               {"runId", "run-1"},
               {"repositoryId", "repo-1"},
               {"sourceControlProvider", "github"},
               {"defaultBranch", "main"},
               {"candidateBranch", "trevix/fix-1"},
               {"candidateRevision", kRevision},
               {"integratedRevision", std::string(40, 'b')},
               {"verifiedMainRevision", std::string(40, 'b')},
               {"cleanupHostId", "host-1"},
               {"cleanupHostAccountId", "account-1"},
               {"completionHostSessionId", "session-0"},
               {"claimedByHostSessionId", "session-1"},
               {"leaseToken", "token-1"},
               {"fence", 1},
               {"leaseExpiresAtIso8601", "2026-12-16T12:00:00Z"},
               {"cleanupContext", context().toMap()},
               {"cleanupContextDigest", "digest-1"}};
}

TEST(CompletedLaneCleanupLeaseTest, ALeaseIsValidOnlyWithAMatchingContext) {
  EXPECT_TRUE(RivuCompletedTicketLaneCleanupLease::fromMap(cleanupLeaseMap()).isValid());
  // The context is optional to a lease. When it is missing or is not a map, fromMap does not throw
  // and the lease stays valid, so a caller has to check that cleanupContext is there before using
  // it.
  const std::vector<std::pair<const char*, std::function<void(Value&)>>> cases = {
      {"no context", [](Value& m) { m.erase("cleanupContext"); }},
      {"a context that is no map", [](Value& m) { m["cleanupContext"] = "context"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Value map = cleanupLeaseMap();
    change(map);
    EXPECT_TRUE(RivuCompletedTicketLaneCleanupLease::fromMap(map).isValid());
  }
  // With a context present, the lease has to agree with it. Revision c repeated forty times is
  // well formed but differs from the context's a repeated forty times, and session-9 differs from
  // its session-0. A missing fence also ends as an invalid lease here and not as an exception from
  // fromMap.
  const std::vector<std::pair<const char*, std::function<void(Value&)>>> broken = {
      {"empty digest", [](Value& m) { m["cleanupContextDigest"] = ""; }},
      {"no fence", [](Value& m) { m.erase("fence"); }},
      {"candidate on the default branch", [](Value& m) { m["candidateBranch"] = "main"; }},
      {"another completing session", [](Value& m) { m["completionHostSessionId"] = "session-9"; }},
      {"another candidate", [](Value& m) { m["candidateRevision"] = std::string(40, 'c'); }},
  };
  for (const auto& [name, change] : broken) {
    SCOPED_TRACE(name);
    Value map = cleanupLeaseMap();
    change(map);
    EXPECT_FALSE(RivuCompletedTicketLaneCleanupLease::fromMap(map).isValid());
  }
}

// A discard lease in which the preparing and the claiming host are both host-1 while their
// sessions differ, session-0 against session-1. The host therefore decides who may claim, and the
// session may change between preparing and claiming.
Value discardLeaseMap() {
  return Value{{"discardId", "discard-1"},
               {"organizationId", "org-1"},
               {"projectId", "project-1"},
               {"ticketId", "ticket-1"},
               {"runId", "run-1"},
               {"candidateReadyId", "ready-1"},
               {"candidateRevision", kRevision},
               {"candidateBranch", "trevix/fix-1"},
               {"repositoryId", "repo-1"},
               {"sourceControlProvider", "local"},
               {"defaultBranch", "main"},
               {"ticketState", "review"},
               {"runPhase", "awaitingMergeAuthorization"},
               {"preparedByHostId", "host-1"},
               {"preparedByHostSessionId", "session-0"},
               {"claimedByHostId", "host-1"},
               {"claimedByHostSessionId", "session-1"},
               {"previewRestoreRevision", std::string(40, 'd')},
               {"leaseToken", "token-2"},
               {"fence", 3},
               {"leaseExpiresAtIso8601", "2026-12-16T12:00:00Z"},
               {"pullRequestNumber", 12}};
}

TEST(ReviewDiscardCleanupLeaseTest, OnlyThePreparingHostMayClaim) {
  EXPECT_TRUE(RivuTicketReviewDiscardCleanupLease::fromMap(discardLeaseMap()).isValid());
  // The preparing host stays host-1, so claiming as host-2 breaks the rule that both must be the
  // same.
  Value other = discardLeaseMap();
  other["claimedByHostId"] = "host-2";
  EXPECT_FALSE(RivuTicketReviewDiscardCleanupLease::fromMap(other).isValid());
  // State names are compared with their case, so Review is not accepted for review.
  Value reviewed = discardLeaseMap();
  reviewed["ticketState"] = "Review";
  EXPECT_FALSE(RivuTicketReviewDiscardCleanupLease::fromMap(reviewed).isValid());
  // A field of the wrong type is a decoding failure and throws, even though the text 12 reads like
  // the number. The wrong values above decode and are then rejected by isValid.
  Value mistyped = discardLeaseMap();
  mistyped["pullRequestNumber"] = "12";
  EXPECT_THAT([&] { RivuTicketReviewDiscardCleanupLease::fromMap(mistyped); },
              ThrowsCode<RecordDecodeError>("invalid_record"));
}

// The four cleanup operations against scripted answers.
class CleanupOperationsTest : public test::EmbeddedBackendTest {
 protected:
  // The environment lookup answers nothing for every name, so no variable of the machine running
  // the tests can influence the gateway.
  RivuHostGatewayImpl hosts{callables, std::make_shared<test::MemoryInstallIdentityStore>(),
                            [](const char*) { return std::optional<std::string>(); }};
  // Host and session match claimedByHostId and claimedByHostSessionId in the lease maps. If either
  // side changes alone, the accepted completed-lane claim below turns into a mismatch.
  const RivuHostLaunchIdentity identity{"host-1", "session-1",
                                        RivuIdentifierGenerator::hostProof()};

  // The script ignores the request and returns the same value for every call. A test that wants
  // another answer has to call this again, since changing its own variable afterwards does not
  // reach the captured value.
  void answer(const char* callable, Value value) {
    callables->script(callable, [value](const Value&) { return value; });
  }
  // Claim answers carry an available flag beside the lease fields. Setting it here keeps the lease
  // maps usable for the record tests, which read them without it.
  static Value availableLease(Value lease) {
    lease["available"] = true;
    return lease;
  }
};

TEST_F(CleanupOperationsTest, ACompletedLaneClaimIsCheckedAgainstTheCaller) {
  // An answer of not available is an ordinary outcome: the claim yields no lease and no exception.
  answer("claimCompletedTicketLaneCleanup", Value{{"available", false}});
  EXPECT_EQ(runTask(hosts.claimCompletedTicketLaneCleanup(
                identity, RivuCompletedLaneCleanupClaim{.idempotencyKey = "drain:1"})),
            std::nullopt);
  // This claim names no organization, run or cleanup. The count would change if an unset one were
  // sent as an extra field.
  EXPECT_EQ(callables->calls.back().payload.size(), 4U);

  answer("claimCompletedTicketLaneCleanup", availableLease(cleanupLeaseMap()));
  // Names the same organization, run and cleanup as the scripted lease, so this claim passes the
  // comparison and gives the starting point for the two mismatches below.
  const RivuCompletedLaneCleanupClaim own{.idempotencyKey = "completed-lane:cleanup-1:session-1",
                                          .organizationId = "org-1",
                                          .runId = "run-1",
                                          .cleanupId = "cleanup-1"};
  const auto lease = runTask(hosts.claimCompletedTicketLaneCleanup(identity, own));
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->fence, 1);

  RivuCompletedLaneCleanupClaim otherRun = own;
  otherRun.runId = "run-2";
  // Keeps the host id and the proof, so the session is the one thing that differs from the
  // accepted caller.
  const RivuHostLaunchIdentity otherSession("host-1", "session-2", identity.hostProof());
  // The scripted answer is still the lease for run-1 held by session-1. Asking for run-2, or
  // asking as session-2, gets that same lease back, and the gateway must refuse it instead of
  // handing over a lane that was not requested.
  for (const auto& [who, claim] : {std::pair{identity, otherRun}, std::pair{otherSession, own}}) {
    EXPECT_THAT(hosts.claimCompletedTicketLaneCleanup(who, claim),
                FailsWithCode<RivuHostGatewayException>(
                    "data-loss", "Trevix Rivu received a mismatched lane-cleanup claim."));
  }
}

TEST_F(CleanupOperationsTest, ACompletionMustEchoTheRetiredLane) {
  const RivuCompletedTicketLaneCleanupLease lease =
      RivuCompletedTicketLaneCleanupLease::fromMap(cleanupLeaseMap());
  const RivuRetiredCandidate retired{.branch = "trevix/fix-1", .revision = kRevision};
  // Completion is accepted when the answer repeats the lease's ids and candidate and has the
  // status completed. The next step changes the status alone.
  Value done{{"cleanupId", "cleanup-1"},
             {"organizationId", "org-1"},
             {"projectId", "project-1"},
             {"ticketId", "ticket-1"},
             {"runId", "run-1"},
             {"candidateBranch", "trevix/fix-1"},
             {"candidateRevision", kRevision},
             {"status", "completed"}};
  answer("completeCompletedTicketLaneCleanup", done);
  EXPECT_NO_THROW(runTask(hosts.completeCompletedTicketLaneCleanup(identity, lease, retired)));
  // The host states explicitly that the lane is gone, and the fence of 1 is taken from the lease,
  // which ties the report to that particular claim.
  const Value& payload = callables->calls.back().payload;
  EXPECT_EQ(payload["candidateLaneRetired"], true);
  EXPECT_EQ(payload["fence"], 1);

  // All ids still match, so the status by itself must cause the refusal: an answer of pending does
  // not confirm that the cleanup was finished.
  done["status"] = "pending";
  answer("completeCompletedTicketLaneCleanup", done);
  EXPECT_THAT(hosts.completeCompletedTicketLaneCleanup(identity, lease, retired),
              FailsWithCode<RivuHostGatewayException>(
                  "data-loss", "Trevix Rivu completed another ticket-lane cleanup."));
}

TEST_F(CleanupOperationsTest, ADiscardPreparedInAnEarlierLaunchIsStillThisMacs) {
  // The caller is session-1 but the lease names session-0 as its claimer. A discard accepts this
  // because the host is the same, whereas a completed-lane claim with a different session is
  // refused in the test above.
  Value earlier = discardLeaseMap();
  earlier["claimedByHostSessionId"] = "session-0";
  answer("claimTicketReviewDiscardCleanup", availableLease(earlier));
  const auto lease = runTask(hosts.claimTicketReviewDiscardCleanup(
      identity, RivuReviewDiscardCleanupClaim{.discardId = "discard-1", .idempotencyKey = "k"}));
  ASSERT_TRUE(lease.has_value());

  // Goes back to the unchanged lease for discard-1, so asking for discard-2 is the one difference
  // that can cause the mismatch.
  answer("claimTicketReviewDiscardCleanup", availableLease(discardLeaseMap()));
  EXPECT_THAT(
      hosts.claimTicketReviewDiscardCleanup(
          identity, RivuReviewDiscardCleanupClaim{.discardId = "discard-2", .idempotencyKey = "k"}),
      FailsWithCode<RivuHostGatewayException>("data-loss",
                                              "Trevix Rivu received a mismatched cleanup claim."));
}

// A completed run's lane cleanup, from the completion to its retirement, on the embedded backend.
class LaneCleanupEndToEndTest : public test::HostGatewayTest {
 protected:
  // The lane of a run as its completing launch describes it.
  static RivuCompletedTicketLaneCleanupContext laneOf(const RivuHostLaunchIdentity& launch) {
    // The shared context carries fixed host values, while the backend knows the ids of the
    // registered launch. These three fields have to be replaced. The run id stays run-1, so the
    // result fits that run as it stands.
    RivuCompletedTicketLaneCleanupContext lane = context();
    lane.cleanupHostAccountId = kAccount;
    lane.cleanupHostId = launch.hostId();
    lane.completionHostSessionId = launch.sessionId();
    return lane;
  }
  // Seeds the run before claiming it, because the claim needs a stored run. The run id is part of
  // the idempotency key, so claiming run-1 and run-2 in one test counts as two separate requests.
  RivuRunLease claimed(const RivuHostLaunchIdentity& launch, const std::string& runId) {
    seedRun(runId);
    return runTask(
        gateway->claimRun(launch, RivuRunClaim{.organizationId = kOrganization,
                                               .runId = runId,
                                               .idempotencyKey = "claim:cleanup-test:" + runId}));
  }
};

TEST_F(LaneCleanupEndToEndTest, ACompletionLeavesACleanupThatItsHostClaimsAndCompletesOnce) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuRunLease lease = claimed(launch, "run-1");
  const RivuCompletedTicketLaneCleanupContext lane = laneOf(launch);
  RivuRunCompletion completion{.completionCleanupContext = lane,
                               .integratedRevision = std::string(40, 'b')};
  const RivuRunTerminalResult done = runTask(gateway->completeLocalRun(launch, lease, completion));
  // Completing the run does not retire the lane. It leaves a pending cleanup and returns its id,
  // which the later claim has to find again.
  ASSERT_EQ(done.completionCleanupState, "pending");
  ASSERT_TRUE(done.completionCleanupId.has_value());

  // A context naming another host is refused, and the run stays held.
  const RivuRunLease second = claimed(launch, "run-2");
  RivuCompletedTicketLaneCleanupContext foreign = lane;
  foreign.runId = "run-2";
  foreign.cleanupHostId = "another-host";
  RivuRunCompletion refused{.completionCleanupContext = foreign,
                            .integratedRevision = std::string(40, 'b')};
  EXPECT_THAT(gateway->completeLocalRun(launch, second, refused),
              FailsWithCode<RivuHostGatewayException>("invalid-argument"));
  // A refused completion must leave the stored run untouched, so its phase is still the one that
  // claiming gave it.
  EXPECT_EQ(stored(runPath("run-2"))["phase"], "claimed");

  // The host's drain finds it.
  const auto claimed = runTask(gateway->claimCompletedTicketLaneCleanup(
      launch, RivuCompletedLaneCleanupClaim{.idempotencyKey = "completed-lane-drain:s:1"}));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->cleanupId, *done.completionCleanupId);
  EXPECT_EQ(claimed->fence, 1);
  ASSERT_TRUE(claimed->cleanupContext);
  // The context has to come back from storage exactly as the completing launch sent it, since it
  // describes the lane that the host is about to remove.
  EXPECT_EQ(claimed->cleanupContext->toMap(), lane.toMap());

  // Another retired lane is refused; the right one completes it.
  EXPECT_THAT(
      gateway->completeCompletedTicketLaneCleanup(
          launch, *claimed, RivuRetiredCandidate{.branch = "trevix/other", .revision = kRevision}),
      FailsWithCode<RivuHostGatewayException>("failed-precondition"));
  // Uses the same lease that was just refused for trevix/other. The refusal must therefore neither
  // consume the claim nor mark the cleanup as done.
  runTask(gateway->completeCompletedTicketLaneCleanup(
      launch, *claimed, RivuRetiredCandidate{.branch = "trevix/fix-1", .revision = kRevision}));
  // A new idempotency key makes this a fresh request and not a repeat of the first claim, so the
  // empty result shows that nothing is left to clean up.
  EXPECT_EQ(
      runTask(gateway->claimCompletedTicketLaneCleanup(
          launch, RivuCompletedLaneCleanupClaim{.idempotencyKey = "completed-lane-drain:s:2"})),
      std::nullopt);
}

TEST_F(LaneCleanupEndToEndTest, AnExpiredCleanupClaimCanBeTakenAgain) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuRunLease lease = claimed(launch, "run-1");
  // Goes through completeRun, where the previous test uses completeLocalRun. Both have to leave a
  // cleanup behind that can be claimed.
  RivuRunCompletion completion{.completionCleanupContext = laneOf(launch),
                               .integratedRevision = std::string(40, 'b')};
  runTask(gateway->completeRun(launch, lease, completion));

  const auto first = runTask(gateway->claimCompletedTicketLaneCleanup(
      launch, RivuCompletedLaneCleanupClaim{.idempotencyKey = "completed-lane-drain:s:1"}));
  ASSERT_TRUE(first.has_value());
  // While the first lease runs, even the launch that holds it gets nothing under a new key, so two
  // drains cannot work on one lane at the same time.
  EXPECT_EQ(
      runTask(gateway->claimCompletedTicketLaneCleanup(
          launch, RivuCompletedLaneCleanupClaim{.idempotencyKey = "completed-lane-drain:s:2"})),
      std::nullopt);
  // Advances by exactly the lease duration, with no margin, so a claim must count as expired at
  // the very moment its time is up.
  advance(kLaneCleanupLeaseDuration);
  const auto again = runTask(gateway->claimCompletedTicketLaneCleanup(
      launch, RivuCompletedLaneCleanupClaim{.idempotencyKey = "completed-lane-drain:s:3"}));
  ASSERT_TRUE(again.has_value());
  // Each new claim raises the fence, here from 1 to 2. The late report below still carries 1 and
  // is refused as aborted, although host, session, branch and revision are all correct.
  EXPECT_EQ(again->fence, 2);
  // The first claim is spent.
  EXPECT_THAT(
      gateway->completeCompletedTicketLaneCleanup(
          launch, *first, RivuRetiredCandidate{.branch = "trevix/fix-1", .revision = kRevision}),
      FailsWithCode<RivuHostGatewayException>("aborted"));
}

TEST_F(LaneCleanupEndToEndTest, AReviewDiscardIsFinishedByAnyLaunchOfThePreparingMac) {
  const RivuHostLaunchIdentity before = registeredLaunch();
  // The discard seeded below holds neither the ticket state nor the run phase. Those live in these
  // two records, which must show a ticket in review and a run awaiting authorization to match what
  // a valid discard lease contains.
  seedRun("run-1", Value{{"phase", "awaitingMergeAuthorization"}});
  seed(ticketPath(), Value{{"title", "A ticket"}, {"state", "review"}});
  const std::string discardPath =
      "ostrel/v2/organizations/" + std::string(kOrganization) + "/ticketReviewDiscards/discard-1";
  // Written directly as a prepared but unclaimed discard: the status is pending and no claimer is
  // set. The value preview-0 is what the completion has to report back later.
  seed(discardPath, Value{{"discardId", "discard-1"},
                          {"organizationId", kOrganization},
                          {"projectId", kProject},
                          {"ticketId", kTicket},
                          {"runId", "run-1"},
                          {"candidateReadyId", "ready-1"},
                          {"candidateRevision", kRevision},
                          {"candidateBranch", "trevix/fix-1"},
                          {"repositoryId", "repo-1"},
                          {"sourceControlProvider", "local"},
                          {"defaultBranch", "main"},
                          {"previewRestoreRevision", "preview-0"},
                          {"preparedByHostId", before.hostId()},
                          {"preparedByAccountId", kAccount},
                          {"preparedByHostSessionId", before.sessionId()},
                          {"status", "pending"}});

  // Another Mac of the account is not offered it.
  auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  // A separate identity store makes this gateway a different installation. Sharing the first one's
  // store would give it the same host, which is allowed to claim the discard.
  RivuHostGatewayImpl otherHosts(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity otherMac = registeredLaunch(otherHosts, *otherStore);
  EXPECT_EQ(
      runTask(otherHosts.claimTicketReviewDiscardCleanup(
          otherMac, RivuReviewDiscardCleanupClaim{.idempotencyKey = "ticket-discard-drain:o:1"})),
      std::nullopt);

  // This Mac restarted since it prepared the discard: the new launch finishes it.
  const RivuHostLaunchIdentity after = registeredLaunch();
  const auto lease = runTask(gateway->claimTicketReviewDiscardCleanup(
      after, RivuReviewDiscardCleanupClaim{.idempotencyKey = "ticket-discard-drain:a:1"}));
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->discardId, "discard-1");
  EXPECT_EQ(lease->claimedByHostSessionId, after.sessionId());
  EXPECT_EQ(lease->fence, 1);

  const RivuRetiredCandidate retired{.branch = "trevix/fix-1", .revision = kRevision};
  // The reported preview revision must equal the stored preview-0. Reporting preview-9 is refused
  // and leaves the lease usable, as the next call succeeds with it.
  EXPECT_THAT(gateway->completeTicketReviewDiscard(after, *lease, "preview-9", retired),
              FailsWithCode<RivuHostGatewayException>("failed-precondition"));
  const RivuTicketReviewDiscard discard =
      runTask(gateway->completeTicketReviewDiscard(after, *lease, "preview-0", retired));
  EXPECT_EQ(discard.ticketState, RivuTicketLifecycle::planned);
  EXPECT_EQ(discard.runPhase, RivuRunPhase::cancelled);
  // Checks the stored records as well as the returned result, because a discard has to change
  // both: the ticket goes back to planned and the run ends as cancelled.
  EXPECT_EQ(stored(ticketPath())["state"], "planned");
  EXPECT_EQ(stored(runPath("run-1"))["phase"], "cancelled");
  // Completed once; the same claimer hears the same answer again.
  EXPECT_EQ(runTask(gateway->completeTicketReviewDiscard(after, *lease, "preview-0", retired)),
            discard);
  EXPECT_EQ(
      runTask(gateway->claimTicketReviewDiscardCleanup(
          after, RivuReviewDiscardCleanupClaim{.idempotencyKey = "ticket-discard-drain:a:2"})),
      std::nullopt);
}

}  // namespace
}  // namespace trevix
