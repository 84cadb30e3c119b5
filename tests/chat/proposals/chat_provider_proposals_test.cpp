/*
 * Drives the chat provider against a fake gateway to check how a plan proposal appears while an
 * approval, a dismissal or an edit is under way. Approvals and dismissals leave an entry in the
 * gateway's journal, and reads through planProposals() lay that entry over the proposal passed in.
 * Edits take another path: each becomes a pending save that the test completes or fails by hand,
 * after flushing events so that the save has reached the gateway. The fixture binds the provider
 * and delivers a conversation before each test, since the proposals belong to that conversation.
 */
#include "chat/conversation/chat_provider_impl.h"

#include "base/value.h"
#include "chat/proposals/plan_proposal_action_state.h"
#include "gateway/core/rivu_plan_proposal_unavailable_exception.h"
#include "support/chat_provider_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::ChatProviderTest;
using test::runTask;

// Both timestamps name the same instant, but updatedAt carries milliseconds. The edit test relies
// on this base time of 10:00 when it compares later versions at 10:05 and 10:06. The id and title
// vary, so a second call with the same id stands for an edit of the first proposal.
RivuPlanProposal openProposal(const std::string& id, const std::string& title = "Add a cart") {
  return RivuPlanProposal{
      .id = id,
      .conversationId = "project-p1",
      .summary = "One ticket",
      .mutations = {RivuPlanMutation{.id = "m1",
                                     .kind = RivuPlanMutationKind::createTicket,
                                     .data = std::make_shared<const Value>(
                                         Value{{"title", title}, {"description", "Soon"}})}},
      .createdAtIso8601 = "2026-01-01T10:00:00Z",
      .updatedAtIso8601 = "2026-01-01T10:00:00.000Z"};
}

class ChatProposalsTest : public ChatProviderTest {
 protected:
  // Feeds proposals in the way the backend would, as feed entries on the latest page, so that
  // provider->state() knows them. Tests that read the state's own list or save an edit call this
  // first.
  void showProposals(std::vector<RivuPlanProposal> proposals) {
    std::vector<RivuConversationFeedEntry> entries;
    for (const auto& proposal : proposals) {
      entries.push_back(ConversationState::feedEntryForProposal(proposal));
    }
    deliver(gateway->latestPages, page(std::move(entries)));
  }
  void SetUp() override {
    ChatProviderTest::SetUp();
    bind();
    // The conversation id matches the conversationId set by openProposal, and its project p1 is
    // the one the ticket test uses. It is delivered after bind(), once the provider is attached to
    // the gateway.
    deliver(gateway->conversations, std::optional(conversation("project-p1", "p1")));
  }
};

TEST_F(ChatProposalsTest, ApprovalsSubmitTheirModeAndShowAtOnceFromTheJournal) {
  struct Case {
    std::optional<RivuPlanProposalApprovalMode> mode;
    bool queue;
    RivuPlanProposalApprovalMode submitted;
  };
  // With no explicit mode the queue flag decides: false submits plan, true submits queue. The last
  // row sets both, and the explicit start mode wins over the flag.
  const std::vector<Case> cases = {
      {std::nullopt, false, RivuPlanProposalApprovalMode::plan},
      {std::nullopt, true, RivuPlanProposalApprovalMode::queue},
      {RivuPlanProposalApprovalMode::start, true, RivuPlanProposalApprovalMode::start}};
  for (const Case& c : cases) {
    // Every case reuses the id proposal-1, so an entry left by the previous case would satisfy the
    // count check below without a new submission.
    gateway->journal.clear();
    const RivuPlanProposal proposal = openProposal("proposal-1");
    runTask(provider->applyPlanProposal(proposal, c.mode, c.queue));
    ASSERT_EQ(gateway->journal.count("proposal-1"), 1U);
    EXPECT_EQ(gateway->journal.at("proposal-1").approvalMode, c.submitted);
    // The proposal passed in is the untouched local copy, so the accepted status and the mode can
    // come only from the journal entry.
    const RivuPlanProposal shown = provider->planProposals().effectivePlanProposal(proposal);
    EXPECT_EQ(shown.status, RivuPlanProposalStatus::accepted);
    EXPECT_EQ(shown.approvalMode, c.submitted);
    const PlanProposalActionState state =
        provider->planProposals().planProposalActionState(proposal);
    EXPECT_TRUE(state.inProgress);
    EXPECT_FALSE(state.error);
  }
}

TEST_F(ChatProposalsTest, AFailedDismissalFallsBackToProposedWithRetry) {
  const RivuPlanProposal proposal = openProposal("proposal-1");
  runTask(provider->rejectPlanProposal(proposal));
  EXPECT_EQ(provider->planProposals().effectivePlanProposal(proposal).status,
            RivuPlanProposalStatus::rejected);
  EXPECT_EQ(provider->planProposals().planProposalActionState(proposal).kind,
            PlanProposalActionKind::dismiss);

  // Changes the journal entry in place, with no event delivered. The next reads already show the
  // failure, because the effective status and the action state are worked out from the journal
  // when asked for.
  gateway->journal.at("proposal-1").failure = RivuFailure::unavailable;
  EXPECT_EQ(provider->planProposals().effectivePlanProposal(proposal).status,
            RivuPlanProposalStatus::proposed);
  const PlanProposalActionState failed =
      provider->planProposals().planProposalActionState(proposal);
  // A failed action keeps inProgress set, since its journal entry is still there, and reports the
  // error and canRetry beside it. The kind stays dismiss, so a retry knows which action to repeat.
  EXPECT_EQ(failed,
            (PlanProposalActionState{.inProgress = true,
                                     .approvalMode = std::nullopt,
                                     .error = PlanProposalActionError::failed,
                                     .kind = PlanProposalActionKind::dismiss,
                                     .failure = RivuFailure::unavailable,
                                     .canRetry = true}));

  // A final status on the backend wins over the journal.
  RivuPlanProposal superseded = proposal;
  superseded.status = RivuPlanProposalStatus::superseded;
  EXPECT_EQ(provider->planProposals().effectivePlanProposal(superseded).status,
            RivuPlanProposalStatus::superseded);
}

TEST_F(ChatProposalsTest, OnlyTheLatestEditKeepsTheBookkeeping) {
  const RivuPlanProposal proposal = openProposal("proposal-1");
  showProposals({proposal});
  // Both edits start before events are flushed. The newer title B shows at once, although the
  // gateway has so far received just the first save.
  auto first = provider->saveEditedPlanProposal(openProposal("proposal-1", "A"));
  auto second = provider->saveEditedPlanProposal(openProposal("proposal-1", "B"));
  flushEvents();
  EXPECT_EQ((*provider->planProposals().effectivePlanProposal(proposal).mutations[0].data)["title"],
            "B");
  // Saves reach the gateway one after another.
  ASSERT_EQ(gateway->proposalSaves.size(), 1U);
  // The failure of the first save reaches its own caller as an exception but leaves no error on
  // the proposal, because a newer edit has taken over the bookkeeping. It also frees the queue, so
  // the second save now reaches the gateway.
  gateway->proposalSaves[0]->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "offline")));
  EXPECT_THROW(runTask(std::move(first)), Error);
  EXPECT_FALSE(provider->planProposals().planProposalActionState(proposal).error);
  ASSERT_EQ(gateway->proposalSaves.size(), 2U);

  RivuPlanProposal stored = openProposal("proposal-1", "B");
  stored.updatedAtIso8601 = "2026-01-01T10:05:00Z";
  gateway->proposalSaves[1]->outcome.complete(stored);
  runTask(std::move(second));
  // The version the gateway returned replaces the local edit: asking with the old 10:00 proposal
  // yields the 10:05 one. The state's own list is updated as well.
  EXPECT_EQ(provider->planProposals().effectivePlanProposal(proposal).updatedAtIso8601,
            "2026-01-01T10:05:00Z");
  EXPECT_EQ((*provider->state()->planProposals()[0].mutations[0].data)["title"], "B");

  // The same instant written with another precision is not newer: the saved edit still shows.
  RivuPlanProposal sameTime = proposal;
  sameTime.updatedAtIso8601 = "2026-01-01T10:05:00.000000Z";
  EXPECT_EQ((*provider->planProposals().effectivePlanProposal(sameTime).mutations[0].data)["title"],
            "B");
  RivuPlanProposal newer = proposal;
  // One minute past the saved 10:05, the incoming proposal counts as newer, so the saved title B
  // gives way to its own title.
  newer.updatedAtIso8601 = "2026-01-01T10:06:00Z";
  EXPECT_EQ((*provider->planProposals().effectivePlanProposal(newer).mutations[0].data)["title"],
            "Add a cart");
}

TEST_F(ChatProposalsTest, AFailedSaveRecordsAPersistenceFailure) {
  const RivuPlanProposal proposal = openProposal("proposal-1");
  showProposals({proposal});
  auto saving = provider->saveEditedPlanProposal(openProposal("proposal-1", "A"));
  flushEvents();
  gateway->proposalSaves[0]->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "offline")));
  EXPECT_THROW(runTask(std::move(saving)), Error);
  const PlanProposalActionState state = provider->planProposals().planProposalActionState(proposal);
  // Unlike a failed dismissal, a failed save is marked as a persistence failure and offers no
  // retry. The state also records the proposal's id, which ties the error to one proposal.
  EXPECT_TRUE(state.isPersistenceFailure);
  EXPECT_EQ(state.error, PlanProposalActionError::failed);
  EXPECT_FALSE(state.canRetry);
  EXPECT_EQ(provider->state()->planProposalActionErrorProposalId(), "proposal-1");
}

TEST_F(ChatProposalsTest, AnUnavailableProposalWithItsTicketSettlesAsAccepted) {
  const RivuPlanProposal proposal = openProposal("proposal-1");
  showProposals({proposal});
  // The ticket has the same id as the proposal. That match is what lets the provider conclude that
  // the proposal was already accepted.
  tickets->tickets = {RivuTicket{.id = "proposal-1", .projectId = "p1"}};
  auto saving = provider->saveEditedPlanProposal(openProposal("proposal-1", "A"));
  flushEvents();
  // The exception itself reports the status as proposed, yet the existing ticket decides the
  // outcome below.
  gateway->proposalSaves[0]->outcome.completeError(std::make_exception_ptr(
      RivuPlanProposalUnavailableException("proposal-1", RivuPlanProposalStatus::proposed)));
  // The caller still gets the exception even though the proposal settles as accepted, so the two
  // results have to be checked separately.
  EXPECT_THROW(runTask(std::move(saving)), RivuPlanProposalUnavailableException);
  const RivuPlanProposal settled = provider->state()->planProposals().at(0);
  EXPECT_EQ(settled.status, RivuPlanProposalStatus::accepted);
  EXPECT_EQ(settled.canonicalTicketIds, std::vector<std::string>{"proposal-1"});
  EXPECT_FALSE(provider->planProposals().planProposalActionState(settled).error);

  // Without a ticket it goes back to proposed with a not-found failure.
  tickets->tickets.clear();
  const RivuPlanProposal other = openProposal("proposal-2");
  showProposals({other});
  auto again = provider->saveEditedPlanProposal(openProposal("proposal-2", "B"));
  flushEvents();
  // The save from the first half is still in the list, so the new one is taken from the back.
  gateway->proposalSaves.back()->outcome.completeError(std::make_exception_ptr(
      RivuPlanProposalUnavailableException("proposal-2", std::nullopt)));
  EXPECT_THROW(runTask(std::move(again)), RivuPlanProposalUnavailableException);
  EXPECT_EQ(provider->planProposals().planProposalActionState(other).failure,
            RivuFailure::notFound);
}

}  // namespace
}  // namespace trevix
