#pragma once

// A bound, live board of 1,000 tickets over the tests' in-memory board gateway, every section
// read to its end: the board of the ticket benchmarks. With the cache on it also leaves the
// account's stored board in the gateway, from which `CachedBoard` opens the board again.

#include "fake_ticket_board_gateway.h"
#include "shell/navigation/navigation_provider.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/presentation/ticket_list_provider_impl.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <memory>
#include <string>
#include <vector>

namespace trevix::bench_board {

constexpr int kListTickets = 1'000;

// The board's providers over the tests' in-memory gateway, the project named through the
// navigation as the shell's does (without it the board would show no project and no cards).
struct BoardWiring {
  // The actions provider of the account "bench" with its project selected.
  void bind(bool cacheEnabled) {
    tickets = TicketActionsProviderImpl::create({.accountId = "bench",
                                                 .cacheEnabled = cacheEnabled,
                                                 .gateway = gateway,
                                                 .navigation = ticketNavigation,
                                                 .clock = &clock});
    QCoro::waitFor(navigation->selectProject(board_test::kProject));
  }
  void makeBoard() {
    board = TicketBoardProviderImpl::create(
        {.tickets = tickets, .navigation = ticketNavigation, .clock = &clock, .log = nullptr});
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
};

// 400 planned, 200 queued with their jobs, 100 active, 200 completed and 100 failed tickets,
// bound and live. With `withList` a list provider of its own follows the board; the board's view
// makes its own, so a benchmark of the view leaves it out (the program has no second one).
struct ListBoard : BoardWiring {
  explicit ListBoard(bool cacheEnabled = false, bool withList = true) {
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
    bind(cacheEnabled);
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
    makeBoard();
    if (withList) list = TicketListProviderImpl::create(board);
    // The cache writes of the changes above land (the board is encoded off the loop).
    for (int turn = 0; turn < 10 || tickets->isWritingCache(); ++turn) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }
  ~ListBoard() {
    if (list) list->dispose();
    board->dispose();
    tickets->dispose();
  }

  std::shared_ptr<TicketListProviderImpl> list;
};

// The board of a project opened again from the account's stored board, as after a restart: a
// new actions provider over a gateway that holds that stored board and has not delivered a live
// snapshot yet, so what the first frame shows comes from the cache.
struct CachedBoard : BoardWiring {
  explicit CachedBoard(const ListBoard& stored) {
    gateway->cachedBoards = stored.gateway->cachedBoards;
    bind(true);
    makeBoard();
  }
  ~CachedBoard() {
    board->dispose();
    tickets->dispose();
  }
  std::size_t ticketsShown() const { return tickets->state().tickets().size(); }
};

}  // namespace trevix::bench_board
