/*
 * Drives the run executor through integrations that fail, with a scripted road in place of real
 * work and a recorded backend behind the gateway. An error thrown by the road leads the executor
 * to retry later, wait on a blocker or fail the run, and the tests read that decision from the run
 * state, the stored run document and the lease release call. Further tests cover the settlement's
 * own retries, the choice of checkpoint when a run is claimed again, and the recovery checks made
 * on the run's records. Road hooks and the error must be set before the executor starts.
 */
#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_delivery_blocked.h"
#include "agents/runs/foundation_run_delivery.h"
#include "agents/runs/rewriting_callables.h"
#include "backend/api/callable_error.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "models/rivu_run_handoff.h"
#include "net/http_client.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_integration_retry_test {

using std::chrono::seconds;
using test::runTask;
using ::testing::HasSubstr;

// A road that reaches integration and fails there with the test's error, after an optional
// hook that leaves integration state behind; its checkpoints are counted.
class FailingIntegrationRoad final : public FoundationRunRoad {
 public:
  // Leaves the lane without a prepared run unless the hook supplies one; tests that need it set it
  // here or on the state before starting.
  QCoro::Task<void> prepare(std::shared_ptr<FoundationActiveRunExecutor> executor) override {
    if (onPrepare) onPrepare(*executor);
    co_return;
  }
  // The count lets a test tell a run that did its work from one that went straight to integration.
  QCoro::Task<bool> work(std::shared_ptr<FoundationActiveRunExecutor>) override {
    ++worked;
    co_return true;
  }
  QCoro::Task<void> integrate(std::shared_ptr<FoundationActiveRunExecutor> executor) override {
    // Marked before anything can throw, so the executor handles the error as one from the
    // integration stage.
    executor->state().delivery.integrationStageReached = true;
    if (executor->state().lane.latestCheckpoint)
      integrated.push_back(executor->state().lane.latestCheckpoint->id);
    // Runs after the checkpoint id is noted and just before the throw, so whatever it leaves in
    // the state is what the executor finds when it judges the error.
    if (beforeFailure) beforeFailure(*executor);
    std::rethrow_exception(error);
    // Never reached, but it makes this function a coroutine. Without it the error would be thrown
    // straight at the caller instead of being delivered through the returned task.
    co_return;
  }
  QCoro::Task<void> checkpoint(std::shared_ptr<FoundationActiveRunExecutor>, std::string nextAction,
                               std::string summary) override {
    // Both parts are joined into one string, so a single substring match can check the next action
    // and the summary together.
    checkpoints.push_back(nextAction + " | " + summary);
    co_return;
  }

  // Must be set before a run reaches integrate(), because rethrowing a null exception_ptr is
  // undefined.
  std::exception_ptr error;
  std::function<void(FoundationActiveRunExecutor&)> onPrepare;
  std::function<void(FoundationActiveRunExecutor&)> beforeFailure;
  int worked = 0;
  std::vector<std::string> integrated;
  std::vector<std::string> checkpoints;
};

// Wraps the future in a task, the form runTask accepts, so a test can wait for a started execution
// to end.
QCoro::Task<void> awaitExecution(Future<> execution) {
  co_await execution;
}

// The lane comes from the same descriptor the result carries, so the two agree. Its ticket and run
// names are fixed, even when the context belongs to another run such as run-2.
FoundationPreparedRun preparedRun(const FoundationRunContext& context) {
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", "https://github.com/octo/widgets.git", "repo-1", false,
          RivuWorkspaceRootDescriptor::fromManagedPaths(
              RivuManagedPaths{"/tmp/support", "/tmp/cache", "/tmp/runtime"}, "workspace"));
  return FoundationPreparedRun{.context = context,
                               .descriptor = descriptor,
                               .ticketLane = descriptor.ticketLane("abc", "ticket-1", "run-1"),
                               .projectDirectory = "/work/lane"};
}

class FoundationIntegrationRetryTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    // claimRun and executor both dereference this optional, so it has to be filled before a test
    // body runs.
    launch = registeredLaunch();
  }

  // The run document is seeded before it is claimed. The idempotency key includes the run id, so
  // several runs claimed by one launch within a test do not share a key.
  RivuRunLease claimRun(const std::string& runId) {
    seedRun(runId);
    return runTask(gateway->claimRun(
        *launch, RivuRunClaim{.organizationId = kOrganization,
                              .runId = runId,
                              .idempotencyKey = "claim:" + launch->sessionId() + ":" + runId}));
  }
  // The ids are written over those in the passed context, so callers fill in only the fields their
  // case is about. Without a gateway argument the fixture's own is used. The executor receives the
  // address of the fixture's clock, which is how advance() moves its waits.
  std::shared_ptr<FoundationActiveRunExecutor> executor(
      const std::string& runId, RivuRunLease claimed, FoundationRunContext context = {},
      std::shared_ptr<RivuHostGateway> hosts = nullptr) {
    context.run.id = runId;
    context.run.organizationId = kOrganization;
    context.run.projectId = kProject;
    context.run.ticketId = kTicket;
    return std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = hosts ? hosts : gateway,
                                              .client = nullptr,
                                              .road = road,
                                              .log = log,
                                              .clock = &clock},
        *launch, std::move(context), std::move(claimed));
  }
  // Searches from the newest call backwards, since a test may release several runs. The result
  // points into the recorded list, so read it before further calls are made.
  const test::ScriptedCallables::Call* lastCall(const std::string& name) const {
    for (auto it = recorded->calls.rbegin(); it != recorded->calls.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }
  std::size_t callsOf(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& call : recorded->calls) count += call.name == name ? 1 : 0;
    return count;
  }

  std::shared_ptr<FailingIntegrationRoad> road = std::make_shared<FailingIntegrationRoad>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::optional<RivuHostLaunchIdentity> launch;
};

// These are release reasons sent to the backend. The first goes with a retry still to come; the
// second with used-up retries on a run that holds an unsettled local authorization and is
// therefore not failed.
constexpr const char* kWaiting = "Waiting to retry integration. The completed source is preserved.";
constexpr const char* kBlocked =
    "Integration is blocked. Source is preserved while the Mac reconciles the pending "
    "integration.";

// Each row fails integration once, from a given number of earlier attempts, and checks how the run
// ends: released to wait, released as blocked, or failed with a code. In every row the recovery
// message is set, and a failed run stores that same message.
TEST_F(FoundationIntegrationRetryTest, AFailedIntegrationIsRetriedBlockedOrFailedAsItsCaseSays) {
  struct RetryCase {
    const char* name;
    std::exception_ptr error;
    // Seeds the retry counter. At 3 a transient failure has used up its retries, while an attached
    // default branch error is still retried at 4.
    int attemptsMade;
    // Gives the run an authorization id with no merge record. It turns the exhausted case from a
    // failure into a release, as the two rows with 3 attempts show.
    bool unsettledAuthorization;
    bool squashRecorded;  // integration state that must not be abandoned
    // The outcome: the release reason, or the failure code.
    std::optional<std::string> releasedWith;
    // Exactly one of the two is set in each row; the loop dereferences releasedWith whenever this
    // one is empty.
    std::optional<std::string> failedWith;
    bool retryPending;
    const char* messageStart;
  };
  const auto unavailable = std::make_exception_ptr(RivuHostGatewayException(
      "unavailable", "release-run-lease", "The service could not be reached."));
  // This error is not retried by itself. It is in the row below because the recorded squash is set
  // with it, and its text appears there with the prefix "Bad state: ".
  const auto stateError = std::make_exception_ptr(PlatformStateError("Mismatch."));
  const auto attached = std::make_exception_ptr(RivuPlatformFoundationException(
      "attached_main_sync_publication_pending", "The attached checkout is busy."));
  const std::vector<RetryCase> cases = {
      {"a delivery blocker",
       std::make_exception_ptr(FoundationDeliveryBlocked("  Sign the app.  ")), 0, false, true,
       "Sign the app.", std::nullopt, false, "Sign the app."},
      {"a transient failure, first attempt", unavailable, 0, false, false, kWaiting, std::nullopt,
       true, "Integration will retry from the same checkpoint and ticket branch: "},
      {"an attached default branch on the fourth retry", attached, 4, false, false, kWaiting,
       std::nullopt, true, "Trevix is recovering attached default-branch synchronization."},
      {"a transient failure after three retries", unavailable, 3, false, false, std::nullopt,
       "candidate_delivery_retry_exhausted", false,
       "Integration is blocked after bounded retries."},
      {"retries exhausted with an unrecorded local authorization", unavailable, 3, true, false,
       kBlocked, std::nullopt, false, "Integration is blocked after bounded retries."},
      {"a state error after the squash was recorded", stateError, 0, false, true, kWaiting,
       std::nullopt, true,
       "Integration will retry from the same checkpoint and ticket branch: Bad state: Mismatch."},
      {"a time-out", std::make_exception_ptr(TimedOut(seconds(30))), 1, false, false, kWaiting,
       std::nullopt, true, "Integration will retry"},
  };
  int number = 0;
  for (const RetryCase& retry : cases) {
    SCOPED_TRACE(retry.name);
    // All rows share one gateway and store, so each needs a run of its own.
    const std::string runId = "run-r" + std::to_string(++number);
    const RivuRunLease claimed = claimRun(runId);
    FoundationRunContext context;
    if (retry.unsettledAuthorization) context.run.localIntegrationAuthorizationId = "auth-1";
    road->error = retry.error;
    // An empty record is enough here: its presence is what keeps the run from being failed.
    road->beforeFailure = [&retry](FoundationActiveRunExecutor& run) {
      if (retry.squashRecorded)
        run.state().delivery.localIntegrationRecord = FoundationLocalIntegrationRecord{};
    };
    const auto run = executor(runId, claimed, context);
    // Set before start(), since the counter is read when the integration fails.
    run->state().delivery.integrationRetryAttempt = retry.attemptsMade;
    runTask(awaitExecution(run->start()));

    const FoundationActiveRunState& state = run->state();
    EXPECT_EQ(state.delivery.integrationRetryPending, retry.retryPending);
    ASSERT_TRUE(state.delivery.integrationRecoveryMessage);
    EXPECT_THAT(*state.delivery.integrationRecoveryMessage, HasSubstr(retry.messageStart));
    const Value stored = this->stored(runPath(runId));
    if (retry.failedWith) {
      EXPECT_TRUE(state.end.finished());
      EXPECT_EQ(stored.value("failureCode", ""), *retry.failedWith);
      EXPECT_EQ(stored.value("failureMessage", ""), *state.delivery.integrationRecoveryMessage);
    } else {
      EXPECT_TRUE(state.end.released());
      const test::ScriptedCallables::Call* release = lastCall("releaseRunLease");
      ASSERT_NE(release, nullptr);
      EXPECT_EQ(release->payload.value("runId", ""), runId);
      EXPECT_EQ(release->payload.value("reason", ""), *retry.releasedWith);
      // Only a blocker sends its reason and asks to keep the local work; even the release worded
      // as blocked after used-up retries carries neither. The check goes by the row's name, so
      // rename both together.
      const bool blocker = std::string(retry.name) == "a delivery blocker";
      EXPECT_EQ(release->payload.contains("deliveryBlockedReason"), blocker);
      EXPECT_EQ(release->payload.value("retainsLocalWork", false), blocker);
    }
  }
}

// Asks the rule directly, on an executor that is never started and has no attempts behind it, so
// retry limits play no part.
TEST_F(FoundationIntegrationRetryTest, AnErrorIsRetriedOnlyWhenTheRulesAllowIt) {
  const RivuRunLease claimed = claimRun("run-1");
  const auto run = executor("run-1", claimed);
  // The messages say nothing useful on purpose, so the answer rests on the error's type and its
  // code or kind. Of the host codes, the attached one is retried and the publication conflict is
  // not; of the HTTP errors, a failed connection is retried and an oversized answer is not.
  const struct {
    const char* name;
    std::exception_ptr error;
    bool retried;
  } cases[] = {
      {"attached default branch",
       std::make_exception_ptr(RivuPlatformFoundationException("attached_main_diverged", "x")),
       true},
      {"another host code",
       std::make_exception_ptr(RivuPlatformFoundationException("main_publication_conflict", "x")),
       false},
      {"aborted",
       std::make_exception_ptr(RivuHostGatewayException("aborted", "release-run-lease", "x")),
       true},
      {"deadline",
       std::make_exception_ptr(
           RivuHostGatewayException("deadline-exceeded", "release-run-lease", "x")),
       true},
      {"capacity",
       std::make_exception_ptr(
           RivuHostGatewayException("resource-exhausted", "release-run-lease", "x")),
       true},
      {"refused",
       std::make_exception_ptr(
           RivuHostGatewayException("failed-precondition", "release-run-lease", "x")),
       false},
      {"socket", std::make_exception_ptr(HttpError(HttpError::Kind::failed)), true},
      {"oversized answer", std::make_exception_ptr(HttpError(HttpError::Kind::tooLarge)), false},
      {"state error", std::make_exception_ptr(PlatformStateError("x")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(run->shouldRetryIntegration(c.error), c.retried) << c.name;
  // Integration state that failing the run would abandon makes every error retried.
  run->state().lane.remoteLaneRetirementPending = true;
  // The same error was refused in the table above. The flag is raised only after that loop,
  // because it would have turned the false rows true.
  EXPECT_TRUE(run->shouldRetryIntegration(std::make_exception_ptr(PlatformStateError("x"))));
}

TEST_F(FoundationIntegrationRetryTest, ARetryIsCheckpointedAndAnnouncedButABlockerIsNot) {
  road->error = std::make_exception_ptr(
      RivuHostGatewayException("unavailable", "release-run-lease", "Gone."));
  const auto run = executor("run-1", claimRun("run-1"));
  // Set directly on the state, because the road's prepare() has no hook here and leaves the lane
  // as it is.
  run->state().lane.preparedRun = preparedRun(run->state().context);
  runTask(awaitExecution(run->start()));
  ASSERT_EQ(road->checkpoints.size(), 1u);
  // The match runs across the " | " that the road puts between next action and summary, so it
  // checks both arguments and their order.
  EXPECT_THAT(road->checkpoints[0],
              HasSubstr("Reconcile this same branch with the latest default revision and retry "
                        "integration. | Integration will retry from the same checkpoint"));

  // Both runs share the road, so the first run's checkpoint has to go before the second is checked
  // for having none.
  road->checkpoints.clear();
  // Delivery actions run once the merge is recorded.
  road->beforeFailure = [](FoundationActiveRunExecutor& run) {
    run.state().delivery.integrationResult = RivuRunIntegrationResult{};
  };
  road->error = std::make_exception_ptr(FoundationDeliveryBlocked("Needs a person."));
  const auto blocked = executor("run-2", claimRun("run-2"));
  blocked->state().lane.preparedRun = preparedRun(blocked->state().context);
  runTask(awaitExecution(blocked->start()));
  EXPECT_TRUE(road->checkpoints.empty());
  EXPECT_EQ(blocked->state().delivery.deliveryBlockedReason, "Needs a person.");
}

// Here the release call itself fails. The executor makes three attempts in all, one second apart
// on the test clock, then ends its execution with the run neither released nor failed, so that a
// later call can settle it.
TEST_F(FoundationIntegrationRetryTest, ASettlementIsTriedThreeTimesOneSecondApartThenLeftWaiting) {
  std::size_t releases = 0;
  bool refusing = true;
  const auto flaky = std::make_shared<test::RewritingCallables>(recorded);
  // Refuses only the lease release; other calls pass through to the recorded callables. The count
  // includes refused attempts.
  flaky->before = [&](const std::string& name) {
    if (name != "releaseRunLease") return;
    ++releases;
    if (refusing) throw CallableError("unavailable", "");
  };
  road->error = std::make_exception_ptr(
      RivuHostGatewayException("unavailable", "release-run-lease", "Gone."));
  // The claim goes through the fixture's own gateway, and only the executor is given the one that
  // refuses.
  const auto run =
      executor("run-1", claimRun("run-1"), {},
               std::make_shared<RivuHostGatewayImpl>(flaky, installStore, noEnvironment()));
  const Future<> execution = run->start();
  ASSERT_TRUE(test::spinUntil([&] { return releases == 1; }));
  for (std::size_t attempt = 2; attempt <= 3; ++attempt) {
    // Lets the executor begin its wait before the clock moves; otherwise the time could pass
    // before there is a timer to fire.
    flushEvents();
    // Stopping at 999 ms shows that nothing is sent early, and the one millisecond after it
    // completes the second. For attempt 2 the count is still 1 here and becomes 2 after that step.
    advance(std::chrono::milliseconds(999));
    flushEvents();
    EXPECT_EQ(releases, attempt - 1);
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(test::spinUntil([&] { return releases == attempt; }));
  }
  runTask(awaitExecution(execution));
  EXPECT_EQ(releases, 3u);
  EXPECT_FALSE(run->state().isFinished());
  EXPECT_THAT(sink->lines(), ::testing::Contains(
                                 HasSubstr("Trevix Rivu could not requeue integration for run-1")));
  // The scheduler settles it again later, with the same reason.
  refusing = false;
  // Called on the same executor, whose state still holds the pending retry, so the reason is not
  // worked out from a new failure.
  runTask(run->settleIntegrationRecovery());
  EXPECT_TRUE(run->state().end.released());
  EXPECT_EQ(lastCall("releaseRunLease")->payload.value("reason", ""), kWaiting);
}

// The branch is the same throughout, so checkpoints differ only in id, commit, next action and
// worker outcome. The outcome defaults to "ready", without which a checkpoint is not taken up for
// integration.
RivuRunCheckpoint checkpoint(std::string id, std::string commit, std::string nextAction,
                             std::string outcome = "ready") {
  auto handoff = std::make_shared<RivuRunHandoff>();
  handoff->nextAction = std::move(nextAction);
  handoff->workerOutcome = std::move(outcome);
  return RivuRunCheckpoint{.id = std::move(id),
                           .branch = "trevix/ticket-1",
                           .commitSha = std::move(commit),
                           .handoff = std::move(handoff)};
}

TEST_F(FoundationIntegrationRetryTest, AClaimedRunRestartsIntegrationFromItsRecordedCheckpoint) {
  // This next action is itself a sign that the run had reached integration, so the text has to
  // match what the executor looks for.
  const std::string squashNext =
      "Validate the exact candidate in the warm lane, capture required proof, then squash it into "
      "this Mac's managed default branch.";
  // The last checkpoint must be ready and the run must bear a sign of integration. Then a recorded
  // mark picks the checkpoint: candidate id "  cp-1 " is trimmed and finds cp-1, and head c1 finds
  // cp-1 by its commit, although cp-2 is newer. Validation v-9 matches neither, so the last one,
  // cp-2, is used.
  const struct {
    const char* name;
    std::vector<RivuRunCheckpoint> checkpoints;
    std::function<void(RivuRun&)> recorded;
    std::optional<std::string> expected;
  } cases[] = {
      {"no checkpoints", {}, [](RivuRun&) {}, std::nullopt},
      {"a worker that is not ready",
       {checkpoint("cp-1", "c1", squashNext, "blocked")},
       [](RivuRun& run) { run.candidateCheckpointId = "cp-1"; },
       std::nullopt},
      {"ready without any integration mark",
       {checkpoint("cp-1", "c1", "Keep implementing.")},
       [](RivuRun&) {},
       std::nullopt},
      {"an integration next action",
       {checkpoint("cp-1", "c1", "x"), checkpoint("cp-2", "c2", squashNext)},
       [](RivuRun&) {},
       "cp-2"},
      {"the candidate checkpoint, not the last",
       {checkpoint("cp-1", "c1", "x"), checkpoint("cp-2", "c2", "Done.")},
       [](RivuRun& run) { run.candidateCheckpointId = "  cp-1 "; },
       "cp-1"},
      {"the draft pull request head",
       {checkpoint("cp-1", "c1", "x"), checkpoint("cp-2", "c2", "Done.")},
       [](RivuRun& run) {
         run.draftPullRequestNumber = 7;
         run.draftPullRequestHeadSha = "c1";
       },
       "cp-1"},
      {"a validation without a matching checkpoint",
       {checkpoint("cp-1", "c1", "x"), checkpoint("cp-2", "c2", "Done.")},
       [](RivuRun& run) { run.candidateValidationId = "v-9"; },
       "cp-2"},
  };
  for (const auto& c : cases) {
    FoundationRunContext context;
    context.run.checkpoints = c.checkpoints;
    c.recorded(context.run);
    // An empty lease will do, since the executor is only asked about its run document and never
    // started.
    const auto run = executor("run-1", RivuRunLease{}, context);
    const std::optional<RivuRunCheckpoint> found = run->recoverableIntegrationCheckpoint();
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected) << c.name;
  }

  // Claimed again, such a run goes straight to integration from that checkpoint.
  FoundationRunContext context;
  context.run.checkpoints = {checkpoint("cp-1", "c1", squashNext)};
  // Preparation still happens on this path, so the hook supplies the lane; only the work step is
  // skipped.
  road->onPrepare = [](FoundationActiveRunExecutor& run) {
    run.state().lane.preparedRun = preparedRun(run.state().context);
  };
  road->error = std::make_exception_ptr(PlatformStateError("Stop here."));
  const auto run = executor("run-2", claimRun("run-2"), context);
  runTask(awaitExecution(run->start()));
  EXPECT_EQ(road->worked, 0);
  EXPECT_EQ(road->integrated, std::vector<std::string>{"cp-1"});
}

TEST_F(FoundationIntegrationRetryTest, TheCandidateCheckpointIsTheLastOneUnderTheCandidateId) {
  FoundationRunContext context;
  context.run.checkpoints = {checkpoint("cp-1", "c1", "x"), checkpoint("cp-2", "c2", "y")};
  context.run.candidateRevision = "c2";
  context.run.candidateCheckpointId = "cp-9";
  // Revision c2 is the commit of the last checkpoint, so that one is copied with its commit and
  // handoff, but under the candidate id cp-9, which no recorded checkpoint has.
  const RivuRunCheckpoint copied =
      executor("run-1", RivuRunLease{}, context)->completedTicketLaneCheckpointFromRun();
  EXPECT_EQ(copied.id, "cp-9");
  EXPECT_EQ(copied.commitSha, "c2");
  EXPECT_EQ(copied.handoff->nextAction, "y");
  context.run.candidateRevision = "c1";  // not the latest checkpoint
  // The executor took its context by value, so the changed revision needs a new one. Revision c1
  // does belong to cp-1, yet it is refused because only the latest checkpoint counts.
  const auto older = executor("run-1", RivuRunLease{}, context);
  EXPECT_THAT([&] { older->completedTicketLaneCheckpointFromRun(); },
              test::ThrowsCode("invalid_state",
                               "The recoverable integration does not identify its exact latest "
                               "ticket checkpoint."));
}

// Checked on the run document alone, before anything on disk or on the backend changes.
TEST_F(FoundationIntegrationRetryTest, StartUpRecoveryTakesOnlyTheRunsItsRecordsDescribe) {
  // A requested control, an authorization and its host, with no merge record, together describe an
  // unsettled local integration. The rows leave one of these out, add a merge record or name
  // another host.
  const auto unsettled = [](RivuRun& run, const std::string& host) {
    run.controlRequest = RivuRunControlAction::pause;
    run.localIntegrationAuthorizationId = "auth-1";
    run.localIntegrationHostId = host;
  };
  const std::string here = launch->hostId();
  const struct {
    const char* name;
    std::function<void(RivuRun&)> recorded;
    bool verifiedMerge;  // else the pending control
    // Empty means the method completes with false; otherwise its task fails with this message.
    std::optional<std::string> refused;
  } cases[] = {
      {"no control", [&](RivuRun& run) { run.localIntegrationAuthorizationId = "auth-1"; }, false,
       std::nullopt},
      {"a control with a recorded merge",
       [&](RivuRun& run) {
         unsettled(run, here);
         run.mergeRecordId = "merge-1";
       },
       false, std::nullopt},
      {"a control on another Mac's integration",
       [&](RivuRun& run) { unsettled(run, "another-mac"); }, false,
       "Only the Mac owning this local integration can reconcile its control."},
      {"no merge record", [](RivuRun&) {}, true, std::nullopt},
      {"a merge record without its main revision",
       [](RivuRun& run) {
         run.mergeRecordId = "merge-1";
         run.publicationCommitSha = "c1";
       },
       true, "The server merge record is missing its verified revisions."},
      {"a merge record without its integrated revision",
       [](RivuRun& run) {
         run.mergeRecordId = "merge-1";
         run.defaultBranchRevision = "c1";
       },
       true, "The server merge record is missing its verified revisions."},
  };
  // The services are default-constructed, so these rows must be decided from the run's records
  // before a service is needed.
  const auto delivery = std::make_shared<FoundationRunDelivery>(FoundationRunDelivery::Services{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FoundationRunContext context;
    context.repository.sourceControlProvider = "local";
    c.recorded(context.run);
    const auto run = executor("run-1", RivuRunLease{}, context);
    // Counted before the recovery begins, so the comparison at the end shows that neither a
    // refusal nor a false answer reached the backend.
    const std::size_t calls = recorded->calls.size();
    QCoro::Task<bool> recovering =
        c.verifiedMerge ? delivery->resumeVerifiedMergeIfNeeded(run, nullptr)
                        : delivery->reconcilePendingAuthorizedLocalControlIfNeeded(run, nullptr);
    if (c.refused) {
      EXPECT_THAT(std::move(recovering), test::FailsWithCode("invalid_state", *c.refused));
    } else {
      EXPECT_FALSE(runTask(std::move(recovering)));
    }
    EXPECT_EQ(recorded->calls.size(), calls);
    EXPECT_FALSE(run->state().stopRequested());
  }
}

}  // namespace foundation_integration_retry_test
}  // namespace trevix
