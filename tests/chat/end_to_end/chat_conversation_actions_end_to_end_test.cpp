// The chat provider's conversation actions over the real workspace gateway on the embedded
// backend: a clear empties the timeline at once and the new generation's marker confirms it while
// a message sent meanwhile survives; a Main Chat settings change reaches every project; an
// applied proposal becomes a ticket and a dismissed one shows rejected; a sketch conversation
// opened on another client is found by the sketch's resolution.

#include "chat/conversation/chat_provider_impl.h"

#include "gateway/workspace/rivu_workspace_conversations.h"
#include "gateway/workspace/rivu_workspace_proposals.h"
#include "support/chat_end_to_end_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::ChatEndToEndTest;
using test::runTask;
using test::spinUntil;
using ::testing::IsEmpty;

// Finds the marker entry that confirms a clear. The comparison accepts later generations too, so a
// further clear does not hide the earlier one.
bool holdsClearMarker(const ConversationState& state, std::int64_t generation) {
  for (const RivuConversationFeedEntry& entry : state.feedEntries()) {
    // Presentation is optional and is tested before use. A missing clearedGeneration reads as -1,
    // which cannot satisfy a generation of zero or more.
    if (entry.id == "feed-generation" && entry.presentation &&
        entry.presentation->value("clearedGeneration", -1) >= generation) {
      return true;
    }
  }
  return false;
}

TEST_F(ChatEndToEndTest, AClearEmptiesTheTimelineAndAMessageSentMeanwhileSurvives) {
  auto chat = makeChat();
  runTask(chat->bindProject(projectId));
  ASSERT_TRUE(loaded(*chat));
  ASSERT_EQ(runTask(chat->sendMessage("Before the clear")), RivuMessageDeliveryState::sent);
  // The clear needs something to remove, otherwise the empty timeline below would prove nothing.
  ASSERT_TRUE(spinUntil([&] { return !chat->state()->messages().empty(); }));

  // The task is kept and not awaited yet. QCoro tasks start running at once, so the clear has
  // already reached its first suspension when the next line looks at the state.
  QCoro::Task<void> clearing = chat->clearSelectedConversation();
  EXPECT_THAT(chat->state()->feedEntries(), IsEmpty());
  // Sent before the clear has been awaited, which is the overlap this test is about.
  QCoro::Task<RivuMessageDeliveryState> sending = chat->sendMessage("After the clear");
  runTask(std::move(clearing));
  EXPECT_EQ(runTask(std::move(sending)), RivuMessageDeliveryState::sent);

  // Waits for three things together: the marker, a single remaining message, and a sequence on it.
  // Before the sequence arrives, the message could still be just the local copy.
  ASSERT_TRUE(spinUntil([&] {
    const auto state = chat->state();
    const auto& messages = state->messages();
    return holdsClearMarker(*state, 1) && messages.size() == 1 &&
           messages[0].conversationSequence;
  }));
  const auto state = chat->state();
  EXPECT_EQ(state->messages()[0].body, "After the clear");
  // The message carries the same generation as the conversation, so it counts as written after the
  // clear and not as part of what was removed.
  EXPECT_EQ(state->messages()[0].conversationGeneration, 1);
  EXPECT_EQ(state->selectedConversation()->conversationGeneration, 1);
  chat->dispose();
}

TEST_F(ChatEndToEndTest, AMainChatSettingsChangeReachesEveryProject) {
  // A second project on the backend, whose Main Chat is not the selected one.
  const std::string other = runTask(foundation->createProject(
                                        {.idempotencyKey = "create-project-0000002",
                                         .organizationId = organizationId,
                                         .projectName = "Blog",
                                         .ticketPrefix = "BLOG"}))
                                .id;
  // Added before the chat is created, so that its project list holds both projects from the start.
  chatProjects->list.push_back(RivuProject{.id = other, .name = "Blog"});
  auto chat = makeChat();
  runTask(chat->bindProject(projectId));
  ASSERT_TRUE(loaded(*chat));
  // The settings call names no conversation and works on the selected one, so that has to exist
  // first.
  ASSERT_TRUE(spinUntil([&] { return chat->selectedConversation().has_value(); }));

  runTask(chat->updateConversationSettings("complex", "high", "priority"));
  for (const std::string& project : {projectId, other}) {
    SCOPED_TRACE(project);
    // Reads through the workspace and not the chat's state, so a change shown just locally would
    // not pass. A project's Main Chat has the id "project-" followed by the project id.
    const auto stored = runTask(workspace->readConversation("project-" + project));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->model, "complex");
    EXPECT_EQ(stored->reasoningEffort, "high");
    EXPECT_EQ(stored->serviceTier, "priority");
  }
  chat->dispose();
}

TEST_F(ChatEndToEndTest, AnAppliedProposalBecomesATicketAndADismissedOneShowsRejected) {
  auto chat = makeChat();
  runTask(chat->bindProject(projectId));
  ASSERT_TRUE(loaded(*chat));
  // Makes sure the workspace can resolve the project's organization before any proposal is
  // applied.
  ASSERT_EQ(runTask(workspace->organizationIdForProject(projectId)), organizationId);
  const RivuTicketDraft applied = draft("Add a cart");
  const RivuTicketDraft dismissed = draft("Drop the cart");
  const RivuPlanProposal toApply =
      RivuWorkspaceProposals::planProposalForDraft(applied, mainChat());
  const RivuPlanProposal toDismiss =
      RivuWorkspaceProposals::planProposalForDraft(dismissed, mainChat());

  runTask(chat->applyPlanProposal(toApply));
  // toApply is const and keeps its original status. The decision is looked up through
  // planProposals, which returns the proposal as it should now be shown.
  EXPECT_EQ(chat->planProposals().effectivePlanProposal(toApply).status,
            RivuPlanProposalStatus::accepted);
  EXPECT_FALSE(chat->planProposals().planProposalActionState(toApply).error);
  // The ticket is stored under the draft's own id, which ties it to the proposal it came from.
  EXPECT_TRUE(runTask(workspace->readTicket(projectId, applied.id)));

  runTask(chat->rejectPlanProposal(toDismiss));
  EXPECT_EQ(chat->planProposals().effectivePlanProposal(toDismiss).status,
            RivuPlanProposalStatus::rejected);
  // Dismissing changes how the proposal is shown but must not create a ticket.
  EXPECT_FALSE(runTask(workspace->readTicket(projectId, dismissed.id)));
  chat->dispose();
}

TEST_F(ChatEndToEndTest, ASketchConversationOpenedOnAnotherClientIsFound) {
  ASSERT_EQ(runTask(workspace->organizationIdForProject(projectId)), organizationId);
  // Opened elsewhere: this client's cache never saw its document.
  runTask(workspace->conversations().openWorkspaceConversation({.conversationId = "sketch-s1",
                                                                .organizationId = organizationId,
                                                                .projectId = projectId,
                                                                .sketchId = "s1"}));
  auto chat = makeChat();
  runTask(chat->bindProject(projectId));
  runTask(chat->selectSketchConversation(RivuSketch{.id = "s1", .projectId = projectId}));
  // The client's id differs from the backend's: the conversation was opened as "sketch-s1" but is
  // selected here as "sketch::", the project id and "::s1". Finding it therefore depends on
  // resolving the sketch, not on matching ids.
  const std::string id = "sketch::" + projectId + "::s1";
  EXPECT_EQ(chat->selectedConversationId(), id);
  EXPECT_TRUE(chat->isResolvedSketchConversation(id));
  runTask(chat->prepareSelectedConversationForSend());
  // The conversation record can arrive after the preparation has finished, so the test waits until
  // it is present with sketch scope.
  EXPECT_TRUE(spinUntil([&] {
    const auto conversation = chat->selectedConversation();
    return conversation && conversation->scope == RivuConversationScope::sketch;
  }));
  chat->dispose();
}

}  // namespace
}  // namespace trevix
