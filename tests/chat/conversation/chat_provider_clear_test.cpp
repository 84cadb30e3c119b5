/*
 * Drives the chat provider against a fake gateway to check what happens around clearing a
 * conversation, plus its settings and backend choices. Typically a test binds a project, delivers
 * conversations and feed pages as the gateway would, calls the provider, then looks at its state
 * and at the commands the gateway recorded. Commands named in heldCommands stay open until the
 * test completes their outcome, which lets it look at the provider while a write is still under
 * way.
 */
#include "chat/conversation/chat_provider_impl.h"

#include "base/value.h"
#include "chat_test_entries.h"
#include "support/chat_provider_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatEntryIds;
using test::chatFeedEntry;
using test::ChatProviderTest;
using test::runTask;
using test::ThrowsCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The generation is written both on the entry and in its presentation, and the entry is marked
// internal: it shows up among feed entries but not among messages.
RivuConversationFeedEntry clearMarker(std::int64_t generation) {
  return chatFeedEntry("feed-generation", "0", "2026-01-01T10:00:00Z", "generation",
                       {{"conversationGeneration", generation},
                        {"presentation",
                         {{"internal", true},
                          {"generation", generation},
                          {"clearedGeneration", generation}}}});
}

class ChatClearTest : public ChatProviderTest {
 protected:
  // The message carries the conversation's own generation, so it is visible until that generation
  // is cleared.
  void open(std::int64_t generation) {
    bind();
    deliver(gateway->conversations, std::optional(conversation("project-p1", "p1", generation)));
    deliver(gateway->latestPages,
            page({chatFeedEntry("m1", "a", "2026-01-01T10:00:00Z", "message",
                                {{"conversationSequence", 1},
                                 {"conversationGeneration", generation}})}));
  }
  // Runs the task to its end and gives the message of the Error it threw, or "none" if it
  // succeeded, so a missing failure shows up as a mismatch. Other exception types pass through.
  std::string failureOf(QCoro::Task<void> task) {
    try {
      runTask(std::move(task));
    } catch (const Error& error) {
      return error.message();
    }
    return "none";
  }
};

TEST_F(ChatClearTest, AClearEmptiesTheTimelineUntilTheNewGenerationsMarkerArrives) {
  open(3);
  runTask(provider->clearSelectedConversation());
  ASSERT_EQ(gateway->commandsNamed("clearConversation").size(), 1U);
  EXPECT_EQ(gateway->commandsNamed("clearConversation")[0]->arguments["projectId"], "p1");
  EXPECT_THAT(provider->state()->feedEntries(), IsEmpty());

  // The backend still shows the old feed, and then a marker of the old generation.
  deliver(gateway->latestPages,
          page({chatFeedEntry("m1", "a", "2026-01-01T10:00:00Z", "message",
                              {{"conversationSequence", 1}, {"conversationGeneration", 3}})}));
  EXPECT_THAT(provider->state()->feedEntries(), IsEmpty());
  // The conversation was at generation 3, so a marker for 3 is from before this clear and must not
  // bring the messages back.
  deliver(gateway->latestPages, page({clearMarker(3)}));
  EXPECT_THAT(provider->state()->messages(), IsEmpty());

  // The clear moves the conversation from generation 3 to 4, so this marker ends the hiding and is
  // itself shown.
  deliver(gateway->latestPages, page({clearMarker(4)}));
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()), ElementsAre("feed-generation"));
  EXPECT_THAT(provider->state()->messages(), IsEmpty());
}

TEST_F(ChatClearTest, AFailedClearShowsTheOldFeedAgainAndALaterClearStillRuns) {
  open(0);
  // Holding the command keeps the first clear unfinished while the second is asked for.
  gateway->heldCommands.insert("clearConversation");
  auto first = provider->clearSelectedConversation();
  auto second = provider->clearSelectedConversation();
  flushEvents();
  // The second waits for the first.
  ASSERT_EQ(gateway->commandsNamed("clearConversation").size(), 1U);
  gateway->commandsNamed("clearConversation")[0]->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "offline")));
  EXPECT_EQ(failureOf(std::move(first)), "offline");
  // The second clear goes out only now that the first has failed; the flush gives it the chance to
  // run.
  flushEvents();
  ASSERT_EQ(gateway->commandsNamed("clearConversation").size(), 2U);
  EXPECT_THAT(logLines(),
              ::testing::Contains(HasSubstr(
                  "Trevix Rivu is retrying a conversation clear after the prior clear failed")));
  gateway->commandsNamed("clearConversation")[1]->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "still offline")));
  EXPECT_EQ(failureOf(std::move(second)), "still offline");
  // With both clears failed nothing was cleared, so the hidden message must be visible again.
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()), ElementsAre("m1"));
}

TEST_F(ChatClearTest, RowsSurviveAClearByGenerationElseByTheirTime) {
  bind();
  const Instant cutoff = *parseIso8601("2026-03-01T10:00:00Z");
  RivuConversation cleared = conversation("project-p1", "p1", 4);
  cleared.clearedAtIso8601 = cutoff.toIso8601();
  deliver(gateway->conversations, std::optional(cleared));
  EXPECT_THAT(gateway->clearedNotices, ElementsAre("project-p1"));

  struct Case {
    std::string createdAt;
    std::optional<std::int64_t> generation;
    bool survives;
  };
  // With no generation on the row the cut-off at 10:00:00 decides: a second before is gone, a
  // second after stays. A time that can't be parsed counts as gone.
  const std::vector<Case> byTime = {{"2026-03-01T09:59:59Z", std::nullopt, false},
                                    {"2026-03-01T10:00:01Z", std::nullopt, true},
                                    {"not a time", std::nullopt, false}};
  for (const Case& c : byTime) {
    const RivuMessage row{.id = "r", .conversationId = "project-p1",
                          .createdAtIso8601 = c.createdAt,
                          .conversationGeneration = c.generation};
    EXPECT_EQ(provider->messageSurvivesConversationClear(row), c.survives) << c.createdAt;
  }
  // A known cleared generation decides for rows that carry one.
  cleared.clearedConversationGeneration = 3;
  deliver(gateway->conversations, std::optional(cleared));
  // Generation 4 is above the cleared 3 and survives in spite of its earlier time; 3 does not, in
  // spite of its later one. The row with no generation falls back to its time, an hour before the
  // cut-off.
  const std::vector<Case> byGeneration = {{"2026-03-01T09:00:00Z", 4, true},
                                          {"2026-03-01T11:00:00Z", 3, false},
                                          {"2026-03-01T09:00:00Z", std::nullopt, false}};
  for (const Case& c : byGeneration) {
    const RivuMessage row{.id = "r", .conversationId = "project-p1",
                          .createdAtIso8601 = c.createdAt,
                          .conversationGeneration = c.generation};
    EXPECT_EQ(provider->messageSurvivesConversationClear(row), c.survives) << c.createdAt;
  }
  // An older cut-off does not move it back, nor tell the gateway again.
  cleared.clearedAtIso8601 = "2026-02-01T10:00:00Z";
  deliver(gateway->conversations, std::optional(cleared));
  // The count covers all three deliveries: only the first brought a new cut-off.
  EXPECT_EQ(gateway->clearedNotices.size(), 1U);
}

TEST_F(ChatClearTest, ChangedMainChatSettingsGoToEveryProjectSelectedFirst) {
  bind("p2");
  RivuConversation held = conversation("project-p2", "p2");
  held.model = "A";
  held.reasoningEffort = "medium";
  deliver(gateway->conversations, std::optional(held));

  runTask(provider->updateConversationSettings("B", "medium", "priority"));
  auto across = gateway->commandsNamed("updateManagerConversationSettingsAcrossProjects");
  ASSERT_EQ(across.size(), 1U);
  // The bound project p2 leads the list, ahead of p1.
  EXPECT_EQ(across[0]->arguments["projectIds"], Value({"p2", "p1"}));
  EXPECT_EQ(across[0]->arguments["model"], "B");
  EXPECT_EQ(across[0]->arguments["serviceTier"], "priority");
  EXPECT_EQ(provider->selectedConversation()->model, "B");

  // The same values again write only this conversation.
  runTask(provider->updateConversationSettings("B", "medium", "priority"));
  EXPECT_EQ(gateway->commandsNamed("updateManagerConversationSettingsAcrossProjects").size(), 1U);
  ASSERT_EQ(gateway->commandsNamed("updateConversationSettings").size(), 1U);
}

TEST_F(ChatClearTest, AFailedSettingsWriteShowsThePreviousSettingsAgain) {
  bind();
  RivuConversation held = conversation("project-p1", "p1");
  held.model = "A";
  deliver(gateway->conversations, std::optional(held));
  gateway->heldCommands.insert("updateManagerConversationSettingsAcrossProjects");
  auto writing = provider->updateConversationSettings("B", std::nullopt, std::nullopt);
  // Lets the write reach the held command, so the next check sees the new model shown before the
  // gateway has answered.
  flushEvents();
  EXPECT_EQ(provider->selectedConversation()->model, "B");
  gateway->commandsNamed("updateManagerConversationSettingsAcrossProjects")[0]
      ->outcome.completeError(std::make_exception_ptr(Error("unavailable", "offline")));
  EXPECT_EQ(failureOf(std::move(writing)), "offline");
  EXPECT_EQ(provider->selectedConversation()->model, "A");
}

TEST_F(ChatClearTest, ClearAndSettingsFailWhileTheSketchConversationResolves) {
  bind();
  sketches->visible = RivuSketchContext{.projectId = "p1", .sketchId = "s1"};
  runTask(provider->selectConversation("sketch::p1::s1", true));
  sketches->visible = RivuSketchContext{.projectId = "p1", .sketchId = "s1"};
  EXPECT_EQ(failureOf(provider->updateConversationSettings("B", std::nullopt, std::nullopt)),
            "The sketch conversation is still resolving. Retry after it loads.");
  EXPECT_EQ(failureOf(provider->clearSelectedConversation()),
            "The sketch conversation is still resolving. Retry after it loads.");
  // Both calls were refused before any command reached the gateway.
  EXPECT_THAT(gateway->commands, IsEmpty());
}

TEST_F(ChatClearTest, TheWorkspaceBackendMustBeCodexOrClaude) {
  // Padding and capitals are accepted, as this call must not throw.
  runTask(provider->updateWorkspaceAgentBackend(" Claude "));
  // Wrapped in a lambda because the matcher has to make the call itself to catch what it throws.
  EXPECT_THAT([&] { runTask(provider->updateWorkspaceAgentBackend("gemini")); },
              ThrowsCode("invalid_argument"));
}

TEST_F(ChatClearTest, ATicketConversationShowsTheBackendOfItsLiveActivity) {
  bind();
  runTask(provider->selectConversation("ticket::p1::t1", true));
  deliver(gateway->latestPages,
          page({chatFeedEntry("a1", "a", "2026-01-01T10:00:00Z", "activity",
                              {{"presentation", {{"isActive", true}, {"agentBackend", "claude"}}}})}));
  // The entry names no ticket itself; it counts for t1 because that ticket's conversation is
  // selected, and t2 gets no value rather than a default.
  EXPECT_EQ(provider->currentAgentBackendForTicket(RivuTicket{.id = "t1"}), "claude");
  EXPECT_EQ(provider->currentAgentBackendForTicket(RivuTicket{.id = "t2"}), std::nullopt);
}

}  // namespace
}  // namespace trevix
