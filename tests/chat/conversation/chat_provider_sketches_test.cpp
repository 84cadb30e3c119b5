/*
 * Checks how a chat provider opens a sketch's conversation and what a send does meanwhile.
 * Selecting a sketch switches to its full id, such as "sketch::p1::a", at once and then waits for
 * a resolution that supplies the id's aliases. The fixture holds those resolutions, and answer()
 * completes them by index, so a test can let an older one finish after a newer selection. Later
 * tests cover the cached view carried over to the full id and the message pane.
 */
#include "chat/conversation/chat_provider_impl.h"

#include "chat_test_entries.h"
#include "support/chat_provider_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatFeedEntry;
using test::ChatProviderTest;
using test::runTask;
using ::testing::Contains;
using ::testing::HasSubstr;

RivuSketch chatSketch(const std::string& id, const std::string& projectId = "p1") {
  return RivuSketch{.id = id, .projectId = projectId, .name = "Sketch " + id};
}

class ChatSketchesTest : public ChatProviderTest {
 protected:
  // Resolutions are held before binding, so none can complete until a test answers it or lifts the
  // hold.
  void SetUp() override {
    ChatProviderTest::SetUp();
    *holdResolutions = true;
    bind();
  }
  // Returns the message of a thrown Error, or "none" when the task succeeds. Exceptions of other
  // types pass through and fail the test.
  std::string failureOf(QCoro::Task<void> task) {
    try {
      runTask(std::move(task));
    } catch (const Error& error) {
      return error.message();
    }
    return "none";
  }
  // Resolutions are numbered in the order they were requested, and at() throws on an index that
  // was not requested yet. The flush lets waiting tasks react before the caller checks the state.
  void answer(std::size_t index) {
    const auto& resolution = resolutions->at(index);
    resolution->outcome.complete(ChatSketchResolution{
        RivuSketchConversationIdentity::aliases(resolution->sketchId),
        "sketch::" + resolution->projectId + "::" + resolution->sketchId});
    flushEvents();
  }
};

TEST_F(ChatSketchesTest, TheLatestSketchOpenedWinsOverAnEarlierResolution) {
  auto first = provider->selectSketchConversation(chatSketch("a"));
  flushEvents();
  auto second = provider->selectSketchConversation(chatSketch("b"));
  flushEvents();
  ASSERT_EQ(resolutions->size(), 2U);
  EXPECT_EQ(provider->selectedConversationId(), "sketch::p1::b");

  // The answer for sketch a arrives after b was opened. Its task ends normally, but neither the
  // selection nor b's unresolved state may change.
  answer(0);
  runTask(std::move(first));
  EXPECT_FALSE(provider->isResolvedSketchConversation("sketch::p1::b"));
  EXPECT_EQ(provider->selectedConversationId(), "sketch::p1::b");
  answer(1);
  runTask(std::move(second));
  EXPECT_TRUE(provider->isResolvedSketchConversation("sketch::p1::b"));
  // The visible sketch is b by now, and dereferencing it relies on the selection having set it.
  // The check after it shows that a's late answer was not recorded.
  EXPECT_EQ(provider->resolvedSketchConversationFor(*sketches->visible), "sketch::p1::b");
  EXPECT_FALSE(provider->resolvedSketchConversationFor(RivuSketchContext{.projectId = "p1",
                                                                         .sketchId = "a"}));
}

TEST_F(ChatSketchesTest, OnlyACurrentResolutionReportsItsFailure) {
  auto stale = provider->selectSketchConversation(chatSketch("a"));
  flushEvents();
  auto current = provider->selectSketchConversation(chatSketch("b"));
  flushEvents();
  resolutions->at(0)->outcome.completeError(std::make_exception_ptr(Error("unavailable", "a")));
  // Neither failure is thrown to the caller, so both tasks run to their end. The log is what tells
  // the superseded failure from the current one.
  runTask(std::move(stale));
  EXPECT_THAT(logLines(), ::testing::Not(Contains(HasSubstr("sketch conversation resolution"))));
  resolutions->at(1)->outcome.completeError(std::make_exception_ptr(Error("unavailable", "b")));
  runTask(std::move(current));
  EXPECT_THAT(logLines(), Contains(HasSubstr(
                              "Trevix Rivu sketch conversation resolution failed for "
                              "sketch::p1::b")));
}

TEST_F(ChatSketchesTest, ASketchOfAnotherProjectOrWithoutAnIdSelectsNothing) {
  // Two refusals: a sketch of p2 while p1 is bound, and an id of blanks, which counts as empty.
  for (const RivuSketch& sketch : {chatSketch("x", "p2"), chatSketch("  ")}) {
    // Set anew in each round, because the refused selection is expected to clear it.
    sketches->visible = RivuSketchContext{.projectId = "p1", .sketchId = "open"};
    runTask(provider->selectSketchConversation(sketch));
    EXPECT_FALSE(sketches->visible);
    EXPECT_TRUE(resolutions->empty());
    EXPECT_EQ(provider->selectedConversationId(), "project-p1");
  }
}

TEST_F(ChatSketchesTest, ASendWaitsForTheOpenSketchsResolution) {
  auto opening = provider->selectSketchConversation(chatSketch("a"));
  flushEvents();
  auto preparing = provider->prepareSelectedConversationForSend();
  flushEvents();
  EXPECT_EQ(resolutions->size(), 1U);  // the send joins the running resolution
  answer(0);
  runTask(std::move(opening));
  EXPECT_EQ(failureOf(std::move(preparing)), "none");
  // The send counts one save, while the sends without an open sketch in a later test leave the
  // count at 0.
  EXPECT_EQ(sketches->saves, 1);
}

TEST_F(ChatSketchesTest, ASendAfterSwitchingAwayMidResolutionFails) {
  auto opening = provider->selectSketchConversation(chatSketch("a"));
  flushEvents();
  auto preparing = provider->prepareSelectedConversationForSend();
  flushEvents();
  // The user picks the gallery meanwhile, and then the sketch again without waiting.
  sketches->visible = RivuSketchContext{.projectId = "p1", .sketchId = "a"};
  // This starts resolution 1 for the same sketch. Resolution 0 is now superseded although both
  // name a, so the send that waits on it fails and does not move over to the newer one.
  auto again = provider->selectSketchConversationIdentity("p1", "a");
  flushEvents();
  answer(0);
  EXPECT_EQ(failureOf(std::move(preparing)),
            "The sketch conversation is still resolving. Retry after it loads.");
  answer(1);
  runTask(std::move(again));
  runTask(std::move(opening));
}

TEST_F(ChatSketchesTest, SendsWithoutAnOpenSketchNeedNoResolution) {
  EXPECT_EQ(failureOf(provider->prepareSelectedConversationForSend()), "none");
  runTask(provider->selectSketchGalleryConversation());
  EXPECT_EQ(failureOf(provider->prepareSelectedConversationForSend()), "none");
  // Selecting by id alone opens no sketch editor, so the send finds a sketch conversation without
  // a visible sketch and is refused.
  runTask(provider->selectConversation("sketch::p1::a", true));
  EXPECT_EQ(failureOf(provider->prepareSelectedConversationForSend()),
            "The sketch editor closed before its conversation was ready.");
  EXPECT_EQ(sketches->saves, 0);
  EXPECT_TRUE(resolutions->empty());
}

TEST_F(ChatSketchesTest, TheCachedViewWithTheMostMessagesIsCarriedOver) {
  // The sketch's conversation was cached under two older ids; the bare one holds more messages.
  const auto cache = [&](const std::string& id, int count, bool thread) {
    runTask(provider->selectConversation(id, true));
    RivuConversation held = conversation(id, "p1");
    if (thread) held.codexThreadId = "thread-" + id;
    deliver(gateway->conversations, std::optional(held));
    std::vector<RivuConversationFeedEntry> feed;
    for (int i = 0; i < count; ++i) {
      // Sort keys start at s10 so that text order matches number order: twelve messages run from
      // s10 to s21, whereas s10 would sort before s2 if they began at s0.
      feed.push_back(chatFeedEntry(id + "-m" + std::to_string(i), "s" + std::to_string(10 + i),
                                   "2026-01-01T10:00:00Z", "message",
                                   {{"conversationSequence", i + 1}}));
    }
    deliver(gateway->latestPages, page(feed));
  };
  cache("sketch-a", 10, true);
  // Twelve messages beat ten, although the view with ten has a thread. The message count is
  // compared first.
  cache("a", 12, false);
  // Leaving for the main chat makes both views cached ones before the sketch is opened under its
  // full id.
  runTask(provider->selectConversation("project-p1", true));
  *holdResolutions = false;
  runTask(provider->selectSketchConversation(chatSketch("a")));
  ASSERT_EQ(provider->selectedConversationId(), "sketch::p1::a");
  const auto state = provider->state();
  EXPECT_EQ(state->messages().size(), 12U);
  // The messages were cached under "a" and must be rewritten to the id they are now shown under.
  for (const RivuMessage& message : state->messages()) {
    EXPECT_EQ(message.conversationId, "sketch::p1::a");
  }
  ASSERT_TRUE(state->selectedConversation());
  EXPECT_EQ(state->selectedConversation()->scope, RivuConversationScope::sketch);

  // With as many messages each, the view bound to an agent thread wins.
  *holdResolutions = true;
  // Both views hold five messages, so the thread breaks the tie and "thread-sketch-b" is carried
  // over.
  cache("b", 5, false);
  cache("sketch-b", 5, true);
  runTask(provider->selectConversation("project-p1", true));
  *holdResolutions = false;
  runTask(provider->selectSketchConversation(chatSketch("b")));
  ASSERT_TRUE(provider->selectedConversation());
  EXPECT_EQ(provider->selectedConversation()->codexThreadId, "thread-sketch-b");
}

TEST_F(ChatSketchesTest, TheMessagePaneOpensOnlyForASketchConversation) {
  int notified = 0;
  provider->addListener([&notified] { ++notified; });
  // Closing a pane that is not open changes nothing and must not notify listeners.
  provider->closeSketchMessages();
  EXPECT_EQ(notified, 0);
  runTask(provider->selectConversation("ticket::p1::t1", true));
  // Selecting a conversation may notify as well, so the count restarts before the refused opening
  // is checked.
  notified = 0;
  provider->openSketchMessages();
  EXPECT_FALSE(provider->sketchMessagesVisible());
  EXPECT_EQ(notified, 0);

  runTask(provider->selectSketchGalleryConversation());
  provider->openSketchMessages();
  EXPECT_TRUE(provider->sketchMessagesVisible());
  provider->closeSketchMessages();
  EXPECT_FALSE(provider->sketchMessagesVisible());
}

}  // namespace
}  // namespace trevix
