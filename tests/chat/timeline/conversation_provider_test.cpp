/*
 * Checks which timeline rows the provider gives for a conversation state and an optional ticket.
 * Each test builds a state over the same small feed, one message and one live activity, and passes
 * it to the static read function. The states differ in the selected conversation, the sync status
 * and the load error, so a difference in the rows comes from one of these or from the ticket.
 */
#include "chat/timeline/conversation_provider_impl.h"

#include "base/value.h"
#include "chat/state/conversation_state.h"
#include "chat_test_entries.h"
#include "shell/adapters/chat_context_adapter.h"
#include "support/chat_context_fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

class ConversationProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatContext> context =
      std::make_shared<ChatContextAdapter>(ChatContextAdapter::Parts{
          .accountId = "account-1", .tickets = std::make_shared<test::ChatTestTickets>()});

  // isActive in the presentation is what marks this activity as live.
  static RivuConversationFeedEntry liveActivity() {
    return test::chatFeedEntry("activity-1", "0002", "2026-01-01T00:00:01.000Z", "activity",
                               {{"presentation", {{"isActive", true}, {"label", "working"}}}});
  }
  ConversationState state(std::string conversationId, SyncStatus sync,
                          std::optional<std::string> loadError = std::nullopt) const {
    // The feed is the same for each call. Without a loadError argument the state describes a
    // healthy conversation.
    return ConversationState(
        context, {.selectedProjectId = "p1",
                  .selectedConversationId = std::move(conversationId),
                  .feedEntries = {test::chatFeedEntry("m1", "0001", "2026-01-01T00:00:00.000Z"),
                                  liveActivity()},
                  .hasMoreMessages = false,
                  .conversationLoadError = std::move(loadError),
                  .syncStatus = sync});
  }
  static std::vector<std::string> ids(const ConversationData& data) {
    std::vector<std::string> out;
    for (const auto& row : data.timeline) out.push_back(row.id);
    return out;
  }
};

TEST_F(ConversationProviderTest, ShowsALiveActivityOnlyOverAConnectedHealthyFeed) {
  const auto connected =
      ConversationProviderImpl::read(state("project-p1", SyncStatus::connected), std::nullopt);
  const auto offline =
      ConversationProviderImpl::read(state("project-p1", SyncStatus::offline), std::nullopt);
  const auto failing = ConversationProviderImpl::read(
      state("project-p1", SyncStatus::connected, "Conversation could not load."), std::nullopt);
  // The connected feed has exactly one row more, the live activity. Being offline and having a
  // load error remove the same row, even though the failing state is still connected.
  EXPECT_EQ(ids(connected).size(), ids(offline).size() + 1);
  EXPECT_EQ(ids(offline), ids(failing));
}

TEST_F(ConversationProviderTest, ATicketShowsRowsOnlyWhileItsConversationIsSelected) {
  // The matching conversation id joins the project and the ticket, as in ticket::p1::t1. While the
  // project's own conversation is selected, its rows must not appear under the ticket.
  const RivuTicket ticket{.id = "t1", .projectId = "p1"};
  EXPECT_TRUE(ConversationProviderImpl::read(state("project-p1", SyncStatus::connected), ticket)
                  .timeline.empty());
  const auto shown =
      ConversationProviderImpl::read(state("ticket::p1::t1", SyncStatus::connected), ticket);
  EXPECT_FALSE(shown.timeline.empty());
  EXPECT_EQ(shown.ticket->id, "t1");
}

}  // namespace
}  // namespace trevix
