/*
 * Puts a conversation scheduler into the state where its turn for m-1 is running, then checks what
 * becomes of input that arrives meanwhile. Such input comes by two routes: a stored message with a
 * work signal, or an execution control in the conversation document. Either may lead to a steer,
 * which goes to the provider client and is then recorded at the gateway. Several tests hold the
 * provider's answer open to look at the state between those two steps, and settle() stands between
 * a stimulus and the assertions on its result.
 */
#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "agents/host/conversation/conversation_scheduler_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace conversation_steering_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kScope = "org-1/project-1/main/project";

// The helpers assume that runningTurn() came first: control() targets m-1, and the sequences given
// to sendMessage() are judged against that turn's sequence 1.
class ConversationSteeringTest : public test::ConversationSchedulerFixture {
 protected:
  ConversationSteeringTest() { scheduler = makeScheduler(); }

  // The turn of m-1 (sequence 1, fence 4), its provider turn t1 started and not yet answered.
  Scheduler::TurnPointer runningTurn() {
    // The answer to the claim is in place before schedule() runs, because scheduling is what makes
    // the host claim the message.
    answerClaim(lease("m-1"));
    scheduler->enqueueWorkSignal(signal("m-1", "2026-05-01T10:00:00Z"));
    scheduler->schedule();
    // The claimed turn has to reach the provider before turn/started can report t1 for it.
    settle();
    client->emit("turn/started", {{"turn", {{"id", "t1"}}}});
    settle();
    return scheduler->activeTurn(kScope);
  }

  // A newer user message, durable on the backend and signalled to the host.
  void sendMessage(const std::string& messageId, std::int64_t sequence,
                   const std::string& dispatchState = "queued") {
    // The sequence becomes the last minute digit, so 2 gives 10:02:00Z and later sequences get
    // later times. This works for 0 to 9; 10 would give the malformed 10:010:00Z.
    const std::string at = "2026-05-01T10:0" + std::to_string(sequence) + ":00Z";
    // The message is stored before its signal is queued, so the host finds it when it follows the
    // signal.
    gateway->putMessage(message(messageId, sequence, at, dispatchState));
    scheduler->enqueueWorkSignal(signal(messageId, at));
  }

  static RivuConversationControl control(std::string action, std::string state,
                                         std::int64_t sequence, std::int64_t fence) {
    RivuConversationControl made;
    // The id is built while action still holds its text, since the move below may leave it empty.
    // A stop with sequence 7 gets the id "stop:7".
    made.operationId = action + ":" + std::to_string(sequence);
    made.sequence = sequence;
    made.action = std::move(action);
    made.state = std::move(state);
    made.targetMessageId = "m-1";
    made.targetFence = fence;
    return made;
  }
  void putControl(const RivuConversationControl& latest) {
    RivuProjectConversation document = conversation();
    // emplace() starts from an empty map, so "project" is the sole control in the document that is
    // published.
    document.executionControls.emplace();
    (*document.executionControls)["project"] = latest;
    putConversation(document);
    settle();
  }

  // Reads the steers recorded at the gateway, in order; client->steers holds those handed to the
  // provider, and the two can differ when recording fails.
  std::vector<std::string> recordedSteers() const {
    std::vector<std::string> ids;
    for (const auto& steer : gateway->steers) ids.push_back(steer.request.message.id);
    return ids;
  }
};

TEST_F(ConversationSteeringTest, TwoMessagesSteerTheRunningTurnInOrderAndAStopEndsIt) {
  const Scheduler::TurnPointer turn = runningTurn();
  ASSERT_NE(turn, nullptr);
  // With the provider's acceptance held back, both messages are waiting by the time the first
  // steer is in flight.
  client->holdSteer.emplace();
  sendMessage("m-2", 2);
  sendMessage("m-3", 3);
  scheduler->schedule();
  settle();
  // The second steer waits until the provider accepted the first.
  ASSERT_EQ(client->steers.size(), 1u);
  client->holdSteer->complete();
  settle();
  ASSERT_EQ(client->steers.size(), 2u);
  EXPECT_THAT(client->steers[0].prompt, Not(HasSubstr("Earlier accepted input")));
  // By the second steer m-2 has been accepted, so it moves into the earlier inputs and m-3 takes
  // the place of the newest one. The first prompt had no such earlier steer to list.
  EXPECT_THAT(client->steers[1].prompt,
              HasSubstr("Earlier accepted input: m-2 (conversation sequence 2)"));
  EXPECT_THAT(client->steers[1].prompt,
              HasSubstr("Newest accepted user message: m-3 (conversation sequence 3)"));
  EXPECT_THAT(client->steers[1].prompt, HasSubstr("Original accepted input m-1"));
  EXPECT_THAT(recordedSteers(), ElementsAre("m-2", "m-3"));
  EXPECT_THAT(turn->steering().steeringMessageIds(), ElementsAre("m-2", "m-3"));
  // Bindings are keyed by scope and provider, here "org-1/project-1/main/project/codex".
  const auto binding = scheduler->threadBindings().find(std::string(kScope) + "/codex");
  ASSERT_NE(binding, scheduler->threadBindings().end());
  // Steered messages join the original input in this list because the provider thread has already
  // seen them; a resumed thread's context load leaves out the ids listed here.
  EXPECT_EQ(binding->second.nativeInputMessageIds, (std::vector<std::string>{"m-1", "m-2", "m-3"}));
  EXPECT_THAT(scheduler->pendingWorkSignals(), IsEmpty());
  EXPECT_EQ(scheduler->conversationWatchCount(), 1u);

  // Fence 4 is that of the running turn, which is what makes the stop apply to it.
  putControl(control("stop", "stopping", 7, 4));
  EXPECT_TRUE(turn->isCancelled());
  ASSERT_EQ(gateway->completions.size(), 1u);
  EXPECT_EQ(liveTurns.back().activity, "stopped");
  EXPECT_FALSE(scheduler->hasActiveTurn());
  // The watch belongs to the running turn: it must go with the turn, and the gateway must be left
  // without a listener.
  EXPECT_EQ(scheduler->conversationWatchCount(), 0u);
  EXPECT_EQ(gateway->conversationListeners(), 0);
}

TEST_F(ConversationSteeringTest, TheProvidersCompletionWaitsWhileASteerIsInFlight) {
  const Scheduler::TurnPointer turn = runningTurn();
  ASSERT_NE(turn, nullptr);
  client->holdSteer.emplace();
  sendMessage("m-2", 2);
  scheduler->schedule();
  settle();
  ASSERT_EQ(client->steers.size(), 1u);
  // The first provider turn finishes while the steer is being handed over: held, not published.
  client->emit("turn/completed",
               {{"turn", {{"id", "t1"}, {"status", "completed"}, {"items", Value::array()}}}});
  settle();
  EXPECT_THAT(gateway->completions, IsEmpty());
  // Once the steer is accepted, the answer is expected from t2, and the completion held for t1
  // must not be published as a second one.
  client->holdSteer->complete();
  settle();
  providerAnswers("Changed course as asked.", "t2");
  ASSERT_EQ(gateway->completions.size(), 1u);
  EXPECT_EQ(gateway->completions[0].body, "Changed course as asked.");
  EXPECT_THAT(recordedSteers(), ElementsAre("m-2"));
}

TEST_F(ConversationSteeringTest, ASteerTheBackendCannotRecordStopsTheTurnAndKeepsTheMessage) {
  const Scheduler::TurnPointer turn = runningTurn();
  ASSERT_NE(turn, nullptr);
  // The provider still receives the steer; it is the recording at the gateway afterwards that
  // fails. The provider has then seen input the backend does not know of, so the turn is
  // interrupted and released instead of completed.
  gateway->steerFailureCode = "unavailable";
  sendMessage("m-2", 2);
  scheduler->schedule();
  settle();
  ASSERT_EQ(client->steers.size(), 1u);
  EXPECT_TRUE(turn->isReleaseRequested());
  EXPECT_THAT(client->interrupts, ElementsAre("thread-1"));
  ASSERT_EQ(gateway->releases.size(), 1u);
  EXPECT_FALSE(scheduler->hasActiveTurn());
  EXPECT_TRUE(logged("could not redirect the active conversation"));
  // The message stays queued for recovery, backing off like any retryable failure.
  ASSERT_EQ(scheduler->pendingWorkSignals().size(), 1u);
  EXPECT_THAT(scheduler->pendingWorkSignals()[0], HasSubstr("\"m-2\""));
  EXPECT_TRUE(scheduler->retryDueTime("m-2").has_value());
}

TEST_F(ConversationSteeringTest, MessagesThatCannotSteerStayQueuedOrLeaveTheQueue) {
  struct Case {
    std::string name;
    std::int64_t sequence;
    std::string dispatchState;
    bool staysQueued;
  };
  // Sequence 1 equals that of the running input m-1, so it is not newer and has to wait. Sequence
  // 2 would be new enough, but its dispatch state says it was already handled, so its signal is
  // dropped.
  for (const Case& test : std::vector<Case>{{"not newer than the turn's input", 1, "queued", true},
                                            {"no longer queued", 2, "completed", false}}) {
    SCOPED_TRACE(test.name);
    restart();
    const Scheduler::TurnPointer turn = runningTurn();
    ASSERT_NE(turn, nullptr);
    sendMessage("m-0", test.sequence, test.dispatchState);
    scheduler->schedule();
    settle();
    EXPECT_THAT(client->steers, IsEmpty());
    EXPECT_EQ(scheduler->pendingWorkSignals().size(), test.staysQueued ? 1u : 0u);
    // The refused message becomes a turn of its own once the running turn has ended.
    answerClaim(lease("m-0", 5));
    providerAnswers("Done.");
    if (test.staysQueued) {
      // The latest claim must carry the signal of m-0, which shows that the waiting message was
      // taken up after the first turn ended.
      ASSERT_TRUE(gateway->claims.back().workSignal.has_value());
      EXPECT_THAT(*gateway->claims.back().workSignal, HasSubstr("\"m-0\""));
    }
  }
}

TEST_F(ConversationSteeringTest, ASteeringControlIsPerformedForItsTurnAndAnswered) {
  struct Case {
    std::string name;
    std::string messageId;
    std::int64_t sequence;
    std::int64_t fence;
    std::optional<std::string> outcome;  // none: no answer at all
  };
  const std::vector<Case> cases = {
      {"a newer message steers", "m-2", 2, 4, "accepted"},
      {"an older message remains queued", "m-0", 0, 4, "queued"},
      {"another fence is ignored", "m-2", 2, 3, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    restart();
    const Scheduler::TurnPointer turn = runningTurn();
    ASSERT_NE(turn, nullptr);
    // No work signal is sent for this message, so a steer can come from the control alone.
    gateway->putMessage(message(test.messageId, test.sequence, "2026-05-01T10:02:00Z"));
    RivuConversationControl steer = control("steer", "running", 9, test.fence);
    steer.outcome = "pending";
    steer.steeringMessageId = test.messageId;
    // Holding the provider keeps the first steer unfinished, so the repeated control below arrives
    // while it is still being performed.
    client->holdSteer.emplace();
    putControl(steer);
    // The same control seen again while it is performed is performed once.
    if (test.outcome == "accepted") putControl(steer);
    client->holdSteer->complete();
    settle();
    // Fence 3 is not the running turn's fence 4, so the control is left without an answer, not
    // even a refusal.
    if (!test.outcome) {
      EXPECT_THAT(gateway->steers, IsEmpty());
      continue;
    }
    ASSERT_EQ(gateway->steers.size(), 1u);
    const RivuConversationSteeringRequest& answered = gateway->steers[0].request;
    EXPECT_EQ(answered.message.id, test.messageId);
    EXPECT_EQ(answered.controlSequence, 9);
    // An absent outcome counts as accepted, so a plain steering record satisfies the first case.
    EXPECT_EQ(answered.outcome.value_or("accepted"), *test.outcome);
    if (*test.outcome == "queued") {
      EXPECT_EQ(answered.outcomeDetail,
                "This input cannot redirect the current reply. It remains queued.");
    }
    EXPECT_LE(client->steers.size(), 1u);
  }
}

TEST_F(ConversationSteeringTest, ACancelSettlesWithinItsLimitsWhenTheProviderDoesNotAnswer) {
  const Scheduler::TurnPointer turn = runningTurn();
  ASSERT_NE(turn, nullptr);
  // This finished message is the text the turn has gathered when the stop arrives; the provider
  // turn itself never completes in this test.
  client->emit("item/completed",
               {{"turnId", "t1"},
                {"item", {{"type", "agentMessage"}, {"id", "a1"}, {"text", "Half an answer"}}}});
  settle();
  // The interrupt is never answered, so nothing but the time limit can end the cancel.
  client->holdInterrupt.emplace();
  putControl(control("stop", "stopping", 3, 4));
  EXPECT_TRUE(turn->isCancelled());
  ASSERT_FALSE(liveTurns.empty());
  EXPECT_EQ(liveTurns.back().activity, "stopping");
  // Moving the clock by the full limit triggers the timeout. The turn then goes from "stopping" to
  // "stopped" and publishes the partial answer it had.
  advance(FoundationActiveConversationTurn::kCancelWait);
  settle();
  EXPECT_TRUE(logged("timed out interrupting conversation turn thread-1"));
  ASSERT_EQ(gateway->completions.size(), 1u);
  EXPECT_EQ(gateway->completions[0].body, "Half an answer");
  ASSERT_TRUE(gateway->completions[0].assistantMessages.has_value());
  EXPECT_EQ(gateway->completions[0].assistantMessages->size(), 1u);
  EXPECT_EQ(liveTurns.back().activity, "stopped");
  // A second stop of the same turn changes nothing.
  EXPECT_FALSE(test::runTask(turn->requestCancel()));
}

}  // namespace conversation_steering_test
}  // namespace trevix
