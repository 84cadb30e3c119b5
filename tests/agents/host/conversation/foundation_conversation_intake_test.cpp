// The conversation scheduler's intake from the workspace: cancelling and clearing by workspace
// conversation id, and disposal, over turns claimed from the in-memory conversation gateway.

#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "agents/host/conversation/conversation_scheduler_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace conversation_intake_test {

using ::testing::IsEmpty;

constexpr const char* kProjectScope = "org-1/project-1/main/project";
constexpr const char* kTicketScope = "org-1/project-1/main/t-1";

class ConversationIntakeTest : public test::ConversationSchedulerFixture {
 protected:
  ConversationIntakeTest() { scheduler = makeScheduler(); }

  // Claims a turn of the project conversation and one of its ticket "t-1", both started.
  void claimProjectAndTicketTurns() {
    RivuProjectConversationTurnLease ticket = lease("m-2");
    ticket.targetTicketId = "t-1";
    answerClaim(lease("m-1"));
    answerClaim(ticket);
    scheduler->schedule();
    ASSERT_TRUE(settleUntil([this] {
      return scheduler->activeTurn(kProjectScope) && scheduler->activeTurn(kTicketScope) &&
             scheduler->threadBindings().size() == 2;
    }));
  }
};

TEST_F(ConversationIntakeTest, ACancelByWorkspaceIdStopsOnlyTheTurnItNames) {
  struct Case {
    std::string conversationId;
    bool answered;
    bool projectStops;
    bool ticketStops;
  };
  // (The bare project id form is not among them: these fixtures' project id starts with
  // "project-" itself.)
  const std::vector<Case> cases = {
      {"ticket::project-1::t-1", true, false, true},
      {"project-project-1", true, true, false},
      {"ticket::project-1::t-9", false, false, false},
      {"ticket::project-2::t-1", false, false, false},
      {"sketch::project-1::t-1", false, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.conversationId);
    restart();
    claimProjectAndTicketTurns();
    const Scheduler::TurnPointer project = scheduler->activeTurn(kProjectScope);
    const Scheduler::TurnPointer ticket = scheduler->activeTurn(kTicketScope);
    ASSERT_TRUE(project && ticket);
    EXPECT_EQ(test::runTask(scheduler->cancelConversationTurn(test.conversationId)), test.answered);
    settle();
    EXPECT_EQ(project->isCancelled(), test.projectStops);
    EXPECT_EQ(ticket->isCancelled(), test.ticketStops);
  }
}

TEST_F(ConversationIntakeTest, WorkspaceConversationIdsNameTheirProject) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ticket::p-1::t-1", "p-1"},
      {"sketch::p-1::s-1", "p-1"},
      {"project-p-1", "p-1"},
      {"p-1", "p-1"},
      {"ticket::p-1", "ticket::p-1"},
      {"other::p-1::x", "other::p-1::x"},
      {"project-", ""},
  };
  for (const auto& [conversationId, projectId] : cases) {
    EXPECT_EQ(Scheduler::projectIdForWorkspaceConversation(conversationId), projectId)
        << conversationId;
  }
}

TEST_F(ConversationIntakeTest, ClearingAnyConversationForgetsTheThreadsOfItsWholeProject) {
  claimProjectAndTicketTurns();
  // Another project's conversation changes nothing here.
  scheduler->handleConversationCleared("sketch::project-2::s-1");
  EXPECT_EQ(scheduler->threadBindings().size(), 2u);
  // A sketch of this project: the project's and the ticket's threads go as well.
  scheduler->handleConversationCleared("sketch::project-1::s-1");
  EXPECT_THAT(scheduler->threadBindings(), IsEmpty());
}

TEST_F(ConversationIntakeTest, DisposalReleasesTheTurnsAndTakesNoMoreWork) {
  claimProjectAndTicketTurns();
  const std::size_t releasesBefore = gateway->releases.size();
  test::runTask(scheduler->dispose());
  EXPECT_EQ(gateway->releases.size(), releasesBefore + 2);
  EXPECT_THAT(scheduler->threadBindings(), IsEmpty());
  EXPECT_FALSE(scheduler->hasActiveTurn());

  const std::size_t claims = gateway->claims.size();
  scheduler->handleWorkSignal(signal("m-3", "2026-05-01T10:00:03Z"));
  FoundationLocalConversationDispatch dispatch;
  dispatch.message = message("m-4", 4, "2026-05-01T10:00:04Z");
  dispatch.requestedProvider = "codex";
  scheduler->dispatchLocal(dispatch);
  scheduler->start();
  settle();
  EXPECT_EQ(gateway->claims.size(), claims);
  EXPECT_THAT(scheduler->locallyDispatchedMessageIds(), IsEmpty());
  test::runTask(scheduler->dispose());  // once: nothing left to do
}

}  // namespace conversation_intake_test
}  // namespace trevix
