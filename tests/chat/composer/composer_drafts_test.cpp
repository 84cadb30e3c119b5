/*
 * Runs composer drafts end to end against a manual clock: text typed into the provider goes
 * through the persistence object into the client cache, and the tests read that cache back to see
 * what was stored. The bound scope (project, sketch or ticket) decides which draft the text
 * belongs to, so a scope is bound before typing. Typed text is written after a delay, so tests
 * that wait for it advance the clock and then flush events before reading the cache.
 */
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/composer/composer_draft_provider_impl.h"

#include "base/log.h"
#include "base/value.h"
#include "chat_test_entries.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "support/chat_test_preferences.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::runTask;

class ComposerDraftsTest : public test::ManualClockTest {
 protected:
  // Stands in for an app restart: only what reached the client cache carries over. The old
  // persistence is disposed and events are flushed before the cache is read, otherwise a write
  // still under way could be missing from the new objects.
  std::shared_ptr<ComposerDraftPersistenceImpl> restart(bool caching = true) {
    if (persistence) persistence->dispose();
    flushEvents();
    const Value stored = runTask(clientCache->read()).value_or(Value::object());
    persistence = ComposerDraftPersistenceImpl::create(
        caching, stored, {.clock = &clock, .log = &log, .clientCache = clientCache});
    drafts = std::make_shared<ComposerDraftProviderImpl>(persistence);
    return persistence;
  }
  // Gives a null value when no drafts were ever stored, which lets a test tell that apart from a
  // stored but empty map.
  Value storedDrafts() {
    const Value stored = runTask(clientCache->read()).value_or(Value::object());
    return stored.contains("composerDrafts") ? stored["composerDrafts"] : Value();
  }
  // The name is appended to the PNG bytes so that each name gives different content and so a
  // different content-based id.
  PendingAttachment image(const std::string& name) {
    return runTask(PendingAttachment::fromImageBytes(test::kChatTestPng + name, "image/png", name));
  }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<test::ChatTestPreferences> preferences =
      std::make_shared<test::ChatTestPreferences>();
  std::shared_ptr<RivuClientCache> clientCache = RivuClientCache::create(preferences);
  std::shared_ptr<ComposerDraftPersistenceImpl> persistence;
  std::shared_ptr<ComposerDraftProviderImpl> drafts;
};

TEST_F(ComposerDraftsTest, TypingIsWrittenOnce350MillisecondsAfterTheLastKeystroke) {
  restart();
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  drafts->updateText("H");
  advance(std::chrono::milliseconds(200));
  drafts->updateText("He");
  advance(std::chrono::milliseconds(200));
  drafts->updateText("Hey");
  // This makes 749 ms since the first keystroke but only 349 since the last, so each edit must
  // have restarted the 350 ms delay.
  advance(std::chrono::milliseconds(349));
  flushEvents();
  EXPECT_TRUE(storedDrafts().is_null());
  advance(std::chrono::milliseconds(1));
  flushEvents();
  EXPECT_EQ(storedDrafts()["mainChatByProject"], Value({{"p1", "Hey"}}));
}

TEST_F(ComposerDraftsTest, MainChatAndSketchDraftsSurviveARestartTicketDraftsDoNot) {
  restart();
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  drafts->updateText("main");
  drafts->bindScope("p1", std::nullopt, false, "t1");
  drafts->updateText("ticket");
  drafts->bindScope("p1", "s1", true, "t1");
  drafts->updateText("sketch");
  drafts->bindScope("p1", std::nullopt, true, std::nullopt);
  drafts->updateText("gallery");
  drafts->updateText("");
  // Back and forth in one session keeps the ticket draft.
  drafts->bindScope("p1", std::nullopt, false, "t1");
  EXPECT_EQ(drafts->text(), "ticket");
  // The clock never moved, so none of these texts was written by the delay running out; they have
  // to be stored without waiting for it.
  drafts->dispose();

  restart();
  const struct {
    std::optional<std::string> sketchId;
    bool isSketch;
    std::optional<std::string> ticketId;
    std::string text;
  } cases[] = {{std::nullopt, false, std::nullopt, "main"},
               {std::nullopt, false, "t1", ""},
               {"s1", true, std::nullopt, "sketch"},
               {std::nullopt, true, std::nullopt, ""}};
  for (const auto& c : cases) {
    drafts->bindScope("p1", c.sketchId, c.isSketch, c.ticketId);
    EXPECT_EQ(drafts->text(), c.text);
  }
  // The emptied gallery draft stays stored as an empty text.
  EXPECT_EQ(storedDrafts()["sketchByScope"], Value({{"[\"p1\",\"s1\"]", "sketch"},
                                                     {"[\"p1\",null]", ""}}));
}

TEST_F(ComposerDraftsTest, AFailedSendPutsTheTextBackInFrontOfWhatWasTypedSince) {
  restart();
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  const PendingAttachment first = image("a");
  const PendingAttachment second = image("b");
  drafts->updateText("Ship it");
  drafts->addAttachments({first}, *drafts->scope());
  const ComposerDraftSubmission sent = drafts->beginSubmission();
  EXPECT_EQ(drafts->text(), "");
  drafts->updateText("and more");
  drafts->addAttachments({second}, *drafts->scope());
  // The sent text goes first, then a blank line, then the newer text; the sent picture likewise
  // goes ahead of the one added later.
  EXPECT_TRUE(drafts->failSubmission(sent));
  EXPECT_EQ(drafts->text(), "Ship it\n\nand more");
  EXPECT_EQ(drafts->failure(), ComposerFailure::sending);
  ASSERT_EQ(drafts->attachments().size(), 2U);
  EXPECT_EQ(drafts->attachments()[0].id, first.id);

  // Only blank text typed since: the sent text alone comes back.
  const ComposerDraftSubmission again = drafts->beginSubmission();
  drafts->updateText("   ");
  // Three spaces count as nothing typed, so no separator or trailing spaces are added to the
  // restored text.
  drafts->failSubmission(again);
  EXPECT_EQ(drafts->text(), "Ship it\n\nand more");
}

TEST_F(ComposerDraftsTest, ACompletedSendClearsTheStoredTextUnlessTypedOver) {
  restart();
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  drafts->updateText("one");
  const ComposerDraftSubmission sent = drafts->beginSubmission();
  runTask(drafts->completeSubmission(sent));
  // The p1 key is absent altogether, unlike an emptied sketch draft, which stays stored as an
  // empty text.
  EXPECT_EQ(storedDrafts()["mainChatByProject"], Value::object());

  drafts->updateText("two");
  const ComposerDraftSubmission typedOver = drafts->beginSubmission();
  // Text typed during the send belongs to the next message, so completing the send must leave it
  // to be written after the usual delay.
  drafts->updateText("three");
  runTask(drafts->completeSubmission(typedOver));
  advance(ComposerDraftPersistenceImpl::kWriteDelay);
  flushEvents();
  EXPECT_EQ(storedDrafts()["mainChatByProject"], Value({{"p1", "three"}}));
}

TEST_F(ComposerDraftsTest, TheOlderSingleSketchDraftMovesToTheFirstSketchRead) {
  // Seeded before the restart because the stored drafts are handed to the persistence object when
  // it is created.
  runTask(clientCache->merge(Value{{"composerDrafts", {{"sketch", "old"}}}}));
  restart();
  drafts->bindScope("p1", "s9", true, std::nullopt);
  EXPECT_EQ(drafts->text(), "old");
  advance(ComposerDraftPersistenceImpl::kWriteDelay);
  flushEvents();
  EXPECT_TRUE(storedDrafts()["sketch"].is_null());
  EXPECT_EQ(storedDrafts()["sketchByScope"]["[\"p1\",\"s9\"]"], "old");
}

TEST_F(ComposerDraftsTest, AttachmentsForAnotherScopeStayThereWithoutNotifying) {
  restart();
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  // Copied while the main chat is bound, since the next bind changes what scope() returns.
  const ComposerDraftScope mainChat = *drafts->scope();
  drafts->bindScope("p1", std::nullopt, false, "t1");
  int notified = 0;
  drafts->addListener([&notified] { ++notified; });
  drafts->addAttachments({image("a")}, mainChat);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(drafts->attachments().empty());
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  EXPECT_EQ(drafts->attachments().size(), 1U);
}

TEST_F(ComposerDraftsTest, WithCachingOffNothingIsReadOrWritten) {
  runTask(clientCache->merge(Value{{"composerDrafts", {{"mainChatByProject", {{"p1", "kept"}}}}}}));
  restart(false);
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  EXPECT_EQ(drafts->text(), "");
  drafts->updateText("in memory");
  // One second outlasts the 350 ms delay and the dispose follows, so both chances to write are
  // taken and neither may touch the stored text.
  advance(std::chrono::seconds(1));
  persistence->dispose();
  flushEvents();
  EXPECT_EQ(storedDrafts()["mainChatByProject"], Value({{"p1", "kept"}}));
}

}  // namespace
}  // namespace trevix
