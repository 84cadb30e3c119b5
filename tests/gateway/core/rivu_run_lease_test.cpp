/*
 * Checks the life of a run lease: claiming, renewing, releasing and ending it. The first tests
 * look at the lease value alone, its validity and its copies. RunLeaseAnswersTest scripts the
 * backend's answers to see how the gateway decodes them and what it sends. RunLeaseEndToEndTest
 * runs the same calls against the embedded backend's handlers and compares the stored run
 * document. A claim yields a token and a fence that later calls must present; the fence grows with
 * each new holder, which is how an earlier lease is told from the current one.
 */
#include "gateway/core/rivu_run_lease.h"

#include "backend/api/callable_error.h"
#include "backend/embedded/server/functions/run_lease_functions.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::HasSubstr;

// Sets the control request and the steering fields so that the copy test has something to clear or
// keep. sessionBoundLease is not set, so the lease starts out bound to the clock.
RivuRunLease sampleLease(Instant expiresAt) {
  return RivuRunLease{.organizationId = "org-1",
                      .projectId = "project-1",
                      .runId = "run-1",
                      .ticketId = "ticket-1",
                      .hostId = "host-1",
                      .sessionId = "session-1",
                      .leaseToken = "token",
                      .fence = 3,
                      .expiresAt = expiresAt,
                      .phase = "working",
                      .controlRequest = RivuRunControlAction::pause,
                      .controlRequestedAt = expiresAt,
                      .steeringInstructionId = "steer-1",
                      .steeringInstruction = "Use the new API.",
                      .steeringProvider = "codex"};
}

// The expiry itself is outside the lease: one microsecond earlier is valid, the exact instant is
// not. Once the lease is bound to its session, the expiry no longer decides, even a day later.
TEST(RivuRunLeaseTest, ValidityFollowsTheBindingOfTheLease) {
  const Instant expiry = Instant::fromMillisecondsSinceEpoch(1'800'000'000'000);
  RivuRunLease lease = sampleLease(expiry);
  EXPECT_TRUE(lease.isValidAt(expiry - std::chrono::microseconds(1)));
  EXPECT_FALSE(lease.isValidAt(expiry));
  lease.sessionBoundLease = true;
  EXPECT_TRUE(lease.isValidAt(expiry + std::chrono::hours(24)));
}

TEST(RivuRunLeaseTest, CopiesClearWhatTheirFlagsClearAndKeepTheRest) {
  const RivuRunLease lease = sampleLease(Instant());
  // A clear flag wins over a value given in the same change: cancel and "ignored" are both
  // dropped. Each flag clears its whole group, so the request takes its time along, and the
  // steering text its id and provider.
  const RivuRunLease cleared = lease.copyWith(RivuRunLeaseChanges{
      .clearSteeringInstruction = true,
      .controlRequest = RivuRunControlAction::cancel,
      .clearControlRequest = true,
      .steeringInstructionId = "ignored",
  });
  EXPECT_EQ(cleared.controlRequest, std::nullopt);
  EXPECT_EQ(cleared.controlRequestedAt, std::nullopt);
  EXPECT_EQ(cleared.steeringInstructionId, std::nullopt);
  EXPECT_EQ(cleared.steeringInstruction, std::nullopt);
  EXPECT_EQ(cleared.steeringProvider, std::nullopt);
  EXPECT_EQ(cleared.leaseToken, lease.leaseToken);
  // A field left unset in the changes means keep, not clear; that is why clearing needs flags of
  // its own.
  const RivuRunLease kept = lease.copyWith(RivuRunLeaseChanges{.phase = "validating"});
  EXPECT_EQ(kept.phase, "validating");
  EXPECT_EQ(kept.controlRequest, RivuRunControlAction::pause);
  EXPECT_EQ(kept.steeringInstruction, "Use the new API.");
}

// The lease operations' answers, scripted.
class RunLeaseAnswersTest : public test::EmbeddedBackendTest {
 protected:
  // The environment lookup finds nothing, so no variable of the machine running the tests can
  // influence the gateway.
  RivuHostGatewayImpl hosts{callables, std::make_shared<test::MemoryInstallIdentityStore>(),
                            [](const char*) { return std::optional<std::string>(); }};
  // Host and session match those in claimAnswer, so the scripted lease belongs to the host that
  // asks for it.
  const RivuHostLaunchIdentity identity{"host-1", "session-1",
                                        RivuIdentifierGenerator::hostProof()};

  // An answer that decodes without error. Tests copy it and change single keys, so a failure can
  // be put down to the changed key. Optional keys such as idempotent and sessionBoundLease are
  // left out.
  static Value claimAnswer() {
    return Value{{"organizationId", "org-1"},
                 {"projectId", "project-1"},
                 {"runId", "run-1"},
                 {"ticketId", "ticket-1"},
                 {"hostId", "host-1"},
                 {"sessionId", "session-1"},
                 {"leaseToken", "token-1"},
                 {"fence", 2},
                 {"leaseExpiresAtIso8601", "2026-12-16T12:00:00.000Z"},
                 {"phase", "claimed"}};
  }
  // The script stays installed after the call, so it holds its own copy of the answer. It is
  // replaced when a test scripts the same name again.
  RivuRunLease claim(const Value& answer) {
    callables->script("claimRun", [answer](const Value&) { return answer; });
    return runTask(hosts.claimRun(
        identity,
        RivuRunClaim{.organizationId = "org-1", .runId = "run-1", .idempotencyKey = "k"}));
  }
};

TEST_F(RunLeaseAnswersTest, ClaimAnswersDecodeByTheRules) {
  Value fractional = claimAnswer();
  // A fractional number is cut, not rounded: 3.7 becomes fence 3.
  fractional["fence"] = 3.7;
  // Control requests are matched by exact case. An unknown word counts as no request and does not
  // make the claim fail.
  fractional["controlRequest"] = "Pause";
  fractional["idempotent"] = true;
  const RivuRunLease lease = claim(fractional);
  EXPECT_EQ(lease.fence, 3);
  EXPECT_EQ(lease.controlRequest, std::nullopt);
  EXPECT_TRUE(lease.isIdempotent);
  EXPECT_FALSE(lease.sessionBoundLease);

  // Each round spoils one key: a negative fence, an empty token, an unreadable time and a flag
  // that is no boolean. Unlike the unknown control request, these are refused as data-loss,
  // because a lease with such values could not be relied on.
  for (const auto& [key, value] : {std::pair<const char*, Value>{"fence", -1},
                                   {"leaseToken", ""},
                                   {"leaseExpiresAtIso8601", "soon"},
                                   {"mergeWhenReady", "yes"}}) {
    // Names the spoiled key when an expectation in this round fails.
    SCOPED_TRACE(key);
    // Starts from a fresh copy, so faults do not pile up from one round to the next.
    Value broken = claimAnswer();
    broken[key] = value;
    callables->script("claimRun", [broken](const Value&) { return broken; });
    EXPECT_THAT(hosts.claimRun(identity, RivuRunClaim{.organizationId = "org-1", .runId = "run-1"}),
                FailsWithCode<RivuHostGatewayException>("data-loss"));
  }
}

TEST_F(RunLeaseAnswersTest, APlannedClaimFailsOnlyForItsTwoReasons) {
  // Builds the answer given in place of a lease when the run was not handed out. Without lease
  // fields, it must not be decoded as a claim.
  const auto planned = [](const char* reasonCode) {
    return Value{{"state", "planned"}, {"reasonRivu", reasonCode}, {"reason", "Too late."}};
  };
  callables->script("claimRun",
                    [planned](const Value&) { return planned("ticket_start_expired"); });
  // A known reason becomes the exception's code, and the backend's text its message, so the caller
  // can react to this case specifically.
  EXPECT_THAT(hosts.claimRun(identity, RivuRunClaim{.organizationId = "org-1", .runId = "run-1"}),
              FailsWithCode<RivuHostGatewayException>("ticket_start_expired", "Too late."));
  // An unknown reason is treated like any answer that cannot be decoded, not passed on as a code.
  callables->script("claimRun", [planned](const Value&) { return planned("other_reason"); });
  EXPECT_THAT(hosts.claimRun(identity, RivuRunClaim{.organizationId = "org-1", .runId = "run-1"}),
              FailsWithCode<RivuHostGatewayException>("data-loss"));
}

TEST_F(RunLeaseAnswersTest, RenewalsReplaceWhatTheBackendReports) {
  // The claim starts with a pause request and a steering instruction, so the renewals below have
  // values to replace, keep or clear.
  Value claimed = claimAnswer();
  claimed["controlRequest"] = "pause";
  claimed["steeringInstructionId"] = "steer-1";
  claimed["steeringInstruction"] = "Use the new API.";
  const RivuRunLease lease = claim(claimed);
  ASSERT_EQ(lease.controlRequest, RivuRunControlAction::pause);

  // The keys take different paths: "Pause" is not a known request and so clears the earlier one,
  // the new steering id comes without a text, and fence and token differ from the claim's.
  const Value renewed{{"leaseExpiresAtIso8601", "2026-12-16T12:05:00.000Z"},
                      {"phase", "working"},
                      {"controlRequest", "Pause"},
                      {"steeringInstructionId", "steer-2"},
                      {"fence", 99},
                      {"leaseToken", "other"}};
  callables->script("renewRunLease", [renewed](const Value&) { return renewed; });
  const RivuRunLease next = runTask(hosts.renewRunLease(identity, lease, RivuRunRenewal{}));
  EXPECT_EQ(next.controlRequest, std::nullopt);
  EXPECT_EQ(next.steeringInstructionId, "steer-2");
  // With an id but no text in the answer, the text held so far stays.
  EXPECT_EQ(next.steeringInstruction, "Use the new API.");
  // Fence and token belong to the claim. A renewal cannot change them, whatever its answer says:
  // 99 and "other" are ignored.
  EXPECT_EQ(next.fence, 2);
  EXPECT_EQ(next.leaseToken, "token-1");
  EXPECT_EQ(next.phase, "working");

  // Without a steering id the instruction is over, and its text goes with it rather than staying
  // behind alone.
  Value quiet = renewed;
  quiet.erase("steeringInstructionId");
  callables->script("renewRunLease", [quiet](const Value&) { return quiet; });
  const RivuRunLease after = runTask(hosts.renewRunLease(identity, next, RivuRunRenewal{}));
  EXPECT_EQ(after.steeringInstructionId, std::nullopt);
  EXPECT_EQ(after.steeringInstruction, std::nullopt);
  // Every call under the lease sends the claim's fence.
  for (const auto& call : callables->calls) {
    // The claim is recorded in the same list, and no fence had been issued when it was sent.
    if (call.name == "renewRunLease") {
      EXPECT_EQ(call.payload["fence"], 2);
    }
  }
}

TEST_F(RunLeaseAnswersTest, AReleaseWithoutLocalWorkSendsNoSuchKey) {
  const RivuRunLease lease = claim(claimAnswer());
  callables->script("releaseRunLease", [](const Value&) {
    return Value{{"runId", "run-1"},
                 {"phase", "queued"},
                 {"recoveryScope", "run"},
                 {"releasedAtIso8601", "2026-12-16T12:00:00Z"}};
  });
  runTask(hosts.releaseRunLease(identity, lease, RivuRunLeaseRelease{.reason = "Stopping."}));
  // False is expressed by leaving the key out, not by sending false; the key appears in the
  // payload only when work is retained.
  EXPECT_FALSE(callables->calls.back().payload.contains("retainsLocalWork"));
  runTask(hosts.releaseRunLease(
      identity, lease, RivuRunLeaseRelease{.reason = "Stopping.", .retainsLocalWork = true}));
  EXPECT_EQ(callables->calls.back().payload["retainsLocalWork"], true);
}

// Leases against the embedded backend's own handlers.
class RunLeaseEndToEndTest : public test::HostGatewayTest {
 protected:
  // The idempotency key is derived from session and run, so a second call with the same two
  // repeats the first claim. Tests that need a separate claim build the request themselves with
  // another key.
  RivuRunLease claim(const RivuHostLaunchIdentity& launch, const std::string& runId) {
    return runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = runId,
                             .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                 launch.sessionId(), runId),
                             .agentBackend = "codex"}));
  }
};

TEST_F(RunLeaseEndToEndTest, AClaimedRunIsRenewedWithItsControlRequestAndReleasedToPause) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  seedRun("run-1");
  const RivuRunLease lease = claim(launch, "run-1");
  // The first claim of a fresh run gets fence 1.
  EXPECT_EQ(lease.fence, 1);
  EXPECT_EQ(lease.ticketId, kTicket);
  EXPECT_EQ(lease.phase, "claimed");
  // Claims through the gateway come back bound to the session; the clock-bound test calls the
  // backend function directly to get the other kind.
  EXPECT_TRUE(lease.sessionBoundLease);
  EXPECT_EQ(lease.agentBackend, "codex");
  // The token is the host's alone: the run keeps a digest of it.
  Value run = stored(runPath("run-1"));
  EXPECT_EQ(run["leaseSessionId"], launch.sessionId());
  // Searches the whole document as text, so the token would be found under whatever key it was
  // stored.
  EXPECT_EQ(run.dump().find(lease.leaseToken), std::string::npos);

  // A member asks for a pause; the next renewal carries it.
  run["controlRequest"] = "pause";
  run["controlRequestedAtIso8601"] = clock.now().toIso8601();
  // Writes back the document read above with two keys added, so the lease fields the backend
  // stored are kept and the renewal is still accepted.
  seed(runPath("run-1"), run);
  advance(std::chrono::seconds(120));
  const RivuRunLease renewed = runTask(gateway->renewRunLease(
      launch, lease, RivuRunRenewal{.phase = RivuRunPhase::working, .currentStep = "Editing"}));
  // The request is delivered with the renewal's answer: the host learns of a pause by renewing,
  // not through a separate call.
  EXPECT_EQ(renewed.controlRequest, RivuRunControlAction::pause);
  EXPECT_EQ(renewed.phase, "working");
  EXPECT_EQ(stored(runPath("run-1"))["currentStep"], "Editing");

  // Acknowledged, it is settled.
  const RivuRunLease acknowledged = runTask(gateway->renewRunLease(
      launch, renewed,
      RivuRunRenewal{.phase = RivuRunPhase::working,
                     .currentStep = "Pausing",
                     .acknowledgedControlRequest = RivuRunControlAction::pause,
                     .acknowledgedControlRequestedAtIso8601 =
                         run["controlRequestedAtIso8601"].get<std::string>()}));
  // The acknowledgement repeated both the action and its stored time, which together identify the
  // request being settled. After that the renewal no longer reports it.
  EXPECT_EQ(acknowledged.controlRequest, std::nullopt);

  // pauseRequested decides where the run goes: here it ends up paused, while a release without the
  // flag puts it back in the queue for another host.
  const RivuRunRelease release = runTask(gateway->releaseRunLease(
      launch, acknowledged, RivuRunLeaseRelease{.pauseRequested = true, .reason = "Paused."}));
  EXPECT_EQ(release.phase, "paused");
  // The time comes from the backend's clock, which has not moved since the call.
  EXPECT_EQ(release.releasedAt, clock.now());
  run = stored(runPath("run-1"));
  EXPECT_EQ(run["phase"], "paused");
  // The holder is removed but the fence stays on the run, so the next claim can count on from it.
  EXPECT_FALSE(run.contains("leaseSessionId"));
  EXPECT_EQ(run["leaseFence"], 1);
  // A released lease is spent.
  EXPECT_THAT(gateway->renewRunLease(launch, acknowledged, RivuRunRenewal{}),
              FailsWithCode<RivuHostGatewayException>("aborted"));
}

TEST_F(RunLeaseEndToEndTest, ARunHasOneHolderAndFencesGrow) {
  const RivuHostLaunchIdentity first = registeredLaunch();
  // A second store gives the other gateway an install identity of its own, so the backend sees two
  // hosts and not one host with two sessions.
  auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  RivuHostGatewayImpl other(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity second = registeredLaunch(other, *otherStore);
  seedRun("run-1");

  const RivuRunLease held = claim(first, "run-1");
  // The claim has its own key and a valid session, so it is refused because the run already has a
  // holder.
  EXPECT_THAT(other.claimRun(second, RivuRunClaim{.organizationId = kOrganization,
                                                  .runId = "run-1",
                                                  .idempotencyKey = "claim:second:run-1"}),
              FailsWithCode<RivuHostGatewayException>("aborted"));

  // Released back to the queue, the run goes to the other host under a higher fence; the
  // earlier lease, replayed with its fence, is refused.
  runTask(gateway->releaseRunLease(first, held, RivuRunLeaseRelease{.reason = "Busy."}));
  // Uses a new key, so this claim cannot be taken for a repeat of the refused one.
  const RivuRunLease taken =
      runTask(other.claimRun(second, RivuRunClaim{.organizationId = kOrganization,
                                                  .runId = "run-1",
                                                  .idempotencyKey = "claim:second:run-1:again"}));
  EXPECT_EQ(taken.fence, 2);
  // Copies the current lease and changes the fence alone. Token and session are right, so the
  // refusal can only come from the fence.
  RivuRunLease stale = taken;
  stale.fence = 1;
  EXPECT_THAT(other.renewRunLease(second, stale, RivuRunRenewal{}),
              FailsWithCode<RivuHostGatewayException>("aborted"));
  // The refused call must leave the real lease untouched.
  EXPECT_NO_THROW(runTask(other.renewRunLease(second, taken, RivuRunRenewal{})));
}

TEST_F(RunLeaseEndToEndTest, AReplacedSessionLosesItsSessionBoundLease) {
  const RivuHostLaunchIdentity first = registeredLaunch();
  seedRun("run-1");
  const RivuRunLease held = claim(first, "run-1");
  // Registers again through the same gateway, which starts a new session for the same host and
  // replaces the first.
  const RivuHostLaunchIdentity next = registeredLaunch();

  // The clock has not moved, so the lease is lost through the replaced session, not through its
  // expiry.
  EXPECT_THAT(gateway->renewRunLease(first, held, RivuRunRenewal{}),
              FailsWithCode<RivuHostGatewayException>(
                  "failed-precondition", HasSubstr("session is no longer registered")));
  // The new session gets the run without a release or a wait, but as a new claim: the fence rises
  // from 1 to 2, so calls under the old lease no longer match.
  const RivuRunLease recovered = claim(next, "run-1");
  EXPECT_EQ(recovered.fence, 2);
  EXPECT_EQ(recovered.sessionId, next.sessionId());
}

TEST_F(RunLeaseEndToEndTest, AClockBoundLeaseExpiresOnTheServersClock) {
  const RivuHostLaunchIdentity first = registeredLaunch();
  auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  RivuHostGatewayImpl other(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity second = registeredLaunch(other, *otherStore);
  seedRun("run-1");
  // Asked without a session binding, the lease lasts until its expiry.
  const Value answer = runTask(
      backend->functions().call("claimRun", Value{{"organizationId", kOrganization},
                                                  {"runId", "run-1"},
                                                  {"hostId", first.hostId()},
                                                  {"sessionId", first.sessionId()},
                                                  {"hostProof", first.hostProof()},
                                                  {"idempotencyKey", "claim:clock-bound:run-1"}}));
  EXPECT_EQ(answer["sessionBoundLease"], false);
  const RivuRunClaim claimBySecond{.organizationId = kOrganization,
                                   .runId = "run-1",
                                   .idempotencyKey = "claim:second-host:run-1"};
  // One second before the end, the lease still keeps the other host out. No renewal is sent in
  // between, so the original expiry applies.
  advance(kRunLeaseDuration - std::chrono::seconds(1));
  EXPECT_THAT(other.claimRun(second, claimBySecond),
              FailsWithCode<RivuHostGatewayException>("aborted"));
  // Reaches the expiry exactly. From that instant the run is free, in line with isValidAt, which
  // is already false at the expiry.
  advance(std::chrono::seconds(1));
  RivuRunClaim later = claimBySecond;
  // A fresh key keeps this attempt apart from the one refused a second of lease time earlier.
  later.idempotencyKey = "claim:second-host:run-1:later";
  // Taking over an expired lease raises the fence as well, just like a claim after a release.
  EXPECT_EQ(runTask(other.claimRun(second, later)).fence, 2);
}

TEST_F(RunLeaseEndToEndTest, ARepeatedClaimGetsTheSameLease) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  seedRun("run-1");
  const RivuRunLease first = claim(launch, "run-1");
  // Both calls carry the same key, as claim() derives it from session and run. The backend
  // therefore answers with the lease it already gave: same token, same fence, marked as
  // idempotent. A host that lost the first answer can simply ask again.
  const RivuRunLease again = claim(launch, "run-1");
  EXPECT_FALSE(first.isIdempotent);
  EXPECT_TRUE(again.isIdempotent);
  EXPECT_EQ(again.leaseToken, first.leaseToken);
  EXPECT_EQ(again.fence, first.fence);
}

TEST_F(RunLeaseEndToEndTest, AnExpiredStartWindowRefusesTheClaim) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // The deadline equals the current time, so the window is already closed at the deadline itself
  // and the clock need not be advanced.
  seedRun("run-1",
          Value{{"phase", "waitingForHost"}, {"startDeadlineAtIso8601", clock.now().toIso8601()}});
  EXPECT_THAT(gateway->claimRun(launch, RivuRunClaim{.organizationId = kOrganization,
                                                     .runId = "run-1",
                                                     .idempotencyKey = "claim:expired:run-1"}),
              FailsWithCode<RivuHostGatewayException>("ticket_start_expired"));
  // A refused claim does not move the run to another phase.
  EXPECT_EQ(stored(runPath("run-1"))["phase"], "waitingForHost");
}

TEST_F(RunLeaseEndToEndTest, EndingALeaseIsAnsweredOnce) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  seedRun("run-1");
  seedRun("run-2");
  const RivuRunLease completing = claim(launch, "run-1");
  // The same completion is sent twice below, so the second call is a true repeat.
  RivuRunCompletion completion{.deliveryReceipts = {Value{{"kind", "local"}}},
                               .integratedRevision = "abc123",
                               .mainLaneRevision = "abc123"};
  const RivuRunTerminalResult done =
      runTask(gateway->completeLocalRun(launch, completing, completion));
  EXPECT_EQ(done.phase, "completed");
  EXPECT_EQ(done.integratedRevision, "abc123");
  // The flag may be unset or false for a first answer; comparing with true accepts both.
  EXPECT_NE(done.idempotent, true);
  // Lets time pass, so that a repeat which ended the run anew would show a later terminalAt than
  // the first answer.
  advance(std::chrono::seconds(30));
  const RivuRunTerminalResult repeated =
      runTask(gateway->completeLocalRun(launch, completing, completion));
  EXPECT_EQ(repeated.idempotent, true);
  EXPECT_EQ(repeated.terminalAt, done.terminalAt);
  // Ended one way, the lease cannot end another.
  EXPECT_THAT(
      gateway->failRun(launch, completing,
                       RivuRunFailure{.failureCode = "agent_failed", .failureMessage = "x"}),
      FailsWithCode<RivuHostGatewayException>("aborted"));
  // The refused failure must not overwrite the outcome already stored.
  EXPECT_EQ(stored(runPath("run-1"))["phase"], "completed");

  // The second run is needed because the first lease is already ended. A cancellation goes through
  // failRun too; its flag makes the phase "cancelled", and the message is stored with the run.
  const RivuRunLease cancelling = claim(launch, "run-2");
  const RivuRunTerminalResult cancelled = runTask(gateway->failRun(
      launch, cancelling,
      RivuRunFailure{.cancelled = true, .failureCode = "cancelled", .failureMessage = "Stopped."}));
  EXPECT_EQ(cancelled.phase, "cancelled");
  EXPECT_EQ(stored(runPath("run-2"))["failureMessage"], "Stopped.");
}

TEST_F(RunLeaseEndToEndTest, OnlyActiveMembersClaim) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // The run is queued and could be claimed, and the host is properly registered. Only the run is
  // seeded for org-2, no membership, so the refusal comes from that.
  seed("ostrel/v2/organizations/org-2/runs/run-9",
       Value{{"projectId", kProject}, {"ticketId", kTicket}, {"phase", "queued"}});
  EXPECT_THAT(gateway->claimRun(launch, RivuRunClaim{.organizationId = "org-2",
                                                     .runId = "run-9",
                                                     .idempotencyKey = "claim:outsider:run-9"}),
              FailsWithCode<RivuHostGatewayException>("permission-denied"));
}

}  // namespace
}  // namespace trevix
