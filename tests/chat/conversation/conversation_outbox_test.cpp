#include "chat/conversation/conversation_outbox.h"

#include "backend/api/preferences_store.h"
#include "base/clock.h"
#include "base/log.h"
#include "chat_test_entries.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace trevix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Preferences in memory; writes of `refused` keys report that nothing was saved.
class OutboxTestPreferences final : public PreferencesStore {
 public:
  std::map<std::string, std::string, std::less<>> strings;
  std::set<std::string> refused;

  QCoro::Task<void> load() override { co_return; }
  bool isLoaded() const override { return true; }
  std::optional<std::string> getString(std::string_view key) const override {
    const auto it = strings.find(key);
    return it == strings.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<bool> getBool(std::string_view) const override { return std::nullopt; }
  std::optional<std::vector<std::string>> getStringList(std::string_view) const override {
    return std::nullopt;
  }
  bool containsKey(std::string_view key) const override { return strings.contains(key); }
  std::vector<std::string> keys(std::string_view prefix) const override {
    std::vector<std::string> found;
    for (const auto& [key, value] : strings) {
      if (key.starts_with(prefix)) found.push_back(key);
    }
    return found;
  }
  QCoro::Task<bool> setString(std::string key, std::string value) override {
    if (refused.contains(key)) co_return false;
    strings[key] = std::move(value);
    co_return true;
  }
  QCoro::Task<bool> setBool(std::string, bool) override { co_return true; }
  QCoro::Task<bool> setStringList(std::string, std::vector<std::string>) override {
    co_return true;
  }
  QCoro::Task<bool> remove(std::string key) override {
    strings.erase(key);
    co_return true;
  }
};

class ConversationOutboxTest : public ::testing::Test {
 protected:
  std::vector<std::string> savedIds() {
    std::vector<std::string> ids;
    for (const auto& entry :
         test::runTask(cache->readConversationOutbox("account-1", "project-p1", "p1"))) {
      ids.push_back(entry.id);
    }
    return ids;
  }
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

  auto sequenced = outgoing("client-message-1");
  sequenced.row.conversationSequence = 4;
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(sequenced)));
  auto behindClear = outgoing("client-message-2");
  behindClear.feedGeneration = 1;
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(behindClear)));
  EXPECT_THAT(savedIds(), IsEmpty());
  EXPECT_FALSE(preferences->containsKey(
      RivuClientCache::conversationOutboxKey("account-1", "project-p1", "p1")));

  auto accountless = outgoing("client-message-3");
  accountless.accountId.clear();
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(accountless)));
  EXPECT_THAT(savedIds(), IsEmpty());
}

TEST_F(ConversationOutboxTest, FailuresAreLoggedNotThrown) {
  test::runTask(outbox.persistOutgoingRow(outgoing("client-message-1")));
  test::runTask(outbox.removeSaved("account-1", "p1", "project-p1", {"client-message-1"}));
  EXPECT_THAT(savedIds(), IsEmpty());

  preferences->refused.insert(
      RivuClientCache::conversationOutboxKey("account-1", "project-p1", "p1"));
  EXPECT_FALSE(test::runTask(outbox.persistOutgoingRow(outgoing("client-message-2"))));
  ASSERT_EQ(sink->lines().size(), 1U);
  EXPECT_THAT(sink->lines()[0], ::testing::StartsWith("Conversation outbox could not be saved: "));
}

}  // namespace
}  // namespace trevix
