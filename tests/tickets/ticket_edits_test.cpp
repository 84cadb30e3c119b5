/*
 * Drives ticket edits through a provider built over a fake board gateway, and checks both the
 * commands that reach the gateway and what the provider shows meanwhile. The tests start from the
 * same board, then either run an edit to its end or hold the "update" command to look at the
 * middle of it. An edit of a working ticket goes out as pause, update, resume, while a queued
 * ticket needs the update alone. A failed edit is kept with its error, so that a retry can send
 * the same values again.
 */
#include "tickets/actions/ticket_actions_provider_impl.h"

#include "gateway/core/rivu_failures.h"
#include "shell/adapters/chat_ticket_adapter.h"
#include "support/error_matchers.h"
#include "ticket_provider_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Command = FakeTicketBoardGateway::Command;
using Section = RivuTicketBoardSection;

class TicketEditsTest : public TicketProviderTest {
 protected:
  // A board with a working ticket and its job, and a queued ticket with its job.
  void openWorkingBoard() {
    // The tickets go on the board before the provider opens it, so a test can look them up as soon
    // as this method returns.
    gateway->board->put("w1", Section::active, 1);
    gateway->board->put("q1", Section::queued, 1);
    makeProvider();
    openBoard();
    publishJobs({workingJob, job("job-q1", "q1", RivuJobStatus::queued)});
  }
  RivuTicket editedTitle(const std::string& id, const std::string& title) {
    // The lookup is dereferenced unchecked, so the id must be on the open board. Starting from a
    // copy means that the title is the only difference the provider can find.
    RivuTicket edited = *provider->ticketById(id);
    edited.title = title;
    return edited;
  }

  RivuJob workingJob = job("job-w1", "w1", RivuJobStatus::working);
};

TEST_F(TicketEditsTest, AWorkingTicketIsPausedUpdatedAndResumedWithItsNewBackend) {
  openWorkingBoard();
  RivuTicket edited = editedTitle("w1", "Faster search");
  // The spaces and the capital are deliberate input: the resumed job below must carry plain
  // "codex".
  edited.agentBackend = " Codex ";
  gateway->holdCommands("update");
  auto editing = provider->applyTicketEdits(edited);
  // Nothing is sent within the call; the edit shows as in flight and changing the backend.
  EXPECT_THAT(gateway->commands, IsEmpty());
  EXPECT_TRUE(provider->isApplyingTicketEdits("w1"));
  EXPECT_TRUE(provider->isChangingProvider("w1"));

  // The two commands are the pause and the held update, so the edit now stands between pause and
  // resume.
  ASSERT_TRUE(test::spinUntil([&] { return gateway->commands.size() == 2; }));
  EXPECT_EQ(providerTestTicket(provider->state(), "w1")->title, "Faster search");
  // The user's own pause joins the edit instead of pausing again.
  auto pausing = provider->pauseJob(workingJob);
  gateway->releaseCommands("update");
  test::runTask(std::move(editing));
  test::runTask(std::move(pausing));

  EXPECT_THAT(gateway->commands, ElementsAre(Command{"pause", "job-w1"}, Command{"update", "w1"},
                                             Command{"resume", "job-w1"}));
  // The resumed job itself carries the new backend, and one job read is enough for the whole edit.
  EXPECT_EQ(gateway->controlledJobs.back().agentBackend, "codex");
  EXPECT_FALSE(gateway->updatedTickets.back().needsPreview);
  EXPECT_THAT(gateway->jobReads, ElementsAre("job-w1"));
  EXPECT_FALSE(provider->isApplyingTicketEdits("w1"));
  EXPECT_FALSE(provider->isChangingProvider("w1"));
  EXPECT_FALSE(provider->ticketEditApplyError());
}

TEST_F(TicketEditsTest, AQueuedTicketsTitleIsSentWithoutPauseOrResume) {
  openWorkingBoard();
  test::runTask(provider->applyTicketEdits(editedTitle("q1", "Basket")));
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"update", "q1"}));
  EXPECT_EQ(providerTestTicket(provider->state(), "q1")->title, "Basket");
  EXPECT_FALSE(provider->ticketUnderEdit());
}

TEST_F(TicketEditsTest, AFailedUpdateStillResumesAndIsRememberedForARetry) {
  struct Case {
    const char* backend;
    bool providerChange;
  };
  // A null backend leaves the ticket's own in place, so the first case fails as a plain title edit
  // and the second as a provider change.
  for (const Case& c : {Case{nullptr, false}, Case{"claude", true}}) {
    SCOPED_TRACE(c.providerChange);
    // A fresh gateway per case keeps the commands and queued failures of one round out of the
    // next; it must be in place before the provider is made.
    gateway = std::make_shared<FakeTicketBoardGateway>();
    openWorkingBoard();
    RivuTicket edited = editedTitle("w1", "Faster search");
    if (c.backend) edited.agentBackend = c.backend;
    // One failure is queued, so the first update fails and the one sent by the retry succeeds.
    gateway->failures["update"].push_back(providerBackendFailure("unavailable"));
    test::runTask(provider->applyTicketEdits(edited));  // never fails

    EXPECT_THAT(gateway->commands, ElementsAre(Command{"pause", "job-w1"}, Command{"update", "w1"},
                                               Command{"resume", "job-w1"}));
    // The task ends normally even on failure, so the provider's state is the place to learn about
    // it.
    EXPECT_EQ(RivuFailures::classify(provider->ticketEditApplyError()), RivuFailure::unavailable);
    ASSERT_TRUE(provider->ticketEditApplyErrorTicket());
    EXPECT_EQ(provider->ticketEditApplyErrorTicket()->title, "Faster search");
    EXPECT_EQ(provider->ticketEditApplyFailedProviderChange(), c.providerChange);
    // The chat reads a failed provider change through the shell's adapter.
    ChatTicketAdapter chat(provider);
    EXPECT_EQ(chat.providerChangeErrorFor("w1") != nullptr, c.providerChange);
    EXPECT_FALSE(chat.providerChangeErrorFor("q1"));
    // The prediction is gone: the board's title shows again.
    EXPECT_EQ(providerTestTicket(provider->state(), "w1")->title, "Ticket w1");

    // The retry reads the job fresh, clears the failure and sends the user's values again; a
    // failed provider change counts as one again.
    gateway->commands.clear();
    // The task is kept before it is run to the end, so the in-flight flag can be seen while the
    // retry is still under way.
    auto retrying = provider->retryTicketEdits();
    EXPECT_EQ(provider->isChangingProvider("w1"), c.providerChange);
    test::runTask(std::move(retrying));
    EXPECT_FALSE(provider->ticketEditApplyError());
    EXPECT_FALSE(provider->ticketEditApplyErrorTicket());
    EXPECT_EQ(gateway->updatedTickets.back().title, "Faster search");
    // The next round makes another provider, so this one is closed first.
    select("");
    provider->dispose();
  }
}

TEST_F(TicketEditsTest, TwoQuickEditsOfOneTicketAreOne) {
  openWorkingBoard();
  auto first = provider->applyTicketEdits(editedTitle("q1", "One"));
  // The first edit of q1 is still in flight, so this one sends nothing: "One" reaches the gateway
  // and "Two" is dropped.
  auto second = provider->applyTicketEdits(editedTitle("q1", "Two"));
  test::runTask(std::move(first));
  test::runTask(std::move(second));
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"update", "q1"}));
  EXPECT_EQ(gateway->updatedTickets.back().title, "One");
  // Without a recorded failure a retry does nothing.
  test::runTask(provider->retryTicketEdits());
  EXPECT_EQ(gateway->commands.size(), 1u);
}

TEST_F(TicketEditsTest, ANewDetailUpdateReplacesTheOlderUnconfirmedOne) {
  openWorkingBoard();
  test::runTask(provider->updateTicketDetails(editedTitle("q1", "One")));
  // The command has finished, but its prediction stays pending because the board has not confirmed
  // the title yet.
  EXPECT_EQ(provider->predictedState().pendingCount(), 1u);
  gateway->holdCommands("update");
  auto second = provider->updateTicketDetails(editedTitle("q1", "Two"));
  // The count stays at 1 instead of rising to 2, and "Two" shows while its command is still held.
  EXPECT_EQ(provider->predictedState().pendingCount(), 1u);
  EXPECT_EQ(providerTestTicket(provider->state(), "q1")->title, "Two");
  gateway->releaseCommands("update");
  EXPECT_EQ(test::runTask(std::move(second)).title, "Two");
}

}  // namespace
}  // namespace trevix
