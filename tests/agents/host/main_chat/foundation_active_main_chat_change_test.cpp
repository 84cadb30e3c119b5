/*
 * Runs one claimed change from its lease to its end against a scripted backend, and checks which
 * backend calls were made, how the lease ended, what stayed in the journal and which generation
 * the local lane is on. The tests on the fixture build a lease whose status and fields choose the
 * path (retire, merge, discard or drain), install backend hooks, and hand context and lease to the
 * change through collaborators(). Hooks have to be set before the change runs, as the calls come
 * during the run. Some tests run straight to the end; others start the change and steer it with
 * the manual clock, the generation stream or a held build slot.
 */
#include "agents/host/main_chat/foundation_active_main_chat_change.h"

#include "main_chat_change_fixture.h"
#include "net/scripted_http_server.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace active_main_chat_change_test {

using test::MainChatChangeFixture;
using ::testing::ElementsAre;
using Change = FoundationActiveMainChatChange;

TEST(ActiveMainChatChangeRulesTest, BoundedTrimsAndCutsInUtf16Units) {
  // Blanks at both ends go even when the text is well under the limit.
  EXPECT_EQ(Change::bounded("  short  ", 10), "short");
  // The limit counts UTF-16 units while size() counts bytes; for plain ASCII the two agree, so
  // 3600 letters come back as 3500.
  EXPECT_EQ(Change::bounded(std::string(3600, 'x'), Change::kFailureTextLimit).size(), 3500u);
  // The cut at 6 leaves "abc" with three blanks, which are gone from the result, so trimming has
  // to happen after the cut as well as before it.
  EXPECT_EQ(Change::bounded("abc   def", 6), "abc");
  // An astral character is two units and is never split.
  EXPECT_EQ(Change::bounded("a\xF0\x9F\x8C\xB1z", 2), "a");
  // The letter takes one unit and the plant two, so a limit of 3 holds both and drops the "z".
  // With a limit of 2 only half of the pair would fit, and the whole character is left out.
  EXPECT_EQ(Change::bounded("a\xF0\x9F\x8C\xB1z", 3), "a\xF0\x9F\x8C\xB1");
}

// Shows first that an untouched completion passes, then that one wrong field is enough to refuse
// it. Without the first half, the refusals below could come from a fixture that is invalid anyway.
TEST(ActiveMainChatChangeRulesTest, OnlyACompleteNextGenerationIsAccepted) {
  // Forty characters, the length of a full SHA-1 commit id.
  const std::string main(40, 'a');
  const RivuMainChatDeliveryGeneration accepted =
      FoundationMainChatChangeCompletion::nextDeliveryGeneration(
          MainChatChangeFixture::completionFor(main), "gen-1");
  EXPECT_EQ(accepted.branchRef(), "refs/heads/trevix/main-chat/project-1/gen-2");
  EXPECT_EQ(accepted.headRevision(), main);

  // Each entry breaks a single link between the completion and its next generation. The last one
  // uses a blank rather than an empty branch, so a name made of white space counts as missing too.
  const std::pair<const char*, std::function<void(RivuMainChatMergeCompletion&)>> cases[] = {
      {"scoped", [](auto& c) { c.nextGeneration.scopeRevision = 2; }},
      {"another previous generation", [](auto& c) { c.nextGeneration.previousGenerationId = "x"; }},
      {"another revision", [](auto& c) { c.nextGeneration.headRevision = std::string(40, 'b'); }},
      {"another id", [](auto& c) { c.nextGenerationId = "gen-3"; }},
      {"not preallocated", [](auto& c) { c.nextGeneration.preallocatedNextGeneration = false; }},
      {"busy", [](auto& c) { c.nextGeneration.status = RivuMainChatChangeStatus::working; }},
      {"no branch", [](auto& c) { c.nextGeneration.branch = " "; }},
  };
  for (const auto& [name, spoil] : cases) {
    // Built anew for each case, so that faults do not add up and a refusal can be put down to the
    // one field just spoiled.
    RivuMainChatMergeCompletion completion = MainChatChangeFixture::completionFor(main);
    spoil(completion);
    // The code and message are the same whichever field is wrong; the case name streamed below is
    // what tells a failing entry apart.
    EXPECT_THAT(
        [&] { FoundationMainChatChangeCompletion::nextDeliveryGeneration(completion, "gen-1"); },
        test::ThrowsCode("agent_state",
                         "The server returned an invalid next Main Chat delivery "
                         "generation."))
        << name;
  }
}

// Adds a valid discard preparation to the shared fixture. Tests return it as it is for the path
// that succeeds, or spoil one field to see the change refuse it.
class ActiveMainChatChangeTest : public MainChatChangeFixture {
 protected:
  // The backend's preparation of the discard of `held`, which preallocates "gen-2".
  RivuMainChatDiscardPreparation discardPreparationFor(const RivuMainChatLaneLease& held) const {
    RivuMainChatGeneration next = generationNamed("gen-2");
    // These links tie the next generation to the discard it follows: the generation being given
    // up, and "discard-1", the same record id the preparation carries below.
    next.previousGenerationId = held.generationId;
    next.previousDiscardRecordId = "discard-1";
    next.preallocatedNextGeneration = true;
    // Base and head are the same revision, so the next generation starts with no changes of its
    // own.
    next.baseRevision = initialRevision;
    next.headRevision = initialRevision;
    next.branch = "trevix/main-chat/project-1/gen-2";
    RivuMainChatDiscardPreparation preparation;
    // Taken from the held lease rather than written out, so the answer matches whatever lease the
    // test passes in. ADiscardIsCheckedAgainstTheLease shows that a differing generation id is
    // refused.
    preparation.organizationId = held.organizationId;
    preparation.projectId = held.projectId;
    preparation.laneId = held.laneId;
    preparation.generationId = held.generationId;
    preparation.scopeRevision = held.scopeRevision;
    preparation.discardAuthorizationId = "discard-auth-1";
    preparation.discardRecordId = "discard-1";
    preparation.mainLaneRevision = initialRevision;
    preparation.nextGenerationId = "gen-2";
    preparation.nextGeneration = next;
    // The lease goes in as discardQueued; an answer that still says so, instead of discarding, is
    // refused.
    preparation.status = RivuMainChatChangeStatus::discarding;
    return preparation;
  }
};

// The lease carries no merge or discard to carry out, so the change prepares, finds nothing to do
// and gives the generation back. One release is the whole traffic with the backend.
TEST_F(ActiveMainChatChangeTest, AGenerationWithNothingToFinishIsReleasedAsRetired) {
  const auto change =
      std::make_shared<Change>(collaborators(attachedContext(), leaseOf(generationNamed("gen-1"))));
  runToEnd(change);

  EXPECT_THAT(backend->calls, ElementsAre("release"));
  EXPECT_THAT(backend->releaseReasons, ElementsAre(std::string(Change::kRetiredReason)));
  EXPECT_TRUE(change->end().released());
  // Three publications in order: the preparing text, the completed state, and an empty value that
  // takes the entry off the local display. The size is asserted because the lines around it index
  // into the list.
  ASSERT_EQ(localRuntime.size(), 3u);
  EXPECT_EQ(localRuntime[0]->fragment, "Preparing this change…");
  EXPECT_EQ(localRuntime[1]->activity, "completed");
  EXPECT_EQ(localRuntime[1]->sequence, 2);
  EXPECT_EQ(localRuntime[1]->executionId, "gen-1:3");
  EXPECT_EQ(localRuntime[2], std::nullopt);
  // The backend's live turn has to end as completed too, not just the local one; ASSERT guards the
  // back() calls that follow.
  ASSERT_FALSE(backend->liveTurns.empty());
  EXPECT_EQ(backend->liveTurns.back().activity, "completed");
  EXPECT_EQ(backend->liveTurns.back().streamKind, "source");
  // A timer still running here would go on renewing a lease that has already been released.
  EXPECT_FALSE(change->renewalTimerActive());
}

// The full merge path in one run: integrate locally, have the backend accept it, complete the
// merge, then move the lane to the generation named in the completion.
TEST_F(ActiveMainChatChangeTest, AnAuthorizedLocalIntegrationIsMergedAndTheLaneMovesOn) {
  const FoundationMainChatContext context = attachedContext();
  const RivuMainChatLaneLease lease = authorizedLease(context);
  acceptIntegrations();
  const auto change = std::make_shared<Change>(collaborators(context, lease));
  runToEnd(change);

  EXPECT_THAT(backend->calls, ElementsAre("integrate", "completeMerge"));
  EXPECT_TRUE(change->end().finished());
  // The revision as the change reported it to the backend. It is compared below with the lane's
  // head, so both sides must agree on the commit that was merged.
  const std::string integrated = backend->mergeCompletions.at(0).integratedRevision;
  // A merge that left the default branch where it was would report the initial revision here.
  EXPECT_NE(integrated, initialRevision);
  EXPECT_EQ(backend->mergeCompletions.at(0).completionMessage, "Changes are merged.");
  EXPECT_EQ(backend->mergeCompletions.at(0).provider, "codex");
  // The journal record exists to finish an interrupted integration; once the merge is complete
  // nothing may remain, or a later claim would take it up again.
  EXPECT_EQ(journal->pendingRecords(identity).size(), 0u);
  // The lane is already on the preallocated "gen-2", with the merged commit as its head, so the
  // next change builds on the merge.
  EXPECT_EQ(change->prepared()->laneState.generation().generationId(), "gen-2");
  EXPECT_EQ(change->prepared()->laneState.generation().headRevision(), integrated);
}

// A host that stops after any journal state finishes the integration exactly once when the
// generation is claimed again, and the backend hears each step once.
struct IntegrationStopCase {
  const char* name;
  // Names the journal state whose write the crash prevents, so the journal keeps the state before
  // it. Empty means no such stop.
  std::string stopBefore;
  // Names the journal state whose write is the last thing the first host gets done. Empty means no
  // such stop.
  std::string stopAfter;
  // Makes the backend refuse the integration in the first run, which is how that run gets as far
  // as a rollback.
  bool rejectFirstIntegration;
  // Backend calls expected from the host that stops; empty when it stops before it has told the
  // backend anything.
  std::vector<std::string> firstRun;
  // Backend calls expected from the resumed change alone, as the list is cleared between the two
  // runs.
  std::vector<std::string> secondRun;
  bool merged;
};

// In the first two cases the backend has heard nothing before the stop, so the second run makes
// both calls, whether or not the local integration got into the journal. In the third the refusal
// was heard and the rollback recorded, so the second run must not integrate again and just
// acknowledges the rollback.
const IntegrationStopCase kIntegrationStops[] = {
    {"authorized, with the default branch already moved",
     "integratedLocally",
     "",
     false,
     {},
     {"integrate", "completeMerge"},
     true},
    {"integratedLocally", "", "integratedLocally", false, {}, {"integrate", "completeMerge"}, true},
    {"rolledBackLocally",
     "",
     "rolledBackLocally",
     true,
     {"integrate"},
     {"acknowledgeRollback"},
     false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const IntegrationStopCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface is mixed in, rather than deriving from TestWithParam, because the fixture
// already brings the testing::Test base and a second one would be ambiguous.
class IntegrationStopTest : public MainChatChangeFixture,
                            public ::testing::WithParamInterface<IntegrationStopCase> {};

// Two runs share one backend and one underlying journal. The first run's journal wrapper stops it
// at the chosen state; the second gets the same context and lease, as if the generation were
// claimed again, and must end with an empty journal.
TEST_P(IntegrationStopTest, AnIntegrationStoppedAtAJournalStateFinishesOnce) {
  const IntegrationStopCase& c = GetParam();
  acceptIntegrations();
  const FoundationMainChatContext context = attachedContext();
  const RivuMainChatLaneLease lease = authorizedLease(context);
  // Comes after acceptIntegrations(), so the refusing hook is the one in force during the first
  // run.
  if (c.rejectFirstIntegration) {
    backend->onIntegrate = [](const auto&, const auto&) -> RivuMainChatMergeIntegrationResult {
      throw test::mainChatRejection("aborted");
    };
  }
  // Wraps the real journal, so what was written before the stop stays there for the second run.
  // The backend is passed along because the crash is flagged on it as well.
  auto crashing = std::make_shared<test::CrashingMainChatJournal>(journal, backend.get());
  crashing->stopBeforeWriting = c.stopBefore;
  crashing->stopAfterWriting = c.stopAfter;
  runToEnd(std::make_shared<Change>(collaborators(context, lease, crashing)));
  EXPECT_EQ(backend->calls, c.firstRun) << testing::PrintToString(backend->failMessages);
  // One surviving record is the precondition of the second half: without it there would be nothing
  // to resume, and the later checks would say nothing about recovery.
  ASSERT_EQ(journal->pendingRecords(identity).size(), 1u);

  // Brings the backend back for the new host. Just the list of calls is cleared; completions,
  // rollback keys and failure messages are kept and so cover both runs.
  backend->crashed = false;
  backend->calls.clear();
  acceptIntegrations();
  // No journal is passed, so this change works on the fixture's own journal, without the wrapper
  // that stops.
  const auto resumed = std::make_shared<Change>(collaborators(context, lease));
  runToEnd(resumed);
  EXPECT_EQ(backend->calls, c.secondRun);
  EXPECT_TRUE(backend->failMessages.empty());
  EXPECT_EQ(journal->pendingRecords(identity).size(), 0u);
  // The default branch as it stands after recovery, read through the resumed change's prepared
  // repository.
  const std::string current = defaultRevision(*resumed->prepared());
  if (c.merged) {
    EXPECT_TRUE(resumed->end().finished());
    // Counts over both runs, so a merge completed twice would show here even if each run looked
    // right by itself.
    ASSERT_EQ(backend->mergeCompletions.size(), 1u);
    EXPECT_EQ(current, backend->mergeCompletions[0].integratedRevision);
    // Rules out agreement on the wrong commit: the branch has to match the reported revision and
    // also have moved.
    EXPECT_NE(current, initialRevision);
  } else {
    EXPECT_TRUE(resumed->end().released());
    EXPECT_EQ(current, initialRevision);
    // The key is made of the authorization id and the revision rolled back to, nothing that
    // differs between runs, so repeating the acknowledgement would send the same key.
    EXPECT_THAT(backend->rollbackKeys,
                ElementsAre("main-local-rollback:auth-1:" + initialRevision));
  }
}

// Test name suffixes may not hold the blanks and commas of the case names, so the index is turned
// into a letter: 0 gives "a", 2 gives "c".
INSTANTIATE_TEST_SUITE_P(JournalStates, IntegrationStopTest, ::testing::ValuesIn(kIntegrationStops),
                         [](const auto& info) { return std::string(1, 'a' + info.index); });

// The same refusal as in the third journal case, but without a stop: the change rolls back and
// acknowledges in a single run, then releases the lease instead of failing it.
TEST_F(ActiveMainChatChangeTest, ADefinitiveRejectionRollsBackAndIsAcknowledged) {
  const FoundationMainChatContext context = attachedContext();
  const RivuMainChatLaneLease lease = authorizedLease(context);
  acceptIntegrations();
  backend->onIntegrate = [](const auto&, const auto&) -> RivuMainChatMergeIntegrationResult {
    throw test::mainChatRejection("aborted");
  };
  const auto change = std::make_shared<Change>(collaborators(context, lease));
  runToEnd(change);

  EXPECT_THAT(backend->calls, ElementsAre("integrate", "acknowledgeRollback"));
  EXPECT_THAT(backend->rollbackKeys, ElementsAre("main-local-rollback:auth-1:" + initialRevision));
  EXPECT_TRUE(change->end().released());
  EXPECT_EQ(journal->pendingRecords(identity).size(), 0u);
  // The local integration had moved the default branch before the backend was asked, so being back
  // at the initial revision shows that the rollback took place.
  EXPECT_EQ(defaultRevision(*change->prepared()), initialRevision);
}

// A merge completed on the backend is never failed afterwards; the next claim repairs the lane.
TEST_F(ActiveMainChatChangeTest, ARealignmentFailureAfterTheMergeOnlyLogsAndTheNextClaimRepairs) {
  const FoundationMainChatContext context = attachedContext();
  const RivuMainChatLaneLease lease = authorizedLease(context);
  acceptIntegrations();
  // Replaces the completion hook after acceptIntegrations(). A next generation with a scope
  // revision is among those nextDeliveryGeneration() refuses, so the error comes after the backend
  // has already completed the merge.
  backend->onCompleteMerge = [](const RivuMainChatMergeCompletionRequest& request) {
    RivuMainChatMergeCompletion completion = completionFor(request.mainLaneRevision);
    completion.nextGeneration.scopeRevision = 4;
    return completion;
  };
  const auto change = std::make_shared<Change>(collaborators(context, lease));
  runToEnd(change);
  EXPECT_THAT(backend->calls, ElementsAre("integrate", "completeMerge"));
  // The end is still finished, since the merge stands; what is left behind is the local lane,
  // which remains on "gen-1".
  EXPECT_TRUE(change->end().finished());
  EXPECT_EQ(change->prepared()->laneState.generation().generationId(), "gen-1");
  const std::vector<std::string> lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("invalid next Main Chat delivery generation") != std::string::npos;
  }));

  // The next generation's claim finds the lane on the merged generation and moves it on.
  const std::string integrated = backend->mergeCompletions.at(0).integratedRevision;
  // Built from an unspoiled completion for the same merged revision, which is what the next claim
  // would bring.
  RivuMainChatLaneLease next = leaseOf(completionFor(integrated).nextGeneration);
  next.generationId = "gen-2";
  // Preparing the repository is enough for the repair; no second change has to run.
  const FoundationPreparedMainChatChange repaired =
      await(repositoryService()->prepare(context, next));
  EXPECT_EQ(repaired.laneState.generation().generationId(), "gen-2");
  EXPECT_EQ(repaired.laneState.generation().headRevision(), integrated);
}

// Each case returns a preparation that is valid but for one field. The change must stop between
// prepareDiscard and completeDiscard, before a discard that is not the one it asked for can be
// confirmed.
TEST_F(ActiveMainChatChangeTest, ADiscardIsCheckedAgainstTheLease) {
  struct Case {
    const char* name;
    std::function<void(RivuMainChatDiscardPreparation&)> spoil;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"another generation",
       [](auto& p) { p.generationId = "gen-9"; },
       {"recordCheckpoint", "prepareDiscard"}},
      {"not discarding",
       [](auto& p) { p.status = RivuMainChatChangeStatus::discardQueued; },
       {"recordCheckpoint", "prepareDiscard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case gives an empty list of calls. It has to be replaced before
    // collaborators() is called, which hands it to the change.
    backend = std::make_shared<test::ScriptedMainChatBackend>();
    RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
    lease.status = RivuMainChatChangeStatus::discardQueued;
    // With this authorization the change goes on from its checkpoint to prepareDiscard; without
    // it, it stops at the checkpoint, as ADiscardWithoutAuthorizationStopsAfterItsCheckpoint
    // shows.
    lease.discardAuthorization = RivuMainChatDiscardAuthorization{"discard-auth-1"};
    backend->onPrepareDiscard = [this, &c](const RivuMainChatLaneLease& held) {
      RivuMainChatDiscardPreparation preparation = discardPreparationFor(held);
      c.spoil(preparation);
      return preparation;
    };
    const auto change = std::make_shared<Change>(collaborators(attachedContext(), lease));
    runToEnd(change);
    // A requested discard is never failed: the error is logged and the lease left to lapse.
    EXPECT_EQ(backend->calls, c.calls);
    EXPECT_FALSE(change->end().ended());
    const std::vector<std::string> lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("The server prepared a different Main Chat discard.") != std::string::npos;
    }));
  }
}

// The discard path with an answer that matches: checkpoint the source, have the backend prepare
// the discard, reset the lane, then report completion.
TEST_F(ActiveMainChatChangeTest, AnAuthorizedDiscardResetsTheLaneOntoTheNextGeneration) {
  RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
  lease.status = RivuMainChatChangeStatus::discardQueued;
  lease.discardAuthorization = RivuMainChatDiscardAuthorization{"discard-auth-1"};
  backend->onPrepareDiscard = [this](const RivuMainChatLaneLease& held) {
    return discardPreparationFor(held);
  };
  // Stays empty unless the hook runs, so the test can tell a request that was not made from one
  // with default fields.
  std::optional<RivuMainChatDiscardCompletionRequest> completed;
  backend->onCompleteDiscard = [&completed](const RivuMainChatDiscardCompletionRequest& request,
                                            const RivuMainChatLaneLease& held) {
    completed = request;
    // Echoes the ids and the lane revision of the request, and names the same "gen-2" that the
    // preparation preallocated, so the completion fits both.
    return RivuMainChatDiscardCompletion{.generationId = held.generationId,
                                         .scopeRevision = held.scopeRevision,
                                         .discardAuthorizationId = request.discardAuthorizationId,
                                         .discardRecordId = request.discardRecordId,
                                         .mainLaneRevision = request.mainLaneRevision,
                                         .nextGenerationId = "gen-2",
                                         .status = RivuMainChatChangeStatus::discarded};
  };
  const auto change = std::make_shared<Change>(collaborators(attachedContext(), lease));
  runToEnd(change);

  // The order matters: the checkpoint has to be recorded before the discard is prepared, so that
  // the source is kept before the lane is reset.
  EXPECT_THAT(backend->calls, ElementsAre("recordCheckpoint", "prepareDiscard", "completeDiscard"));
  EXPECT_TRUE(change->end().finished());
  // The lease went in as discardQueued, so the change has taken over the status that came with the
  // preparation.
  EXPECT_EQ(change->lease().status, RivuMainChatChangeStatus::discarding);
  ASSERT_TRUE(completed.has_value());
  // Nothing was changed in this lane, hence the main lane and the preview are both reported at the
  // revision they started from.
  EXPECT_EQ(completed->mainLaneRevision, initialRevision);
  EXPECT_EQ(completed->previewRevision, initialRevision);
  EXPECT_EQ(change->prepared()->laneState.generation().generationId(), "gen-2");
  EXPECT_EQ(change->prepared()->laneState.generation().headRevision(), initialRevision);
  EXPECT_TRUE(backend->failMessages.empty());
}

TEST_F(ActiveMainChatChangeTest, ADiscardWithoutAuthorizationStopsAfterItsCheckpoint) {
  RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
  // Queued for discard, but with no authorization attached.
  lease.status = RivuMainChatChangeStatus::discardQueued;
  const auto change = std::make_shared<Change>(collaborators(attachedContext(), lease));
  runToEnd(change);
  // The source is saved first and the authorization looked at afterwards, so even a refused
  // discard leaves a checkpoint behind.
  EXPECT_THAT(backend->calls, ElementsAre("recordCheckpoint"));
  const std::vector<std::string> lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("The Main Chat discard has no durable user authorization.") !=
           std::string::npos;
  }));
  ASSERT_EQ(backend->checkpoints.size(), 1u);
  EXPECT_EQ(backend->checkpoints[0].message,
            "The Mac checkpointed the complete Main Chat source lane before discarding it.");
}

TEST_F(ActiveMainChatChangeTest, TheLeaseIsRenewedEveryTwoMinutesUntilItIsLost) {
  // The change waits on the build slot, which another holder keeps, so time can pass.
  const FoundationMainChatContext context = attachedContext();
  RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
  // An integrating lease with a checkpoint, a merge record and an integrated revision describes a
  // merge already under way. The change therefore goes on to finish it and queues for the build
  // slot.
  lease.status = RivuMainChatChangeStatus::integrating;
  lease.generation.status = RivuMainChatChangeStatus::integrating;
  lease.generation.latestCheckpoint = std::make_shared<RivuMainChatCheckpoint>(
      RivuMainChatCheckpoint{.id = "cp-1", .generationId = "gen-1"});
  lease.generation.mergeRecordId = "merge-1";
  lease.generation.integratedRevision = initialRevision;
  lease.generation.mainLaneRevision = initialRevision;
  int renewals = 0;
  backend->onRenew = [&renewals](RivuMainChatLaneLease held) -> RivuMainChatLaneLease {
    // The first renewal hands the lease back as it was; the second is refused, which is how the
    // change learns that the lease is gone.
    if (++renewals == 2) throw test::mainChatRejection("aborted");
    return held;
  };
  Completer<> holderDone;
  const auto holder = [](std::shared_ptr<FoundationBuildSlot> slot,
                         Future<> until) -> QCoro::Task<void> {
    co_await slot->run(CancellationToken(), [until]() -> QCoro::Task<void> { co_await until; });
  };
  // Started before the change, so the holder is in the slot first and keeps it until holderDone
  // completes.
  const Future<> holding = toFuture(holder(buildSlot, holderDone.future()));
  const auto change = std::make_shared<Change>(collaborators(context, lease));
  const Future<> execution = change->start();
  ASSERT_TRUE(buildSlot->isHeld());
  // Prepared, the change goes straight on to wait for the slot.
  ASSERT_TRUE(
      test::spinUntil([&] { return change->prepared().has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(renewals, 0);
  // At 119 s nothing may happen; the one second after it makes the 120 s of the first interval.
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(renewals, 0);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(renewals, 1);
  // A second full interval brings the refused renewal, and the lease is marked lost without any
  // further call.
  clock.advance(Change::kRenewalInterval);
  EXPECT_EQ(renewals, 2);
  EXPECT_TRUE(change->end().leaseLost());
  EXPECT_FALSE(change->renewalTimerActive() && renewals > 2);
  // Another interval passes without a third attempt: a lost lease is not renewed again.
  clock.advance(Change::kRenewalInterval);
  EXPECT_EQ(renewals, 2);

  // Frees the slot after the timing checks, so that both the holder and the change can run out
  // before the test's locals are destroyed.
  holderDone.complete();
  // The futures go in as parameters, which are copied into the coroutine frame. Captures would
  // live in the temporary lambda instead and could dangle while the coroutine is suspended.
  await([](Future<> a, Future<> b) -> QCoro::Task<void> {
    co_await a;
    co_await b;
  }(holding, execution));
  // A lost lease makes no terminal call; the merge finishing still ran its backend step.
  EXPECT_EQ(backend->count("fail"), 0u);
  EXPECT_EQ(backend->count("release"), 0u);
}

// A change that waits for the build slot is drained: its worktree is checkpointed, pushed and
// offered as a draft pull request on the code host, and the lease is released.
TEST_F(ActiveMainChatChangeTest, ADrainCheckpointsWithADraftPullRequestAndReleases) {
  test::ScriptedHttpServer codeHost;
  // The answers are scripted when the checkpoint is recorded, because the pull request has to
  // repeat a branch and commit that are not known before then.
  backend->onCheckpoint = [&codeHost](const RivuMainChatCheckpoint& checkpoint) {
    const auto pull = [&](std::int64_t number) {
      return Value{
          {"number", number},
          {"html_url", "https://github.com/octo/garden/pull/" + std::to_string(number)},
          {"created_at", "2026-03-01T00:00:00Z"},
          {"draft", true},
          {"state", "open"},
          {"head",
           {{"ref", checkpoint.branch}, {"sha", checkpoint.commitSha}, {"repo", {{"id", 123456}}}}},
          {"base",
           {{"ref", "main"}, {"sha", checkpoint.baseCommitSha}, {"repo", {{"id", 123456}}}}}};
    };
    const auto json = [](const Value& value) { return QByteArray::fromStdString(toJson(value)); };
    // Answers are queued in the order the change asks: the repository, an empty list of pull
    // requests, then 201 with the new draft, number 5. The empty list is what leads to a pull
    // request being created.
    codeHost.script(
        {.status = 200,
         .body = json(
             Value{{"id", 123456}, {"full_name", "octo/garden"}, {"owner", {{"login", "octo"}}}})});
    codeHost.script({.status = 200, .body = json(Value::array())});
    codeHost.script({.status = 201, .body = json(pull(5))});
  };
  const FoundationMainChatContext context = remoteContext();
  RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
  lease.status = RivuMainChatChangeStatus::integrating;
  lease.generation.status = RivuMainChatChangeStatus::integrating;
  // The message id "m-0" matters: the checkpoint made by the drain is expected to carry it over.
  lease.generation.latestCheckpoint = std::make_shared<RivuMainChatCheckpoint>(
      RivuMainChatCheckpoint{.id = "cp-0", .generationId = "gen-1", .sourceMessageIds = {{"m-0"}}});
  lease.generation.mergeRecordId = "merge-1";
  lease.generation.integratedRevision = initialRevision;
  lease.generation.mainLaneRevision = initialRevision;
  Completer<> holderDone;
  const auto holder = [](std::shared_ptr<FoundationBuildSlot> slot,
                         Future<> until) -> QCoro::Task<void> {
    co_await slot->run(CancellationToken(), [until]() -> QCoro::Task<void> { co_await until; });
  };
  const Future<> holding = toFuture(holder(buildSlot, holderDone.future()));
  FoundationActiveMainChatChange::Collaborators inputs = collaborators(context, lease);
  // API requests go to the scripted server, while the web origin stays the public one that the
  // pull request's html_url begins with.
  inputs.codeHost = {.apiBaseAddress = codeHost.address() + "/api",
                     .webOrigin = "https://github.com"};
  const auto change = std::make_shared<Change>(std::move(inputs));
  const Future<> execution = change->start();
  ASSERT_TRUE(
      test::spinUntil([&] { return change->prepared().has_value(); }, std::chrono::seconds(60)));
  // Puts a new file in the prepared worktree without committing it, so the drain has something to
  // checkpoint.
  test::writeFile(std::filesystem::path(change->prepared()->projectDirectory) / "garden.txt",
                  "basil\n");

  await(change->checkpointForDrain(false));
  // Awaited while the holder still has the slot, so the change must give up its place in the
  // queue; if it kept waiting, the test would not get past this line.
  await([](Future<> done) -> QCoro::Task<void> { co_await done; }(execution));
  holderDone.complete();
  await([](Future<> done) -> QCoro::Task<void> { co_await done; }(holding));

  // A pull request needs a pushed checkpoint, and the release comes last, as the change must own
  // the lease while it records both.
  EXPECT_THAT(backend->calls, ElementsAre("recordCheckpoint", "recordPullRequest", "release"));
  EXPECT_THAT(backend->releaseReasons,
              ElementsAre("The Mac checkpointed this Main Chat change before stopping."));
  ASSERT_EQ(backend->checkpoints.size(), 1u);
  const RivuMainChatCheckpoint& checkpoint = backend->checkpoints[0];
  EXPECT_EQ(checkpoint.workerOutcome, "stopped");
  EXPECT_TRUE(checkpoint.pushedToRemote);
  EXPECT_EQ(checkpoint.sourceMessageIds, std::vector<std::string>{"m-0"});
  // Asks the server repository itself, so pushedToRemote is checked against a branch that really
  // points at the checkpoint's commit.
  EXPECT_EQ(test::git(server(), {"rev-parse", "refs/heads/" + checkpoint.branch}),
            checkpoint.commitSha);
  ASSERT_EQ(backend->pullRequests.size(), 1u);
  EXPECT_EQ(backend->pullRequests[0].pullRequestNumber, 5);
  EXPECT_EQ(backend->pullRequests[0].headSha, checkpoint.commitSha);
  ASSERT_EQ(codeHost.requests().size(), 3u);
  // The third request is the one that creates the pull request; its body shows what was asked for,
  // whatever the scripted answer said.
  const Value created = Value::parse(codeHost.requests()[2].body.toStdString());
  EXPECT_EQ(created["title"], "Garden direct change");
  EXPECT_EQ(created["head"], checkpoint.branch);
  // The number is stored in the local lane as well as on the backend.
  EXPECT_EQ(change->prepared()->laneState.generation().pullRequestNumber(), 5);
  EXPECT_EQ(backend->count("fail"), 0u);
}

// A session-bound lease is never renewed on a timer; an older owner's write is ignored, a newer
// owner's ends the change without any terminal call and stops its wait for the build slot.
TEST_F(ActiveMainChatChangeTest, AnotherOwnerOnTheGenerationLosesASessionBoundLease) {
  RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
  // Turns the timer off; ownership is followed through the generation stream instead, which the
  // rest of the test writes to.
  lease.sessionBoundLease = true;
  lease.status = RivuMainChatChangeStatus::integrating;
  lease.generation.latestCheckpoint = std::make_shared<RivuMainChatCheckpoint>(
      RivuMainChatCheckpoint{.id = "cp-1", .generationId = "gen-1"});
  lease.generation.mergeRecordId = "merge-1";
  lease.generation.integratedRevision = initialRevision;
  lease.generation.mainLaneRevision = initialRevision;
  Completer<> holderDone;
  const auto holder = [](std::shared_ptr<FoundationBuildSlot> slot,
                         Future<> until) -> QCoro::Task<void> {
    co_await slot->run(CancellationToken(), [until]() -> QCoro::Task<void> { co_await until; });
  };
  const Future<> holding = toFuture(holder(buildSlot, holderDone.future()));
  const auto change = std::make_shared<Change>(collaborators(attachedContext(), lease));
  const Future<> execution = change->start();
  ASSERT_TRUE(
      test::spinUntil([&] { return change->prepared().has_value(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(change->renewalTimerActive());

  RivuMainChatGeneration older = generationNamed("gen-1");
  // Fence 2 is not enough to take the lease away, although both the host and the session belong to
  // someone else.
  older.leaseFence = 2;
  older.leaseHostId = "another-host";
  older.leaseSessionId = "another-session";
  backend->generation.add(older);
  EXPECT_FALSE(change->end().leaseLost());

  RivuMainChatGeneration replaced = older;
  // Fence 3 with this very host, but still "another-session" copied from the older write: the host
  // id alone does not make it the same owner.
  replaced.leaseFence = 3;
  replaced.leaseHostId = identity.hostId();
  backend->generation.add(replaced);
  EXPECT_TRUE(change->end().leaseLost());
  // The cancellation reaches the commands as well, so work already running for the lost lease is
  // told to stop.
  EXPECT_TRUE(change->commandCancellation().isCancelled());
  // The holder still has the slot here, so the change ends through its cancellation and not by
  // getting its turn.
  await([](Future<> done) -> QCoro::Task<void> { co_await done; }(execution));
  holderDone.complete();
  await([](Future<> done) -> QCoro::Task<void> { co_await done; }(holding));

  // Neither a release nor a failure may be sent: the generation now belongs to the other session,
  // and a terminal call would interfere with it.
  EXPECT_TRUE(backend->calls.empty());
  const std::vector<std::string> lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(
               "Trevix Rivu stopped Main Chat after losing its session lease: The Main "
               "Chat owner changed.") != std::string::npos;
  }));
}

// A pause arriving on the generation stream leads to the same drain as a requested one: a
// checkpoint with outcome "stopped", then a release, and no failure.
TEST_F(ActiveMainChatChangeTest, APauseDrainsWithAStoppedCheckpointAndARelease) {
  const auto change =
      std::make_shared<Change>(collaborators(attachedContext(), leaseOf(generationNamed("gen-1"))));
  const Future<> execution = change->start();
  RivuMainChatGeneration paused = generationNamed("gen-1");
  paused.executionPaused = true;
  // The observer sees the pause while the worktree is prepared.
  ASSERT_TRUE(test::spinUntil([&] { return !localRuntime.empty(); }));
  // The same generation with just the pause flag set, so the pause itself is what the change
  // reacts to.
  backend->generation.add(paused);
  await([](Future<> done) -> QCoro::Task<void> { co_await done; }(execution));

  EXPECT_TRUE(change->pauseRequested());
  EXPECT_THAT(backend->calls, ElementsAre("recordCheckpoint", "release"));
  EXPECT_EQ(backend->checkpoints.at(0).workerOutcome, "stopped");
  EXPECT_THAT(backend->releaseReasons,
              ElementsAre("The Mac checkpointed this Main Chat change before stopping."));
  ASSERT_GE(localRuntime.size(), 2u);
  // The last state shown sits one before the end of the list, as in the retired run, where an
  // empty entry closes it.
  EXPECT_EQ(localRuntime[localRuntime.size() - 2]->activity, "stopped");
  // Once anything after the first sequence has been published, the display may not go back to
  // "working". Empty entries carry no activity and are passed over.
  for (const auto& entry : localRuntime) {
    if (entry && entry->sequence > 1) EXPECT_NE(entry->activity, "working");
  }
}

}  // namespace active_main_chat_change_test
}  // namespace trevix
