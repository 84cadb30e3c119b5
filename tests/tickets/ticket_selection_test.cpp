/*
 * Tests which ticket is selected beside the chat and how the controller opens one.
 * TicketSelectionProviderImpl listens to two sources: a fake chat, which supplies the project and
 * conversation, and the real ticket provider, which supplies tickets and active jobs.
 * TicketSelectionController sits on top and opens the one active ticket or asks a picker, which
 * the fixture answers from its fields. Tests change either source and read the visible ticket, the
 * inspected ticket or the candidates.
 */
#include "tickets/presentation/ticket_selection_controller.h"
#include "tickets/presentation/ticket_selection_provider_impl.h"

#include "ticket_provider_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Section = RivuTicketBoardSection;

// The chat as the selection sees it: a selected project and conversation set by the test.
class FakeSelectionConversations final : public TicketConversationAccess {
 public:
  // Follows the id form "project-" plus the project id, so project-1 gives "project-project-1".
  // Listeners are told only after the id is set.
  QCoro::Task<void> openMainConversation() override {
    conversationId = "project-" + projectId;
    ++mainChatOpenings;
    m_changes.notifyListeners();
    co_return;
  }
  Listenable& changes() const override { return m_changes; }
  std::string selectedProjectId() const override { return projectId; }
  std::string selectedConversationId() const override { return conversationId; }
  // Both ids are set before the one notification, so a listener never sees the new project with
  // the old conversation.
  void show(std::string project, std::string conversation) {
    projectId = std::move(project);
    conversationId = std::move(conversation);
    m_changes.notifyListeners();
  }

  std::string projectId = kProject;
  std::string conversationId = "project-project-1";
  int mainChatOpenings = 0;

 private:
  // Mutable because changes() is const but hands out a reference through which listeners can be
  // added.
  mutable Listenable m_changes;
};

class TicketSelectionTest : public TicketProviderTest {
 protected:
  void TearDown() override {
    // The selection was created over the provider, so it is disposed before the base class
    // disposes the provider.
    if (selection) selection->dispose();
    TicketProviderTest::TearDown();
  }
  // Working tickets w1 and w2 (w2 with two active jobs) and a planned p1.
  void openSelection() {
    gateway->board->put("w1", Section::active, 1);
    gateway->board->put("w2", Section::active, 2);
    gateway->board->put("p1", Section::planned, 1);
    makeProvider();
    openBoard();
    selection = TicketSelectionProviderImpl::create(conversations, provider);
  }
  void publishActive(const std::vector<std::string>& ticketIds) {
    std::vector<RivuJob> jobs;
    for (const std::string& id : ticketIds) {
      // The running index keeps job ids apart when a ticket is named twice: w2, w1, w2 gives
      // job-w2-0, job-w1-1 and job-w2-2.
      jobs.push_back(
          job("job-" + id + "-" + std::to_string(jobs.size()), id, RivuJobStatus::working));
    }
    publishJobs(jobs);
  }
  // Each call makes a new controller. What must last between calls, such as the selection, the
  // labels and the counters, is kept in the fixture.
  TicketSelectionController controller() {
    return TicketSelectionController(
        {.selection = selection,
         .settings = nullptr,
         .picker = [this](std::vector<ActiveTicketCandidate> candidates,
                          TicketSelectionController::Label label)
             -> QCoro::Task<std::optional<ActiveTicketCandidate>> {
           // Labels are noted before an answer is given, so an empty list afterwards means that
           // the picker was not opened with candidates.
           for (const ActiveTicketCandidate& c : candidates) pickerLabels.push_back(label(c));
           // Lets a test change the jobs between the showing of the choices and the user's answer.
           if (beforePickerCloses) beforePickerCloses();
           // An index past the end stands for closing the picker without a choice.
           if (pick >= candidates.size()) co_return std::nullopt;
           co_return candidates[pick];
         },
         .isMounted = [] { return true; },
         .ticketOpened = [this] { ++ticketOpenings; }});
  }

  std::shared_ptr<FakeSelectionConversations> conversations =
      std::make_shared<FakeSelectionConversations>();
  std::shared_ptr<TicketSelectionProviderImpl> selection;
  std::vector<std::string> pickerLabels;
  std::size_t pick = 0;
  std::function<void()> beforePickerCloses;
  int ticketOpenings = 0;
};

TEST_F(TicketSelectionTest, TheConversationNamesItsTicketInEitherForm) {
  openSelection();
  struct Case {
    const char* project;
    const char* conversation;
    std::optional<std::string> ticket;
  };
  // The long form must have exactly three parts and name the selected project. The short form
  // carries just the ticket id, with or without a role behind it. An id that is not on the board
  // gives no ticket in either case.
  const Case cases[] = {{kProject, "ticket::project-1::w1", "w1"},
                        {kOtherProject, "ticket::project-1::w1", std::nullopt},
                        {kProject, "ticket::project-1::w1::x", std::nullopt},
                        {kProject, "ticket-w2-reviewer", "w2"},
                        {kProject, "ticket-w2", "w2"},
                        {kProject, "ticket-w2-publisher", "w2"},
                        {kProject, "ticket-zz", std::nullopt},
                        {kProject, "project-project-1", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    // The fields are set directly and no listener is told, so the result comes from the call below
    // and not from an earlier change of conversation.
    conversations->projectId = c.project;
    conversations->conversationId = c.conversation;
    const std::optional<RivuTicket> shown = selection->ticketOfConversation(c.conversation);
    EXPECT_EQ(shown ? std::optional<std::string>(shown->id) : std::nullopt, c.ticket);
  }
}

TEST_F(TicketSelectionTest, SelectingOpensTheConversationAndExitingReturnsToMainChat) {
  openSelection();
  int notifications = 0;
  selection->addListener([&notifications] { ++notifications; });
  // The second argument asks for the work view, which showsWork reports right after.
  test::runTask(selection->select(*provider->ticketById("p1"), true));
  EXPECT_EQ(selection->visibleTicket()->id, "p1");
  EXPECT_TRUE(selection->showsWork());
  EXPECT_THAT(selectedConversations, ElementsAre("ticket::project-1::p1"));
  EXPECT_GE(notifications, 1);

  // The chat still shows a ticket conversation after exit: nothing is visible, but the ticket
  // is still inspected.
  conversations->show(kProject, "ticket::project-1::w1");
  test::runTask(selection->exit());
  EXPECT_EQ(conversations->mainChatOpenings, 1);
  // Exiting moved the chat to the main conversation, so the ticket conversation has to be shown
  // once more. Visible and inspected now differ: the user has left the ticket, but the chat still
  // names w1.
  conversations->show(kProject, "ticket::project-1::w1");
  EXPECT_FALSE(selection->visibleTicket());
  EXPECT_EQ(selection->inspectedTicket()->id, "w1");
  EXPECT_FALSE(selection->showsWork());
  test::runTask(controller().toggle());  // exits again rather than opening the picker
  EXPECT_EQ(conversations->mainChatOpenings, 2);
  EXPECT_THAT(pickerLabels, IsEmpty());
}

TEST_F(TicketSelectionTest, ASelectedTicketGoesWhenTheBoardDropsItOrTheProjectChanges) {
  openSelection();
  test::runTask(selection->select(*provider->ticketById("p1")));
  // Taking the card off is followed by a publish, which carries the smaller board to the provider
  // and from there to the selection.
  gateway->board->removeCard("p1");
  gateway->board->publish();
  EXPECT_FALSE(selection->visibleTicket());

  test::runTask(selection->select(*provider->ticketById("w1")));
  // Only the chat changes its project here. The provider stays on the first one, so w1 is still on
  // its board and the change of project alone must clear the selection.
  conversations->show(kOtherProject, "project-project-2");
  EXPECT_FALSE(selection->visibleTicket());
}

TEST_F(TicketSelectionTest, TheActiveTicketIsOpenedDirectlyOrPickedAmongSeveral) {
  openSelection();
  test::runTask(controller().openActive());  // no active work: nothing
  EXPECT_FALSE(selection->visibleTicket());
  EXPECT_EQ(ticketOpenings, 0);

  publishActive({"w1"});
  test::runTask(controller().openActive());
  // With a single candidate the picker is skipped and the ticket opens in its work view.
  EXPECT_THAT(pickerLabels, IsEmpty());
  EXPECT_EQ(selection->visibleTicket()->id, "w1");
  EXPECT_TRUE(selection->showsWork());
  EXPECT_EQ(ticketOpenings, 1);

  // Two jobs of w2 give one candidate, with its first active job.
  selection->clear();
  publishActive({"w2", "w1", "w2"});
  std::vector<std::pair<std::string, std::string>> expected;
  // The expected list is taken from the provider's own order of active jobs, keeping the first job
  // of each ticket. The test thus does not depend on how jobs are sorted.
  for (const RivuJob& active : provider->state().activeWorkJobs()) {
    if (std::none_of(expected.begin(), expected.end(),
                     [&](const auto& e) { return e.first == active.ticketId; })) {
      expected.emplace_back(active.ticketId, active.id);
    }
  }
  std::vector<std::pair<std::string, std::string>> candidates;
  std::vector<std::string> labels;
  for (const ActiveTicketCandidate& c : selection->candidates()) {
    candidates.emplace_back(c.ticket.id, c.job.id);
    labels.push_back("RIVU-1 Ticket " + c.ticket.id);
  }
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates, expected);
  // Choosing the second candidate shows that the answer is used and not simply the first entry.
  pick = 1;
  test::runTask(controller().openActive());
  EXPECT_EQ(pickerLabels, labels);
  EXPECT_EQ(selection->visibleTicket()->id, candidates[1].first);

  // A choice whose job stopped while the picker was open selects nothing.
  selection->clear();
  pick = 0;
  // The choices offered are job-w2-0 and job-w1-1, while the list published in between holds only
  // job-w1-0. Whichever candidate comes first, its job id is no longer there.
  beforePickerCloses = [this] { publishActive({"w1"}); };
  publishActive({"w2", "w1"});
  test::runTask(controller().openActive());
  EXPECT_FALSE(selection->visibleTicket());
}

}  // namespace
}  // namespace trevix
