#pragma once

// A bound, live board of 1,000 tickets over the tests' in-memory board gateway, every section
// read to its end: the board of the ticket benchmarks.

#include "fake_ticket_board_gateway.h"
#include "shell/navigation/navigation_provider.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/presentation/ticket_list_provider_impl.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>

#include <memory>
#include <string>
#include <vector>

namespace trevix::bench_board {

constexpr int kListTickets = 1'000;

// 400 planned, 200 queued with their jobs, 100 active, 200 completed and 100 failed tickets,
// bound and live.
struct ListBoard {
  ListBoard() {
    using Section = RivuTicketBoardSection;
    std::vector<RivuJob> jobs;
    for (int i = 0; i < kListTickets; ++i) {
      const std::string id = "ticket-" + std::to_string(i);
      const Section section = i < 400   ? Section::planned
                              : i < 600 ? Section::queued
                              : i < 700 ? Section::active
                              : i < 900 ? Section::completed
                                        : Section::errors;
      gateway->board->put(id, section, i);
      if (section == Section::queued) {
        jobs.push_back(board_test::job("job-" + id, id, RivuJobStatus::queued));
      }
    }
    tickets = TicketActionsProviderImpl::create(
        {.accountId = "bench",
         .cacheEnabled = false,
         .gateway = gateway,
         .navigation = ticketNavigation,
         .clock = &clock});
    QCoro::waitFor(navigation->selectProject(board_test::kProject));
    gateway->board->publish();
    gateway->jobsOf(board_test::kProject).add(jobs);
    const auto live = [this] {
      const TicketBoardSyncState sync = tickets->synchronizationFor(board_test::kProject);
      return sync.hasSnapshot && !sync.isSynchronizing;
    };
    while (!live()) QCoreApplication::processEvents();
    // Every section read to its end, as a user scrolling the whole board would.
    for (Section section : TicketBoardWindows::kSections) {
      while (tickets->sectionWindow(board_test::kProject, section).hasMore()) {
        QCoro::waitFor(tickets->loadMoreSection(board_test::kProject, section));
      }
    }
    // The board names its project through the navigation, as the shell's does: without it the
    // board would show no project and no cards.
    board = TicketBoardProviderImpl::create(
        {.tickets = tickets, .navigation = ticketNavigation, .clock = &clock, .log = nullptr});
    list = TicketListProviderImpl::create(board);
  }
  ~ListBoard() {
    list->dispose();
    board->dispose();
    tickets->dispose();
  }

  ManualClock clock;
  std::shared_ptr<board_test::FakeTicketBoardGateway> gateway =
      std::make_shared<board_test::FakeTicketBoardGateway>();
  std::shared_ptr<TicketActionsProviderImpl> tickets;
  std::shared_ptr<NavigationProviderImpl> navigation = std::make_shared<NavigationProviderImpl>(
      "", [this](std::string id) { return tickets->bindProject(std::move(id)); });
  std::shared_ptr<TicketNavigationAdapter> ticketNavigation =
      std::make_shared<TicketNavigationAdapter>(
          navigation,
          [](std::string id) -> std::optional<RivuProject> {
            RivuProject project;
            project.id = std::move(id);
            return project;
          },
          [](std::string, bool) -> QCoro::Task<void> { co_return; });
  std::shared_ptr<TicketBoardProviderImpl> board;
  std::shared_ptr<TicketListProviderImpl> list;
};

}  // namespace trevix::bench_board
