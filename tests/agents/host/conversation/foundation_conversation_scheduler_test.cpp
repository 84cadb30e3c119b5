/*
 * Follows project conversation work from a queued signal to a finished turn, against a scripted
 * gateway, provider client and clock. A test queues the gateway's answers, enqueues signals and
 * calls schedule; settle then lets the claim, the hydration of the lease and the turn's start run.
 * Conversation changes put through putConversation play the part of stops, resumes and clears. A
 * fresh scheduler first makes a recovery claim without a signal, so tests about one signal let
 * that claim pass before scripting an answer, or it would take the answer meant for the signal.
 */
#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "agents/host/conversation/conversation_scheduler_fixture.h"
#include "base/crypto.h"
#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace conversation_scheduler_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ConversationSchedulerTest : public test::ConversationSchedulerFixture {
 protected:
  ConversationSchedulerTest() { scheduler = makeScheduler(); }

  std::vector<std::string> pendingIds() const {
    std::vector<std::string> ids;
    for (const std::string& queued : scheduler->pendingWorkSignals()) {
      ids.push_back(
          FoundationConversationWorkSignals::messageIdFromWorkSignal(queued).value_or("<none>"));
    }
    return ids;
  }

  // A claim with a held answer: the signal is taken, and the test decides when the backend
  // answers.
  Completer<void> holdNextClaim(std::optional<RivuProjectConversationTurnLease> leased) {
    // The gateway gets a copy and the caller gets the other; completing the caller's one lets the
    // held answer through.
    Completer<void> hold;
    gateway->claimAnswers.push_back({.lease = std::move(leased), .hold = hold});
    return hold;
  }
};

// Acceptance time decides the order, not arrival: m-c arrives first but is the latest of the dated
// ones. m-a and m-b share a time and fall back to their ids. Signals without a usable time, here
// the non-JSON text and the one dated "yesterday", go behind the dated ones.
TEST_F(ConversationSchedulerTest, QueuesInAcceptanceOrderOncePerMessage) {
  // With claiming switched off the queue stays intact for inspection, and the later schedule call
  // must not reach the gateway.
  mayClaim = false;
  scheduler->enqueueWorkSignal(signal("m-c", "2026-05-01T10:00:02Z"));
  scheduler->enqueueWorkSignal("not json");
  scheduler->enqueueWorkSignal(signal("m-b", "2026-05-01T10:00:01Z"));
  scheduler->enqueueWorkSignal(signal("m-a", "2026-05-01T10:00:01Z"));
  // The same message again, from the other source: queued once.
  scheduler->enqueueWorkSignal(signal("m-b", "2026-05-01T10:00:01Z", {{"body", "again"}}));
  scheduler->enqueueWorkSignal(signal("m-u", "yesterday"));
  EXPECT_THAT(pendingIds(), ElementsAre("m-a", "m-b", "m-c", "<none>", "m-u"));
  scheduler->schedule();
  EXPECT_THAT(gateway->claims, IsEmpty());
}

// A failed claim has three outcomes, told apart by where the signal ends up: retried leaves it
// pending with a due time one second ahead, deferred moves it to the deferred list, and dropped
// leaves it in neither. The code conversation-work-deferred appears twice because it parks the
// signal only when the conversation shows a stop; without one, nothing would announce a resume and
// the signal is retried.
TEST_F(ConversationSchedulerTest, ClaimFailuresAreRetriedDroppedOrDeferredByCode) {
  struct Case {
    std::string code;
    bool stopObserved;
    bool retried;
    bool deferred;
    bool logs;
  };
  const std::vector<Case> cases = {
      {"unavailable", false, true, false, true},
      {"deadline-exceeded", false, true, false, true},
      {"permission-denied", false, false, false, true},
      {"selected-agent-backend-unavailable", false, false, false, true},
      {"conversation-work-retired", false, false, false, false},
      {"conversation-work-deferred", true, false, true, true},
      {"conversation-work-deferred", false, true, false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.code + (test.stopObserved ? " (stopped)" : ""));
    RivuProjectConversation document = conversation();
    if (test.stopObserved) {
      // The paused stop is in the document before the scheduler restarts, so it is already known
      // when the claim fails.
      document.executionControls.emplace();
      (*document.executionControls)["project"] = RivuConversationControl{
          .operationId = "stop:1", .sequence = 1, .action = "stop", .state = "paused"};
    }
    restart(document);
    scheduler->resumePendingWork(false);  // the recovery claim of a fresh scheduler
    settle();
    advance(std::chrono::minutes(1));  // past the log's repetition window
    // Clears the earlier lines, so the check at the end sees the log of this failure alone.
    sink->clear();
    const std::size_t before = gateway->claims.size();
    failClaim(test.code);
    scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
    scheduler->schedule();
    settle();
    // Exactly one claim was made, so the checks below describe the effect of a single failure.
    ASSERT_EQ(gateway->claims.size(), before + 1);
    EXPECT_EQ(pendingIds().size(), test.retried ? 1u : 0u);
    EXPECT_EQ(scheduler->deferredWorkSignals().size(), test.deferred ? 1u : 0u);
    if (test.retried) {
      EXPECT_EQ(scheduler->retryDueTime("m-1"), clock.now() + std::chrono::seconds(1));
    }
    EXPECT_EQ(logged("could not claim the next project conversation"), test.logs);
  }
}

// Seven failures are scripted: one for the first claim and one for each of the six waits of 1, 2,
// 5, 15, 30 and 30 seconds. The repeated 30 shows that the delay stops growing there.
TEST_F(ConversationSchedulerTest, RetriesOfOneMessageBackOffAndOtherConversationsGoOn) {
  scheduler->schedule();  // the recovery claim
  settle();
  // Forgets the recovery claim, so the count of 1 below belongs to m-1.
  gateway->claims.clear();
  for (int i = 0; i < 7; ++i) failClaim("unavailable");
  scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
  scheduler->schedule();
  settle();
  ASSERT_EQ(gateway->claims.size(), 1u);
  for (const int seconds : {1, 2, 5, 15, 30, 30}) {
    SCOPED_TRACE(seconds);
    const std::size_t claimed = gateway->claims.size();
    // Stops one millisecond short of the due time to show that no claim comes early; the next
    // millisecond must then bring exactly one.
    advance(std::chrono::seconds(seconds) - std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(gateway->claims.size(), claimed);
    advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(gateway->claims.size(), claimed + 1);
  }
  // While m-1 waits, another conversation's message is claimed at once.
  gateway->claimAnswers.clear();
  scheduler->enqueueWorkSignal(
      signal("m-2", "2026-05-01T09:00:00Z", {{"conversationId", "other"}}));
  scheduler->schedule();
  settle();
  ASSERT_TRUE(gateway->claims.back().workSignal.has_value());
  EXPECT_THAT(*gateway->claims.back().workSignal, HasSubstr("m-2"));
}

// When the gateway has no lease for a signal, the scheduler reads the stored message to decide.
// Queued or claimed in the signal's generation means the work is still open, so the signal returns
// to the queue. Completed, or generation 2 against the signal's 1, means it is obsolete and is
// dropped.
TEST_F(ConversationSchedulerTest, AnUnclaimedSignalIsReconciledAgainstItsDurableMessage) {
  struct Case {
    std::string dispatchState;
    std::int64_t generation;
    bool retried;
  };
  for (const Case& test : std::vector<Case>{{"queued", 1, true},
                                            {"claimed", 1, true},
                                            {"completed", 1, false},
                                            {"queued", 2, false}}) {
    SCOPED_TRACE(test.dispatchState + " " + std::to_string(test.generation));
    restart();
    scheduler->resumePendingWork(false);
    settle();
    scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
    scheduler->schedule();
    settle();
    // The read waits for the message to be persisted.
    EXPECT_EQ(pendingIds().size(), 0u);
    // During the read the signal is in neither list, yet the claim still counts as in flight. Both
    // must be checked to see that the work is not lost.
    EXPECT_TRUE(scheduler->isClaimInFlight());
    RivuProjectConversationMessage durable =
        message("m-1", 1, "2026-05-01T10:00:00Z", test.dispatchState);
    durable.conversationGeneration = test.generation;
    gateway->putMessage(durable);
    settle();
    EXPECT_FALSE(scheduler->isClaimInFlight());
    EXPECT_EQ(pendingIds().size(), test.retried ? 1u : 0u);
  }
}

// The message is never stored, so the read can end only by its timeout. The signal must then come
// back to the queue and the claim slot must be free again; otherwise one missing message would
// block later claims.
TEST_F(ConversationSchedulerTest, AMessageThatNeverPersistsIsRetriedAfterTheReadTimesOut) {
  scheduler->resumePendingWork(false);
  settle();
  scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
  scheduler->schedule();
  settle();
  EXPECT_TRUE(scheduler->isClaimInFlight());
  advance(FoundationConversationSchedulerClaims::kMessageReadTimeout);
  settle();
  EXPECT_FALSE(scheduler->isClaimInFlight());
  EXPECT_THAT(pendingIds(), ElementsAre("m-1"));
}

// A recovery claim carries no signal and asks for whatever work the backend still holds. The first
// one yields m-1, which prompts another; that one comes back empty and ends the chain, so a
// further schedule call adds no claim.
TEST_F(ConversationSchedulerTest, RecoveryClaimsGoOnWhileTheyProduceTurns) {
  answerClaim(lease("m-1"));
  scheduler->schedule();
  settle();
  ASSERT_EQ(client->turns.size(), 1u);
  // The recovered turn asks for another claim without a signal; the backend has none left.
  EXPECT_GE(gateway->claims.size(), 2u);
  for (const auto& claim : gateway->claims) EXPECT_FALSE(claim.workSignal.has_value());
  const std::size_t claimed = gateway->claims.size();
  scheduler->schedule();
  settle();
  EXPECT_EQ(gateway->claims.size(), claimed);
  providerAnswers("Done.");
  EXPECT_EQ(gateway->completions.size(), 1u);
  EXPECT_FALSE(scheduler->hasActiveTurn());
  EXPECT_EQ(settledTurns, 1);
}

// The picture travels inline as a data URL in the lease, but the provider must receive the path of
// a file under the cache root. Size and checksum are computed from the same bytes, so the
// verification passes and the turn starts.
TEST_F(ConversationSchedulerTest, ARecoveredMessagesImageReachesTheTurnAsAVerifiedFile) {
  // The hex escape ends at P, which is not a hex digit, so the string starts with the single byte
  // 0x89 followed by "PNG".
  const std::string bytes = "\x89PNG picture bytes";
  RivuProjectConversationTurnLease recovered = lease("m-1");
  RivuAttachment image;
  image.id = "image-1";
  image.name = "screen.png";
  image.mimeType = "image/png";
  image.kind = RivuAttachmentKind::image;
  image.byteCount = static_cast<std::int64_t>(bytes.size());
  image.checksumSha256 = sha256Hex(bytes);
  image.transferLocator = "data:image/png;base64," + base64Encode(bytes);
  recovered.attachments = {image};
  answerClaim(recovered);
  scheduler->schedule();
  // Hashing the file runs off the event loop.
  ASSERT_TRUE(settleUntil([this] { return !client->turns.empty(); }));
  ASSERT_EQ(gateway->acknowledgements.size(), 1u);
  EXPECT_EQ(gateway->acknowledgements[0].messageId, "m-1");
  const std::vector<std::string>& images = client->turns[0].images;
  ASSERT_EQ(images.size(), 1u);
  EXPECT_THAT(images[0], Not(HasSubstr("data:")));
  EXPECT_TRUE(std::filesystem::exists(images[0])) << images[0];
  EXPECT_THAT(images[0], HasSubstr(cacheRoot().string()));
}

// The lease names a provider that this scheduler cannot run. It has to be handed back under that
// same provider, with the summary for unstarted work, and exactly once.
TEST_F(ConversationSchedulerTest, ALeaseWithoutItsProviderIsReleasedOnce) {
  RivuProjectConversationTurnLease other = lease("m-1");
  other.provider = "claude";
  answerClaim(other);
  scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
  scheduler->schedule();
  settle();
  ASSERT_EQ(gateway->releases.size(), 1u);
  EXPECT_EQ(gateway->releases[0].release.handoffSummary,
            std::string(FoundationConversationSchedulerClaims::kUnstartedHandoff));
  EXPECT_EQ(gateway->releases[0].release.provider, "claude");
  EXPECT_FALSE(scheduler->hasActiveTurn());
  EXPECT_TRUE(logged("The selected conversation provider is unavailable."));
}

// Claiming is paused while the backend's answer is still held. The lease is granted all the same,
// so the scheduler has to return it rather than start a turn or keep it.
TEST_F(ConversationSchedulerTest, ALeaseClaimedAfterClaimingWasPausedIsReleasedUnstarted) {
  scheduler->resumePendingWork(false);
  settle();
  // Set up after the recovery claim has settled, so that the held answer goes to m-1's own claim.
  Completer<void> hold = holdNextClaim(lease("m-1"));
  scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
  scheduler->schedule();
  settle();
  mayClaim = false;
  hold.complete();
  settle();
  ASSERT_EQ(gateway->releases.size(), 1u);
  EXPECT_TRUE(client->turns.empty());
  EXPECT_FALSE(scheduler->isClaimInFlight());
}

// The lease has no creation time, and the stored message that should supply it holds text that is
// not a time. Without that cursor the turn cannot be placed in the history, so the lease is
// released before the provider sees it.
TEST_F(ConversationSchedulerTest, ALeaseWithoutDurableAcceptanceTimeIsReleasedAsUnstarted) {
  RivuProjectConversationTurnLease undated = lease("m-1");
  undated.messageCreatedAtIso8601.reset();
  gateway->putMessage(message("m-1", 1, "not a time"));
  answerClaim(undated);
  scheduler->schedule();
  settle();
  ASSERT_EQ(gateway->releases.size(), 1u);
  EXPECT_TRUE(client->turns.empty());
  EXPECT_TRUE(logged("The accepted instruction has no durable history cursor."));
}

// The lease arrives without sequence and time, and with a ticket id but no ticket details.
// Hydration takes sequence 7 and the time from the stored message and the code and run from the
// ticket, at the cost of a single message read.
TEST_F(ConversationSchedulerTest, AClaimedLeaseIsHydratedWithItsCursorAndTicket) {
  RivuProjectConversationTurnLease bare = lease("m-1");
  bare.targetTicketId = "ticket-1";
  bare.messageConversationSequence.reset();
  bare.messageCreatedAtIso8601.reset();
  bare.history = {message("m-0", 0, "2026-05-01T09:00:00Z", "completed")};
  RivuFoundationTicket ticket;
  ticket.code = "T-7";
  ticket.lifecycle = RivuTicketLifecycle::active;
  ticket.currentRunId = "run-3";
  ticket.ticket.id = "ticket-1";
  ticket.ticket.title = "Login page";
  foundation->ticket = ticket;
  gateway->putMessage(message("m-1", 7, "2026-05-01T10:00:00Z"));
  answerClaim(bare);
  scheduler->schedule();
  settle();
  // A turn's scope ends in its ticket id, or in "project" when it has no ticket.
  const Scheduler::TurnPointer turn = scheduler->activeTurn("org-1/project-1/main/ticket-1");
  ASSERT_NE(turn, nullptr);
  const RivuProjectConversationTurnLease& hydrated = turn->currentLease();
  EXPECT_EQ(hydrated.messageConversationSequence, 7);
  EXPECT_EQ(hydrated.messageCreatedAtIso8601, "2026-05-01T10:00:00Z");
  ASSERT_EQ(hydrated.ticketContexts.size(), 1u);
  EXPECT_EQ(hydrated.ticketContexts[0].code, "T-7");
  EXPECT_EQ(hydrated.ticketContexts[0].currentRunId, "run-3");
  EXPECT_THAT(gateway->messageReads, ElementsAre("m-1"));
}

// A clear forgets the provider thread only when the generation moves on. The first row changes
// just the clearing time and stays in generation 1, so the thread survives; the second moves to
// generation 2 and removes it. The rows share one scheduler, so their order matters.
TEST_F(ConversationSchedulerTest, AClearedConversationStartsANewGenerationWithoutItsOldThread) {
  answerClaim(lease("m-1"));
  scheduler->schedule();
  settle();
  providerAnswers("First.");
  EXPECT_THAT(gateway->messageReads, IsEmpty());  // the lease carried its cursor
  ASSERT_EQ(scheduler->threadBindings().size(), 1u);

  // Thread bindings are kept per provider: the key is the conversation's scope with the provider
  // name added.
  const std::string executorKey = "org-1/project-1/main/project/codex";
  struct Case {
    std::int64_t generation;
    bool keepsThread;
  };
  for (const Case& test : std::vector<Case>{{1, true}, {2, false}}) {
    SCOPED_TRACE(test.generation);
    RivuProjectConversation cleared = conversation();
    cleared.conversationGeneration = test.generation;
    cleared.clearedAtIso8601 = "2026-05-01T11:0" + std::to_string(test.generation) + ":00Z";
    putConversation(cleared);
    RivuProjectConversationTurnLease next = lease("m-" + std::to_string(test.generation + 1));
    next.conversationGeneration = test.generation;
    test::runTask(scheduler->hydrateContext(next));
    EXPECT_EQ(scheduler->threadBindings().contains(executorKey), test.keepsThread);
  }
}

// A stop must match both the message and the fence of the running lease, which are m-1 and 4 here.
// With fence 3 or message m-0 it belongs to some other claim and leaves this turn running.
TEST_F(ConversationSchedulerTest, AStopControlStopsOnlyTheTurnItNames) {
  struct Case {
    std::string targetMessageId;
    std::int64_t targetFence;
    bool stops;
  };
  for (const Case& test :
       std::vector<Case>{{"m-1", 4, true}, {"m-1", 3, false}, {"m-0", 4, false}}) {
    SCOPED_TRACE(test.targetMessageId + ":" + std::to_string(test.targetFence));
    restart();
    answerClaim(lease("m-1"));
    scheduler->schedule();
    settle();
    // Taken before the stop arrives, because afterwards the scheduler no longer has the turn as
    // active.
    const Scheduler::TurnPointer turn = scheduler->activeTurn("org-1/project-1/main/project");
    ASSERT_NE(turn, nullptr);
    RivuProjectConversation stopping = conversation();
    stopping.executionControls.emplace();
    (*stopping.executionControls)["project"] =
        RivuConversationControl{.operationId = "stop:1",
                                .sequence = 2,
                                .action = "stop",
                                .state = "stopping",
                                .targetMessageId = test.targetMessageId,
                                .targetFence = test.targetFence};
    putConversation(stopping);
    settle();
    EXPECT_EQ(turn->isCancelled(), test.stops);
    if (test.stops) {
      EXPECT_EQ(liveTurns.back().activity, "stopped");
      EXPECT_EQ(gateway->completions.size(), 1u);
      EXPECT_FALSE(scheduler->hasActiveTurn());
    }
  }
}

// A session-bound lease is lost when the conversation moves to a new generation or shows another
// session as owner of the same execution. Seeing its own session as owner changes nothing.
TEST_F(ConversationSchedulerTest, AnOwnerOrGenerationChangeEndsASessionBoundLease) {
  struct Case {
    std::string name;
    std::function<void(RivuProjectConversation&)> change;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"generation moves on", [](auto& c) { c.conversationGeneration = 2; }, true},
      {"another session owns the turn",
       [](auto& c) {
         // Moves the document up to the lease's execution 1, which makes the owner fields below
         // count. The last row changes the session without this, so it describes an older
         // execution and the lease is kept.
         c.lastExecutionSequence = 1;
         c.activeMessageId = "m-1";
         c.activeHostId = "host-1";
         c.activeHostSessionId = "session-2";
       },
       true},
      {"the same owner",
       [](auto& c) {
         c.lastExecutionSequence = 1;
         c.activeMessageId = "m-1";
         c.activeHostId = "host-1";
         c.activeHostSessionId = "session-1";
       },
       false},
      {"an older execution", [](auto& c) { c.activeHostSessionId = "session-2"; }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    restart();
    RivuProjectConversationTurnLease bound = lease("m-1");
    bound.sessionBoundLease = true;
    bound.executionSequence = 1;
    answerClaim(bound);
    scheduler->schedule();
    settle();
    const Scheduler::TurnPointer turn = scheduler->activeTurn("org-1/project-1/main/project");
    ASSERT_NE(turn, nullptr);
    RivuProjectConversation changed = conversation();
    test.change(changed);
    putConversation(changed);
    EXPECT_EQ(turn->end().leaseLost(), test.lost);
  }
}

// A conversation is watched only while there is work for it. The count goes from 1 to 0 when the
// turn completes, and the gateway's listener count shows that the subscription itself is gone too.
// The second half proves that the new watch is live, since the stop for m-2 reaches its turn
// through it.
TEST_F(ConversationSchedulerTest, WatchesEndWithTheWorkAndComeBackWithTheNextClaim) {
  answerClaim(lease("m-1"));
  scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
  scheduler->schedule();
  settle();
  EXPECT_EQ(scheduler->conversationWatchCount(), 1u);
  providerAnswers("Done.");
  EXPECT_EQ(scheduler->conversationWatchCount(), 0u);
  EXPECT_EQ(gateway->conversationListeners(), 0);

  // The next claim of the conversation watches it again, and a stop still reaches its turn.
  answerClaim(lease("m-2", 5));
  scheduler->enqueueWorkSignal(signal("m-2", "2026-05-01T10:05:00Z"));
  scheduler->schedule();
  settle();
  const Scheduler::TurnPointer turn = scheduler->activeTurn("org-1/project-1/main/project");
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(scheduler->conversationWatchCount(), 1u);
  RivuProjectConversation stopping = conversation();
  stopping.executionControls.emplace();
  (*stopping.executionControls)["project"] = RivuConversationControl{.operationId = "stop:2",
                                                                     .sequence = 3,
                                                                     .action = "stop",
                                                                     .state = "stopping",
                                                                     .targetMessageId = "m-2",
                                                                     .targetFence = 5};
  putConversation(stopping);
  settle();
  EXPECT_TRUE(turn->isCancelled());
  EXPECT_EQ(scheduler->conversationWatchCount(), 0u);
  EXPECT_EQ(gateway->conversationListeners(), 0);
}

// A deferred signal has no retry time, so the watch is its only way back. It therefore counts as
// work that keeps the watch open, even with no turn running.
TEST_F(ConversationSchedulerTest, ADeferredSignalStaysWatchedAndWakesOnTheNextControlChange) {
  RivuProjectConversation paused = conversation();
  paused.executionControls.emplace();
  (*paused.executionControls)["project"] = RivuConversationControl{
      .operationId = "stop:1", .sequence = 1, .action = "stop", .state = "paused"};
  putConversation(paused);
  scheduler->resumePendingWork(false);
  settle();
  failClaim("conversation-work-deferred");
  scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
  scheduler->schedule();
  settle();
  ASSERT_EQ(scheduler->deferredWorkSignals().size(), 1u);
  EXPECT_EQ(scheduler->conversationWatchCount(), 1u);
  const std::size_t claimed = gateway->claims.size();

  // Time alone does not wake it; the resume control does.
  advance(std::chrono::minutes(5));
  settle();
  EXPECT_EQ(gateway->claims.size(), claimed);
  RivuProjectConversation resumed = conversation();
  resumed.executionControls.emplace();
  (*resumed.executionControls)["project"] = RivuConversationControl{
      .operationId = "resume:1", .sequence = 2, .action = "resume", .state = "running"};
  // The lease has to be ready before the resume is put, because that change itself triggers the
  // claim.
  answerClaim(lease("m-1"));
  putConversation(resumed);
  settle();
  EXPECT_EQ(gateway->claims.size(), claimed + 1);
  EXPECT_TRUE(scheduler->hasActiveTurn());
}

// Each document is copied from the one before and differs in one field, so the effect can be
// pinned on that field: a new title leaves the signal deferred, while a new active message takes
// it off the deferred list.
TEST_F(ConversationSchedulerTest, ATitleChangeDoesNotWakeTheQueueButAnActiveMessageChangeDoes) {
  scheduler->resumePendingWork(false);
  settle();
  failClaim("conversation-work-deferred");
  RivuProjectConversation paused = conversation();
  paused.executionControls.emplace();
  (*paused.executionControls)["project"] = RivuConversationControl{
      .operationId = "stop:1", .sequence = 1, .action = "stop", .state = "paused"};
  putConversation(paused);
  scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
  scheduler->schedule();
  settle();
  ASSERT_EQ(scheduler->deferredWorkSignals().size(), 1u);
  RivuProjectConversation renamed = paused;
  renamed.title = "Renamed";
  putConversation(renamed);
  EXPECT_EQ(scheduler->deferredWorkSignals().size(), 1u);
  RivuProjectConversation busy = renamed;
  busy.activeMessageId = "m-0";
  putConversation(busy);
  EXPECT_TRUE(scheduler->deferredWorkSignals().empty());
}

}  // namespace conversation_scheduler_test
}  // namespace trevix
