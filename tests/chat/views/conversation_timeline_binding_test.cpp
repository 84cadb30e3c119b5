/*
 * Checks the timeline model and its binding end to end against a real chat provider, with only the
 * gateway and its surroundings scripted. Feed values pushed into the gateway travel through the
 * provider and the binding into the model, whose rows the test reads. Scroll reports go the other
 * way, from the model through its actions to the provider, which opens an older page on the
 * gateway. Events must be flushed after a push or a scroll report before its result is read.
 */
#include "chat/views/conversation_timeline_binding.h"

#include "chat_test_entries.h"
#include "shell/texts/app_string_resolver.h"
#include "support/chat_provider_fixture.h"
#include "support/quick_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

// The timeline fed by the real chat provider over a gateway whose feed the test delivers.
class ConversationTimelineBindingTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    projects->list = {RivuProject{.id = "p1", .name = "Shop"}};
    chat = ChatProviderImpl::create(
        false, context, gateway,
        ChatProviderImpl::Services{.clock = &clock, .log = &log, .clientCache = clientCache});
    model = std::make_unique<ConversationTimelineModel>(
        clock, std::make_shared<AppStringResolver>(), &log,
        ConversationTimelineBinding::actionsFor(chat));
    binding = std::make_unique<ConversationTimelineBinding>(chat, *model);
    // Binding "p1" and flushing lets the provider open its gateway streams, which deliver() needs
    // before it can push anything.
    test::runTask(chat->bindProject("p1"));
    flushEvents();
  }
  void TearDown() override {
    // The binding works on both the provider and the model, so it goes first, while both still
    // exist.
    binding.reset();
    chat->dispose();
  }
  // Pushes a value into the most recently opened stream of its kind and flushes, so callers can
  // read the model straight after. On an empty list the assertion records a failure and leaves
  // only this helper; the test itself runs on.
  template <typename T>
  void deliver(std::vector<test::ScriptedChatGateway::Opened<T>>& list, T value) {
    ASSERT_FALSE(list.empty());
    list.back().controller->add(std::move(value));
    flushEvents();
  }
  static RivuConversationFeedEntry reply(const std::string& id, const std::string& sortKey,
                                         const std::string& createdAt) {
    return test::chatFeedEntry(id, sortKey, createdAt, "message", {{"author", "worker"}});
  }
  // Entries must be non-empty and oldest first, because the front one becomes the cursor for older
  // history.
  RivuConversationFeedPage page(std::vector<RivuConversationFeedEntry> entries, bool more) {
    RivuConversationFeedPage result{.entries = std::move(entries),
                                    .hasOlderEntries = more,
                                    .isLoaded = true,
                                    .isConnected = true};
    result.olderCursor = RivuConversationFeedCursor::forEntry(result.entries.front());
    return result;
  }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<test::ChatTestPreferences> preferences =
      std::make_shared<test::ChatTestPreferences>();
  std::shared_ptr<RivuClientCache> clientCache = RivuClientCache::create(preferences);
  std::shared_ptr<test::ChatTestProjects> projects = std::make_shared<test::ChatTestProjects>();
  std::shared_ptr<ChatContext> context = std::make_shared<ChatContextAdapter>(
      ChatContextAdapter::Parts{.accountId = "account-1",
                                .projects = projects,
                                .tickets = std::make_shared<test::ChatTestTickets>(),
                                .sketches = std::make_shared<test::ChatTestSketches>(),
                                .agents = std::make_shared<test::ChatTestAgents>(),
                                .changes = std::make_shared<Listenable>()});
  std::shared_ptr<test::ScriptedChatGateway> gateway =
      std::make_shared<test::ScriptedChatGateway>();
  std::shared_ptr<ChatProviderImpl> chat;
  std::unique_ptr<ConversationTimelineModel> model;
  std::unique_ptr<ConversationTimelineBinding> binding;
};

TEST_F(ConversationTimelineBindingTest, FollowsTheFeedAndPagesOlderHistoryThroughTheProvider) {
  const std::string now = clock.now().toIso8601();
  deliver(gateway->conversations,
          std::optional(RivuConversation{.id = "project-p1", .projectId = "p1"}));
  deliver(gateway->latestPages,
          page({test::chatFeedEntry("m1", "a", now), reply("m2", "b", now)}, true));
  ASSERT_GE(model->rowCount(), 2);
  // Row 0 is the newest entry: m2 sorts after m1 by its key, "b" against "a".
  EXPECT_EQ(model->data(model->index(0), ConversationTimelineModel::IdentityRole).toString(),
            QStringLiteral("feed:m2"));

  // A reply that arrives while following the latest row reveals its text.
  deliver(gateway->latestPages, page({test::chatFeedEntry("m1", "a", now), reply("m2", "b", now),
                                      reply("m3", "c", clock.now().toIso8601())},
                                     true));
  EXPECT_EQ(model->data(model->index(0), ConversationTimelineModel::IdentityRole).toString(),
            QStringLiteral("feed:m3"));
  EXPECT_TRUE(model->data(model->index(0), ConversationTimelineModel::TextRevealRole).toBool());

  // Near the oldest end the provider opens the older page, once.
  const std::size_t opened = gateway->olderPages.size();
  // Both reports lie close to the oldest end, 40 and then 30 away, with no move back out between
  // them, so the second must not ask again.
  model->reportScroll(600, 40, true);
  model->reportScroll(600, 30, true);
  flushEvents();
  EXPECT_EQ(gateway->olderPages.size(), opened + 1);
}

}  // namespace
}  // namespace trevix
