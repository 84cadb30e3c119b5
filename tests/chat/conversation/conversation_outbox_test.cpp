/*
 * Runs ConversationOutbox against a real RivuClientCache over test preferences, and checks what is
 * stored by reading it back through that cache. persistOutgoingRow both saves and removes: a row
 * still waiting for the backend is written, and a settled one is taken out. Its result tells
 * whether the row is now saved, and a storage failure turns into false and a log line.
 */
#include "chat/conversation/conversation_outbox.h"

#include "base/clock.h"
#include "base/log.h"
#include "chat_test_entries.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "support/chat_test_preferences.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace trevix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using OutboxTestPreferences = test::ChatTestPreferences;

class ConversationOutboxTest : public ::testing::Test {
 protected:
  std::vector<std::string> savedIds() {
    std::vector<std::string> ids;
    // The order here is account, conversation, project, whereas removeSaved takes the project
    // before the conversation. All are strings, so the compiler does not catch a swap.
    for (const auto& entry :
         test::runTask(cache->readConversationOutbox("account-1", "project-p1", "p1"))) {
      ids.push_back(entry.id);
    }
    return ids;
  }
  // Describes an unsettled row, with no sequence and no feed generation set. Tests alter one field
  // to make it settled or unsavable.
  ConversationOutbox::OutgoingRow outgoing(const std::string& id) const {
    return {.accountId = "account-1",
            .projectId = "p1",
            .conversationId = "project-p1",
            .row = RivuMessage{.id = id,
                               .conversationId = "project-p1",
                               .author = RivuMessageAuthor::user,
                               .body = "Hello",
                               .createdAtIso8601 = "2026-01-01T10:00:00Z",
                               .deliveryState = RivuMessageDeliveryState::sending}};
  }

  // Members are constructed in declaration order: the cache needs the preferences, the log needs
  // the clock and sink, and the outbox needs the cache and log. Reordering them would pass on
  // objects that do not exist yet.
  std::shared_ptr<OutboxTestPreferences> preferences = std::make_shared<OutboxTestPreferences>();
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  ConversationOutbox outbox{cache, log};
};

TEST_F(ConversationOutboxTest, SavesUnorderedRowsAndRemovesSettledOnes) {
  EXPECT_TRUE(test::runTask(outbox.persistOutgoingRow(outgoing("client-message-1"))));
  EXPECT_TRUE(test::runTask(outbox.persistOutgoingRow(outgoing("client-message-2"))));
  EXPECT_THAT(savedIds(), ElementsAre("client-message-1", "client-message-2"));

  // A sequence means the backend has ordered the message, so persisting it removes the saved copy
  // and returns false.
  auto sequenced = outgoing("client-message-1");
  sequenced.row.conversationSequence = 4;
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(sequenced)));
  auto behindClear = outgoing("client-message-2");
  // The feed has moved on to generation 1 while the row carries no such generation, so a clear has
  // overtaken it and it is removed.
  behindClear.feedGeneration = 1;
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(behindClear)));
  EXPECT_THAT(savedIds(), IsEmpty());
  // Removing the last row deletes the preference key itself instead of leaving an empty list
  // behind.
  EXPECT_FALSE(preferences->containsKey(
      RivuClientCache::conversationOutboxKey("account-1", "project-p1", "p1")));

  // Without an account there is no key to save under, so the row is refused.
  auto accountless = outgoing("client-message-3");
  accountless.accountId.clear();
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(accountless)));
  EXPECT_THAT(savedIds(), IsEmpty());
}

TEST_F(ConversationOutboxTest, FailuresAreLoggedNotThrown) {
  test::runTask(outbox.persistOutgoingRow(outgoing("client-message-1")));
  test::runTask(outbox.removeSaved("account-1", "p1", "project-p1", {"client-message-1"}));
  EXPECT_THAT(savedIds(), IsEmpty());

  // Makes the preferences refuse writes to this one key, which simulates a storage failure.
  preferences->refused.insert(
      RivuClientCache::conversationOutboxKey("account-1", "project-p1", "p1"));
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(outgoing("client-message-2"))));
  // Exactly one line also shows that the successful save and removal above logged nothing.
  ASSERT_EQ(sink->lines().size(), 1U);
  EXPECT_THAT(sink->lines()[0], ::testing::StartsWith("Conversation outbox could not be saved: "));
}

}  // namespace
}  // namespace trevix
