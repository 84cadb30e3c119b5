/*
 * Checks the object that builds an account's features, warms them from a cache, starts them, binds
 * them to a project and disposes them. A recording graph supplies the factories, and its features
 * write their steps to one shared journal that the tests compare or search. Tests that care only
 * about later steps clear the journal after building. The cache lookup for the first selected
 * project is a static function and is tested from a table without a graph.
 */
#include "shell/bindings/app_feature_bindings.h"

#include "shell/adapters/chat_context_adapter.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/notifications/notification_navigation.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/recording_feature_graph.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using ::testing::ElementsAre;

// The selected id has to match an entry of the list to count. Here p1 is the second of two
// projects, so a build from this cache journals warm(2) for projects and warm(p1) for tickets,
// sketches and chat.
Value warmCache() {
  return Value{{"selectedProjectId", "p1"},
               {"projects", Value::array({{{"id", "p0"}}, {{"id", "p1"}}})},
               {"composerDrafts", Value::object()}};
}

class AppFeatureBindingsTest : public test::ManualClockTest {
 protected:
  // Every build in a test uses the factories of the same graph, so a second build adds to the same
  // journal unless the test clears it first.
  std::shared_ptr<AppFeatureBindings> build(Value cache, bool cacheEnabled = true) {
    return AppFeatureBindings::fromCache("account-1", std::move(cache), nullptr, graph.factories(),
                                         cacheEnabled);
  }

  test::RecordingFeatureGraph graph;
};

TEST_F(AppFeatureBindingsTest, BuildsWarmsStartsAndDisposesInTheirOrders) {
  const auto bindings = build(warmCache());
  // One list holds the steps of all features, so this fixes the order between them too. Eight
  // features exist before the first warm step, and the last three are created only once warming is
  // over.
  EXPECT_EQ(
      *graph.journal,
      (std::vector<std::string>{
          "create composerDrafts", "create previewResources", "create preferences",
          "create projects", "create sketches", "create tickets", "create agents", "create chat",
          "warm(2) projects", "warm(p1) tickets", "warm(p1) sketches", "warm(p1) chat",
          "create ticketSelection", "create sketchWorkspace", "create notifications"}));
  EXPECT_EQ(bindings->navigation()->selectedProjectId(), "p1");
  EXPECT_TRUE(graph.drafts->restored);
  EXPECT_EQ(graph.chatContext->accountId(), "account-1");

  graph.journal->clear();
  bindings->start();
  bindings->dispose();
  // All eleven created features are disposed, but not in plain reverse order: composerDrafts,
  // created first, goes fourth, right after chat.
  EXPECT_EQ(*graph.journal,
            (std::vector<std::string>{
                "start projects", "start notifications", "dispose notifications",
                "dispose ticketSelection", "dispose chat", "dispose composerDrafts",
                "dispose sketchWorkspace", "dispose sketches", "dispose tickets", "dispose agents",
                "dispose projects", "dispose preferences", "dispose previewResources"}));
}

TEST_F(AppFeatureBindingsTest, APreviewInstanceRestoresNoDraftsAndAnEmptyCacheWarmsNothing) {
  const auto preview = build(warmCache(), false);
  EXPECT_FALSE(graph.drafts->restored);
  preview->dispose();

  graph.journal->clear();
  const auto empty = build(Value::object());
  // An empty cache gives an empty id rather than a failure. The warm step still runs with that id,
  // hence "warm() tickets", and building alone binds no project.
  EXPECT_EQ(empty->navigation()->selectedProjectId(), "");
  EXPECT_THAT(*graph.journal, ::testing::Contains("warm() tickets"));
  EXPECT_THAT(*graph.journal, ::testing::Not(::testing::Contains(::testing::HasSubstr("bind("))));
  empty->dispose();
}

TEST(AppFeatureBindingsCache, TheInitiallySelectedProjectComesFromTheCache) {
  struct Case {
    const char* name;
    Value cache;
    std::string expected;
  };
  // A well-formed project entry wins over the selected id, so p7 beats p1. When that entry is not
  // a project, the selected id is used, but only if the list contains it: p1 is found, while p9
  // gives an empty string.
  const std::vector<Case> cases = {
      {"empty", Value::object(), ""},
      {"the cached project",
       {{"project", {{"id", "p7"}, {"name", "Seven"}}}, {"selectedProjectId", "p1"}},
       "p7"},
      {"the selected id among the cached projects",
       {{"project", "not a project"},
        {"selectedProjectId", "p1"},
        {"projects", Value::array({{{"id", "p0"}}, {{"id", "p1"}}})}},
       "p1"},
      {"a selected id no cached project has",
       {{"selectedProjectId", "p9"}, {"projects", Value::array({{{"id", "p1"}}})}},
       ""},
      {"not a map", Value::array(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppFeatureBindings::selectedProjectIdOf(c.cache), c.expected) << c.name;
  }
}

TEST_F(AppFeatureBindingsTest, BindingAProjectWaitsForAllFiveAndFailsWithTheFirstFailure) {
  const auto bindings = build(Value::object());
  graph.journal->clear();
  // Two features fail with different texts so the test can tell which one is reported. Tickets are
  // bound before sketches, so the ticket text must win.
  graph.tickets->entry.bindFailure = "The ticket board is unavailable.";
  graph.sketches->entry.bindFailure = "The sketches are unavailable.";
  Completer<void> chatBound;
  graph.chat->entry.bindHold = chatBound;

  auto binding = toFuture(bindings->bindProject("p3"));
  // All five binds are journaled while chat is still held, so none of them waits for another to
  // finish.
  EXPECT_EQ(*graph.journal,
            (std::vector<std::string>{"bind(p3) projects", "bind(p3) tickets", "bind(p3) usage",
                                      "bind(p3) sketches", "bind(p3) chat"}));
  // Two binds have already failed here, yet the result must stay open until chat is done as well.
  EXPECT_FALSE(binding.isDone());

  chatBound.complete();
  ASSERT_TRUE(binding.isDone());
  EXPECT_THAT([&] { binding.result(); },
              test::ThrowsCode("bind_failed", "The ticket board is unavailable."));
  bindings->dispose();
}

TEST_F(AppFeatureBindingsTest, SelectingAProjectInTheNavigationBindsIt) {
  const auto bindings = build(Value::object());
  graph.journal->clear();
  test::runTask(bindings->navigation()->selectProject("p5"));
  EXPECT_THAT(*graph.journal, ::testing::Contains("bind(p5) chat"));
  bindings->dispose();
}

TEST_F(AppFeatureBindingsTest, TheChangeSourceNotifiesOncePerTurnForAnyProvider) {
  const auto bindings = build(Value::object());
  int heard = 0;
  bindings->changes().addListener([&heard] { ++heard; });

  graph.tickets->notifyListeners();
  // The listener is not called inside notifyListeners but on the next event flush, which is what
  // lets several changes in one turn count as one.
  EXPECT_EQ(heard, 0);
  flushEvents();
  EXPECT_EQ(heard, 1);

  graph.notifications->notifyListeners();
  flushEvents();
  EXPECT_EQ(heard, 2);

  // One action that touches three providers rebuilds once.
  graph.projects->notifyListeners();
  graph.chat->notifyListeners();
  graph.agents->notifyListeners();
  flushEvents();
  EXPECT_EQ(heard, 3);

  // This change is still waiting for the flush when the bindings are disposed, so it must be
  // dropped and the count stays at 3.
  graph.sketches->notifyListeners();
  bindings->dispose();
  flushEvents();
  EXPECT_EQ(heard, 3);
}

TEST_F(AppFeatureBindingsTest, TheProjectOrderFollowsThePreferences) {
  const auto bindings = build(Value::object());
  EXPECT_EQ(graph.projectsInputs.sortOrder, RivuProjectSortOrder::name);
  graph.journal->clear();

  test::runTask(graph.preferences->setProjectSort(RivuProjectSortOrder::lastMessaged));
  // The new order is handed once to the existing projects feature. The empty journal shows that
  // nothing was created, warmed or bound again for it.
  EXPECT_THAT(graph.projects->sortOrders, ElementsAre(RivuProjectSortOrder::lastMessaged));
  EXPECT_TRUE(graph.journal->empty());
  bindings->dispose();
}

TEST_F(AppFeatureBindingsTest, ANotificationReachesTheChatThroughTheBindings) {
  const auto bindings = build(Value::object());
  graph.projects->catalog = {RivuProject{.id = "p1"}};
  graph.journal->clear();

  test::runTask(graph.notificationNavigation->openNotification(
      RivuNotificationRoute{.projectId = "p1", .ticketId = "t1", .conversationId = "manager"}));

  EXPECT_EQ(bindings->navigation()->selectedProjectId(), "p1");
  EXPECT_THAT(*graph.journal, ::testing::Contains("clear ticketSelection"));
  // The conversation id is made from the route's project and ticket, p1 and t1, not from its
  // "manager" conversation id. Checking the last entry shows that the chat is selected after the
  // other steps are done.
  EXPECT_EQ(graph.journal->back(), "selectConversation(ticket::p1::t1, force) chat");
  bindings->dispose();
}

}  // namespace
}  // namespace trevix
