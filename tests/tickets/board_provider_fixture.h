#pragma once

// A board provider over the ticket provider fixture: a source-work gate the test answers, and
// the editor, opener and address opener recorded.

#include "ticket_provider_fixture.h"
#include "tickets/presentation/ticket_board_provider_impl.h"

#include <memory>
#include <string>
#include <vector>

namespace trevix::board_test {

class BoardProviderTest : public TicketProviderTest {
 protected:
  void TearDown() override {
    if (board) board->dispose();
    TicketProviderTest::TearDown();
  }

  // A board with a planned ticket "p1", a queued ticket "q1" with its job and a working "w1".
  void openBoardProvider() {
    gateway->board->put("p1", Section::planned, 1);
    gateway->board->put("q1", Section::queued, 1);
    gateway->board->put("w1", Section::active, 1);
    makeProvider();
    openBoard();
    publishJobs({queuedJob, workingJob});
    board = TicketBoardProviderImpl::create(
        {.tickets = provider,
         .navigation = ticketNavigation,
         .usage = nullptr,
         .usageChanges = nullptr,
         .sourceWorkGate = [this]() -> QCoro::Task<bool> {
           ++gateAsks;
           co_return gateOpen;
         },
         .ticketEditor = [this](RivuTicket ticket) -> QCoro::Task<void> {
           edited.push_back(ticket.id);
           co_return;
         },
         .ticketOpener = [this](RivuTicket ticket) { opened.push_back(ticket.id); },
         .openUrl = [this](std::string address) -> QCoro::Task<void> {
           addresses.push_back(address);
           co_return;
         },
         .clock = &clock,
         .log = &log});
  }
  RivuTicket shownTicket(const std::string& id) { return *provider->ticketById(id); }

  using Section = RivuTicketBoardSection;
  RivuJob queuedJob = job("job-q1", "q1", RivuJobStatus::queued);
  RivuJob workingJob = job("job-w1", "w1", RivuJobStatus::working);
  std::shared_ptr<TicketBoardProviderImpl> board;
  bool gateOpen = true;
  int gateAsks = 0;
  std::vector<std::string> edited;
  std::vector<std::string> opened;
  std::vector<std::string> addresses;
};

}  // namespace trevix::board_test
