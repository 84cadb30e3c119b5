// The board screen's presentation record on a project of 1,000 tickets: rebuilt after one card
// changes (the event, the card's read, the collection state, the snapshot and the record), and
// the record alone on an unchanged board.

#include "ticket_bench_board.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>

#include <memory>
#include <string>

namespace trevix {
namespace {

using bench_board::ListBoard;

void BM_RecordRebuiltAfterOneCardChanges(benchmark::State& state) {
  ListBoard b;
  int position = 0;
  int notifications = 0;
  b.list->addListener([&notifications] { ++notifications; });
  int boardNotes = 0;
  b.tickets->addListener([&boardNotes] { ++boardNotes; });
  for (auto _ : state) {
    const std::shared_ptr<const TicketListView> before = b.list->view();
    // One planned card moves within its section: a new event and a new sequence.
    b.gateway->board->put("ticket-7", RivuTicketBoardSection::planned, 2'000 + position++);
    b.gateway->board->publish();
    while (b.list->view() == before) QCoreApplication::processEvents();
    benchmark::DoNotOptimize(b.list->view()->plannedTicketsRevision);
  }
  state.counters["tickets"] = static_cast<double>(b.list->view()->snapshot->tickets.size());
  state.counters["listChanges"] =
      benchmark::Counter(notifications, benchmark::Counter::kAvgIterations);
  state.counters["boardChanges"] =
      benchmark::Counter(boardNotes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordRebuiltAfterOneCardChanges)->Unit(benchmark::kMillisecond);

void BM_RecordAloneOfAThousandTickets(benchmark::State& state) {
  ListBoard b;
  for (auto _ : state) {
    const TicketListView view = TicketListPresentation::fromProvider(*b.list);
    benchmark::DoNotOptimize(view.queuedJobsRevision);
  }
}
BENCHMARK(BM_RecordAloneOfAThousandTickets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
