// The ticket board of a project of 1,000 tickets in the embedded backend, read as the board
// screen reads it: the first page of a section, and the event window read again by a new
// listener (the board re-reads it whenever it starts following a project).

#include "bench_board_project.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {
namespace {

constexpr int kTickets = 1'000;
constexpr const char* kOrganization = bench::BenchBoardProject::kOrganization;

struct Board : bench::BenchBoardProject {
  Board() : BenchBoardProject(kTickets) {}
};

void BM_FirstBoardPage(benchmark::State& state) {
  Board b;
  for (auto _ : state) {
    const RivuTicketBoardWindow window = QCoro::waitFor(b.foundation->loadTicketBoardPage(
        std::nullopt, kOrganization, b.projectId, RivuTicketBoardSection::queued));
    if (window.changes.size() != RivuSurfaceProjectionValues::kPageSize) {
      state.SkipWithError("wrong page size");
    }
  }
}
BENCHMARK(BM_FirstBoardPage)->Unit(benchmark::kMillisecond);

void BM_EventWindowReread(benchmark::State& state) {
  Board b;
  for (auto _ : state) {
    // No linger: each read opens the event source afresh.
    const RivuTicketBoardEvents events =
        QCoro::waitFor(b.foundation->observeTicketBoardEvents(kOrganization, b.projectId).first());
    if (events.events.size() != RivuSurfaceProjectionValues::kEventWindow) {
      state.SkipWithError("wrong event window");
    }
  }
}
BENCHMARK(BM_EventWindowReread)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
