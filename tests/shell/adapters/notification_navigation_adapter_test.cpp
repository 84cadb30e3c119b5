/*
 * Checks how a notification's project, ticket and conversation ids become steps of navigation. The
 * adapter gets its operations as callbacks, and the fixture's versions write each step to a
 * journal, so a test compares both the steps and their order. A route first selects its project if
 * another one is selected, then clears the ticket selection, then opens the conversation. An
 * unknown project or a malformed id must leave the journal empty.
 */
#include "shell/adapters/notification_navigation_adapter.h"

#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Five operations over a catalog of "p1" and "p2" that write down what the route asked for.
class NotificationRoutingTest : public ::testing::Test {
 protected:
  // The callbacks return this finished task instead of being coroutines themselves, so their
  // journal entries are written at the moment of the call.
  static QCoro::Task<void> done() { co_return; }

  // The callbacks use members declared further down, so they may run only once the whole fixture
  // is constructed.
  NotificationNavigationAdapter adapter{NotificationNavigationAdapter::Operations{
      .selectedProjectId = [this] { return selected; },
      .projectForId = [](std::string projectId) -> std::optional<RivuProject> {
        if (projectId != "p1" && projectId != "p2") return std::nullopt;
        return RivuProject{.id = projectId};
      },
      .selectProject = [this](std::string projectId) -> QCoro::Task<void> {
        journal.push_back("selectProject(" + projectId + ")");
        // Keeps the selection true to the journal, so a later route to the same project would not
        // select it again.
        selected = projectId;
        return done();
      },
      .selectConversation = [this](std::string conversationId) -> QCoro::Task<void> {
        journal.push_back("selectConversation(" + conversationId + ")");
        return done();
      },
      .clearTicketSelection = [this] { journal.push_back("clearTicketSelection"); },
  }};
  std::string selected = "p2";
  std::vector<std::string> journal;
};

RivuNotificationRoute routeTo(std::string projectId, std::string conversationId,
                              std::optional<std::string> ticketId = std::nullopt) {
  return RivuNotificationRoute{.projectId = std::move(projectId),
                               .ticketId = std::move(ticketId),
                               .conversationId = std::move(conversationId)};
}

TEST_F(NotificationRoutingTest, EachKindOfRouteOpensItsConversation) {
  struct Case {
    const char* name;
    RivuNotificationRoute route;
    std::vector<std::string> expected;
  };
  // In the first case the ids are trimmed and the ticket wins over the conversation "project",
  // giving ticket::p1::t-7. As p2 is selected at the start, only routes to p1 select a project. An
  // empty ticket id counts as no ticket.
  const std::vector<Case> cases = {
      {"a ticket of another project, whatever its conversation",
       routeTo(" p1 ", "project", " t-7 "),
       {"selectProject(p1)", "clearTicketSelection", "selectConversation(ticket::p1::t-7)"}},
      {"the Main Chat without a project",
       routeTo("", ""),
       {"clearTicketSelection", "selectConversation(manager)"}},
      {"the project conversation of the selected project",
       routeTo("p2", "project"),
       {"clearTicketSelection", "selectConversation(project-p2)"}},
      {"a named conversation",
       routeTo("p1", "c-42"),
       {"selectProject(p1)", "clearTicketSelection", "selectConversation(c-42)"}},
      {"a project without a conversation",
       routeTo("p2", ""),
       {"clearTicketSelection", "selectConversation(project-p2)"}},
      {"an empty ticket id",
       routeTo("p2", "c-1", ""),
       {"clearTicketSelection", "selectConversation(c-1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have moved the selection to p1.
    selected = "p2";
    journal.clear();
    test::runTask(adapter.openNotification(c.route));
    EXPECT_EQ(journal, c.expected);
  }
}

TEST_F(NotificationRoutingTest, AnUnknownProjectFailsBeforeAnythingChanges) {
  EXPECT_THAT(
      adapter.openNotification(routeTo("p4", "project")),
      test::FailsWithCode("invalid_state", "Trevix Rivu could not open notification project p4."));
  EXPECT_TRUE(journal.empty());
}

TEST_F(NotificationRoutingTest, IdsThatAreNotDocumentIdentifiersIgnoreTheRoute) {
  // A slash, a parent path, one character over the limit of 160, and blanks. Blanks are invalid
  // here, whereas an empty id merely means absent.
  const std::vector<std::string> invalid = {"a/b", "..", std::string(161, 'x'), "   "};
  for (const std::string& id : invalid) {
    SCOPED_TRACE(id);
    // Tries each bad id as project, ticket and conversation. The route is dropped without an
    // error, unlike one to an unknown project.
    for (const RivuNotificationRoute& route :
         {routeTo(id, "project"), routeTo("p1", "c-1", id), routeTo("p1", id)}) {
      test::runTask(adapter.openNotification(route));
    }
  }
  EXPECT_TRUE(journal.empty());

  // The longest identifier still opens.
  test::runTask(adapter.openNotification(routeTo("p2", std::string(160, 'x'))));
  EXPECT_EQ(journal.back(), "selectConversation(" + std::string(160, 'x') + ")");
}

}  // namespace
}  // namespace trevix
