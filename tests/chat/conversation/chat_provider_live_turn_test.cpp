/*
 * Feeds scripted conversation records and feed pages to a chat provider and checks the live turn
 * derived from them: which activity shows, when a stop is offered, and how a requested stop is
 * predicted, confirmed or withdrawn. Tests that use the provider begin with open(), which delivers
 * the conversation record and then a feed page. A command named in heldCommands stays unanswered
 * until the test completes its outcome, so the state in between can be checked. Timeouts and stale
 * records are reached by stepping the fixture's clock, and the last test calls the
 * stranded-response rule directly.
 */
#include "chat/conversation/chat_provider_impl.h"

#include "base/value.h"
#include "chat/conversation/chat_live_turn.h"
#include "chat/conversation/conversation_activity_recovery.h"
#include "chat_test_entries.h"
#include "support/chat_provider_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatFeedEntry;
using test::ChatProviderTest;
using test::runTask;

// Entries made here share one creation time, so a test sets their order through the sort key.
RivuConversationFeedEntry liveActivity(const std::string& id, const std::string& sortKey,
                                       Value presentation) {
  return chatFeedEntry(id, sortKey, "2026-01-01T10:00:00Z", "activity",
                       {{"presentation", std::move(presentation)}});
}

class ChatLiveTurnTest : public ChatProviderTest {
 protected:
  // A held conversation with an empty id counts as not given and is replaced by the plain record
  // of project p1. Deliveries reach the newest subscription, so bind() has to come first.
  void open(std::vector<RivuConversationFeedEntry> feed, RivuConversation held = {}) {
    bind();
    if (held.id.empty()) held = conversation("project-p1", "p1");
    deliver(gateway->conversations, std::optional(held));
    deliver(gateway->latestPages, page(std::move(feed)));
  }
  // Folds a missing live turn into the word "none", which lets one table of strings cover both
  // outcomes.
  std::string activity() const {
    const auto turn = provider->effectiveSelectedConversationLiveTurn();
    return turn ? turn->activity : "none";
  }
  // Works on its own copy of the record. The control is shared as const, so a new one is built
  // instead of changing the old one in place.
  static RivuConversation withControl(RivuConversation held, std::int64_t sequence,
                                      const std::string& controlState) {
    held.executionControl = std::make_shared<const RivuConversationControl>(
        RivuConversationControl{.sequence = sequence, .action = "stop", .state = controlState});
    return held;
  }
};

TEST_F(ChatLiveTurnTest, ActivityEntriesMapToTheLiveTurnsActivity) {
  struct Case {
    Value presentation;
    std::string activity;
  };
  // The rows trace the mapping: an active "queued" reads as "working", while "thinking" with
  // isActive false, or with no state at all, reads as "completed". A run id identifies a turn as
  // well as a message id does, and the label then supplies the activity. With neither id there is
  // no turn, even for an active "typing".
  const std::vector<Case> cases = {
      {{{"messageId", "m1"}, {"state", "typing"}, {"isActive", true}}, "typing"},
      {{{"messageId", "m1"}, {"state", "queued"}, {"isActive", true}}, "working"},
      {{{"messageId", "m1"}, {"state", "thinking"}, {"isActive", false}}, "completed"},
      {{{"messageId", "m1"}}, "completed"},
      {{{"runId", "r1"}, {"label", "paused"}}, "paused"},
      {{{"state", "typing"}, {"isActive", true}}, "none"},
  };
  open({});
  for (const Case& c : cases) {
    // Each page replaces entry a1 in the same provider. The last row therefore also proves that
    // the "paused" turn before it is not carried over.
    deliver(gateway->latestPages, page({liveActivity("a1", "a", c.presentation)}));
    EXPECT_EQ(activity(), c.activity) << c.presentation.dump();
  }
}

// Entries a2 and a3 sort after a1, but one is marked not visible and the other internal. The
// search has to pass over both and settle on a1, whose message id is m1.
TEST_F(ChatLiveTurnTest, TheLiveTurnComesFromTheLastVisibleActivityWhileOnline) {
  open({liveActivity("a1", "a",
                     {{"messageId", "m1"},
                      {"state", "working"},
                      {"isActive", true},
                      {"hostId", "host-1"},
                      {"sequence", 7},
                      {"provider", "claude"}}),
        liveActivity("a2", "b", {{"messageId", "m2"}, {"state", "typing"}, {"visible", false}}),
        liveActivity("a3", "c", {{"messageId", "m3"}, {"state", "typing"}, {"internal", true}})});
  const auto turn = provider->effectiveSelectedConversationLiveTurn();
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->messageId, "m1");
  EXPECT_EQ(turn->hostId, "host-1");
  EXPECT_EQ(turn->sequence, 7);
  EXPECT_EQ(turn->provider, "claude");
  EXPECT_EQ(turn->projectId, "p1");
  // The turn carries the runtime form of the id, so "project-p1" appears here as "project".
  EXPECT_EQ(turn->conversationId, "project");
  EXPECT_TRUE(provider->selectedConversationHasLiveResponse());

  // Offline, a working entry is no live turn.
  gateway->latestPages.back().controller->addError(
      std::make_exception_ptr(Error("unavailable", "offline")));
  flushEvents();
  EXPECT_EQ(activity(), "none");
}

// A ticket or sketch id needs three parts: "ticket::p1::t9" keeps its kind and last part and
// becomes "ticket-t9". The gallery has a key without a suffix, and the two-part "ticket::t9" falls
// back to "project".
TEST_F(ChatLiveTurnTest, RuntimeConversationKeysFollowTheConversationForm) {
  EXPECT_EQ(ChatLiveTurn::runtimeConversationIdFor("ticket::p1::t9"), "ticket-t9");
  EXPECT_EQ(ChatLiveTurn::runtimeConversationIdFor("sketch::p1::s2"), "sketch-s2");
  EXPECT_EQ(ChatLiveTurn::runtimeConversationIdFor("sketches::p1::gallery"), "sketches");
  EXPECT_EQ(ChatLiveTurn::runtimeConversationIdFor("project-p1"), "project");
  EXPECT_EQ(ChatLiveTurn::runtimeConversationIdFor("ticket::t9"), "project");
}

TEST_F(ChatLiveTurnTest, StopShowsStoppingUntilTheBackendsControlCatchesUp) {
  open({liveActivity("a1", "a", {{"messageId", "m1"}, {"state", "working"}, {"isActive", true}})},
       withControl(conversation("project-p1", "p1"), 3, "running"));
  ASSERT_TRUE(provider->canCancelSelectedResponse());
  // Holding the command keeps the stop in flight, so the predicted control can be examined before
  // the backend answers.
  gateway->heldCommands.insert("cancelConversationResponse");
  // The operation id embeds the start time in microseconds. The clock is read before the call and
  // not advanced in between, so both sides see the same instant.
  const std::string startedAt = std::to_string(clock.now().microsecondsSinceEpoch());
  auto stopping = provider->cancelSelectedResponse();
  flushEvents();

  const auto control = provider->selectedConversation()->executionControl;
  ASSERT_TRUE(control);
  // The prediction takes the sequence after the held one: 3 becomes 4.
  EXPECT_EQ(control->sequence, 4);
  EXPECT_EQ(control->state, "stopping");
  EXPECT_EQ(control->action, "stop");
  EXPECT_EQ(control->targetMessageId, "m1");
  EXPECT_EQ(control->operationId, "stop:project-p1:" + startedAt);
  EXPECT_EQ(activity(), "stopping");
  EXPECT_FALSE(provider->canCancelSelectedResponse());
  // A second Stop while the first runs does nothing.
  runTask(provider->cancelSelectedResponse());
  EXPECT_EQ(gateway->commandsNamed("cancelConversationResponse").size(), 1U);

  // The remembered turn stays visible after its entry goes.
  deliver(gateway->latestPages, page({}));
  EXPECT_EQ(activity(), "stopping");

  gateway->commandsNamed("cancelConversationResponse")[0]->outcome.complete();
  runTask(std::move(stopping));
  // Still the prediction: the backend's control is behind.
  EXPECT_EQ(provider->selectedConversation()->executionControl->sequence, 4);
  // The backend's control reaches sequence 4, level with the prediction, and replaces it:
  // "stopping" gives way to "paused", which the live turn reports as "stopped".
  deliver(gateway->conversations,
          std::optional(withControl(conversation("project-p1", "p1"), 4, "paused")));
  EXPECT_TRUE(provider->selectedConversationIsPaused());
  EXPECT_EQ(activity(), "stopped");
}

TEST_F(ChatLiveTurnTest, AStopWithoutAnAnswerWithinThirtySecondsIsWithdrawn) {
  // This conversation has no control of its own, so withdrawing the prediction must leave none
  // behind.
  open({liveActivity("a1", "a", {{"messageId", "m1"}, {"state", "working"}, {"isActive", true}})});
  gateway->heldCommands.insert("cancelConversationResponse");
  auto stopping = provider->cancelSelectedResponse();
  flushEvents();
  EXPECT_TRUE(provider->selectedConversationIsStopping());
  advance(std::chrono::seconds(29));
  flushEvents();
  EXPECT_TRUE(provider->selectedConversationIsStopping());
  // The 29 seconds before plus this one make 30. The waiting task then ends with an Error although
  // the gateway has not answered, and the activity returns to "working".
  advance(std::chrono::seconds(1));
  EXPECT_THROW(runTask(std::move(stopping)), Error);
  EXPECT_FALSE(provider->selectedConversationIsStopping());
  EXPECT_FALSE(provider->selectedConversation()->executionControl);
  EXPECT_EQ(activity(), "working");
  // A late answer changes nothing any more.
  gateway->commandsNamed("cancelConversationResponse")[0]->outcome.complete();
  flushEvents();
  EXPECT_FALSE(provider->selectedConversationIsStopping());
}

TEST_F(ChatLiveTurnTest, StopIsOfferedForAWaitingMessageButNeverInARoleConversation) {
  const auto waiting = chatFeedEntry("u1", "a", "2026-01-01T10:00:00Z", "message",
                                     {{"conversationSequence", 1}, {"dispatchState", "queued"}});
  // A queued message is enough to offer Stop, even with no live response to interrupt.
  open({waiting});
  EXPECT_FALSE(provider->selectedConversationHasLiveResponse());
  EXPECT_EQ(provider->selectedPendingMessages().size(), 1U);
  EXPECT_TRUE(provider->canCancelSelectedResponse());
  // A message still being sent is not waiting for the agent yet.
  gateway->holdSends = true;
  auto sending = provider->sendMessage("Also this");
  flushEvents();
  // Both rows show as messages, but the one still held at the gateway is not counted as pending.
  EXPECT_EQ(provider->state()->messages().size(), 2U);
  EXPECT_EQ(provider->selectedPendingMessages().size(), 1U);
  gateway->sends.back()->outcome.complete();
  runTask(std::move(sending));

  RivuConversation role = conversation("project-p1", "p1");
  role.scope = RivuConversationScope::role;
  // The queued message is still in the feed, so it is the role scope that withdraws Stop here, and
  // the paused control in the delivery after it.
  deliver(gateway->conversations, std::optional(role));
  EXPECT_FALSE(provider->canCancelSelectedResponse());
  deliver(gateway->conversations,
          std::optional(withControl(conversation("project-p1", "p1"), 2, "paused")));
  EXPECT_FALSE(provider->canCancelSelectedResponse());
}

TEST_F(ChatLiveTurnTest, AStrandedResponseIsSettledLocallyOnceAtNinetySeconds) {
  RivuConversation responding = conversation("project-p1", "p1");
  responding.isResponding = true;
  responding.activity = RivuConversationActivity::thinking;
  responding.activeTurnId = "turn-1";
  // The record starts 89 seconds old, one short of the limit, so the first delivery leaves the
  // response running.
  responding.updatedAtIso8601 = (clock.now() - std::chrono::seconds(89)).toIso8601();
  open({}, responding);
  EXPECT_TRUE(provider->selectedConversation()->isResponding);

  advance(std::chrono::seconds(1));
  // The same record is delivered again, and its age of exactly 90 seconds is the sole difference.
  // The limit is inclusive: the response, the activity and the turn id are all cleared.
  deliver(gateway->conversations, std::optional(responding));
  const auto settled = provider->selectedConversation();
  EXPECT_FALSE(settled->isResponding);
  EXPECT_EQ(settled->activity, RivuConversationActivity::idle);
  EXPECT_FALSE(settled->activeTurnId);
  EXPECT_THAT(logLines(), ::testing::Contains(::testing::HasSubstr(
                              "Trevix Rivu cleared stranded Manager activity for project-p1.")));
}

TEST(ConversationActivityRecoveryTest, OnlyAnIdleOrLiveOrRoleConversationIsNeverStranded) {
  const Instant now = *parseIso8601("2026-01-01T12:00:00Z");
  // The record is two hours old, so its age is past the limit in the checks that can read it. Each
  // check then changes one other input: a live turn, the role scope, or the idle state.
  RivuConversation base{.id = "c", .updatedAtIso8601 = "2026-01-01T10:00:00Z"};
  base.isResponding = true;
  EXPECT_TRUE(ConversationActivityRecovery::shouldFinish(base, false, now));
  EXPECT_FALSE(ConversationActivityRecovery::shouldFinish(base, true, now));
  RivuConversation role = base;
  role.scope = RivuConversationScope::role;
  EXPECT_FALSE(ConversationActivityRecovery::shouldFinish(role, false, now));
  RivuConversation idle = base;
  idle.isResponding = false;
  EXPECT_FALSE(ConversationActivityRecovery::shouldFinish(idle, false, now));
  // An activity other than idle counts as unfinished even when isResponding is false.
  idle.activity = RivuConversationActivity::typing;
  EXPECT_TRUE(ConversationActivityRecovery::shouldFinish(idle, false, now));
  RivuConversation unreadable = base;
  // A time that cannot be parsed gives no age to judge by, so the response is left alone.
  unreadable.updatedAtIso8601 = "yesterday";
  EXPECT_FALSE(ConversationActivityRecovery::shouldFinish(unreadable, false, now));
}

}  // namespace
}  // namespace trevix
