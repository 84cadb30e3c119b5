// The ticket board's pure work on a full project: the work reconciler over 500 tickets with their
// jobs and records (on a fresh state each iteration, as after every change), and the cache's
// encode and decode of a board of six full sections.
#include "tickets/board/ticket_cache.h"
#include "tickets/board/ticket_collection_state.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace trevix;

// Measures the reconciliation of a board's work and a round trip through its cache form, on boards
// generated by one deterministic builder. Each benchmark builds its board before the timed loop
// and hands a size from the result to the benchmark library, which keeps the work from being
// optimised away.
constexpr const char* kBenchProject = "project-1";

TicketCollectionState benchBoard(int count) {
  constexpr RivuTicketStatus statuses[] = {RivuTicketStatus::planned, RivuTicketStatus::queued,
                                           RivuTicketStatus::working, RivuTicketStatus::selfReview,
                                           RivuTicketStatus::merged,  RivuTicketStatus::failed};
  std::vector<RivuTicket> tickets;
  std::vector<RivuJob> jobs;
  std::vector<RivuReviewItem> records;
  TicketBoardEntries entries;
  for (int i = 0; i < count; ++i) {
    const std::string id = "ticket-" + std::to_string(i);
    // Runs from 10 to 59, so it has two digits and the timestamps stay well formed. Ticket 50 gets
    // minute 10 again, so times repeat between tickets.
    const std::string minute = std::to_string(10 + i % 50);
    RivuTicket ticket;
    ticket.id = id;
    ticket.projectId = kBenchProject;
    ticket.number = i + 1;
    ticket.title = "Ticket " + std::to_string(i);
    ticket.status = statuses[i % 6];
    ticket.position = i;
    ticket.updatedAtIso8601 = "2026-12-16T10:" + minute + ":00.000Z";
    RivuJob job;
    job.id = "job-" + id;
    job.projectId = kBenchProject;
    job.ticketId = id;
    // Job status repeats every three tickets and ticket status every six, which mixes the pairs:
    // ticket 3 is in selfReview with a queued job, ticket 4 is merged with a working one.
    job.status = i % 3 == 0 ? RivuJobStatus::queued : RivuJobStatus::working;
    job.queuedAtIso8601 = "2026-12-16T09:" + minute + ":00.000Z";
    job.updatedAtIso8601 = "2026-12-16T11:" + minute + ":00.000Z";
    RivuReviewItem record;
    record.id = "record-" + id;
    record.ticketId = id;
    record.projectId = kBenchProject;
    record.createdAtIso8601 = "2026-12-16T12:" + minute + ":00.000Z";
    const int section = i % 6;
    // Ticket 8 gets the order "2#ticket-8". The entry copies the ticket, so it must be built
    // before the ticket is moved into its list.
    entries.emplace(id, RivuTicketBoardEntry{.ticket = ticket,
                                             .boardOrder = std::to_string(section) + "#" + id,
                                             .boardSequence = i});
    tickets.push_back(std::move(ticket));
    jobs.push_back(std::move(job));
    records.push_back(std::move(record));
  }
  return TicketCollectionState(kBenchProject, {}, std::move(tickets), std::move(jobs),
                               std::move(records), std::nullopt, std::move(entries));
}

void BM_ReconcileFiveHundredTickets(benchmark::State& state) {
  const TicketCollectionState board = benchBoard(500);
  for (auto _ : state) {
    // The copy changes nothing, and its cost is part of the measured time.
    const TicketCollectionState fresh = board.copyWith({});
    benchmark::DoNotOptimize(fresh.workReconciliation().activeJobs.size());
  }
}
BENCHMARK(BM_ReconcileFiveHundredTickets);

void BM_EncodeAndDecodeAFullBoard(benchmark::State& state) {
  // 120 tickets over six statuses make 20 of each.
  const TicketCollectionState board = benchBoard(120);
  for (auto _ : state) {
    const Value map = TicketCache::encode(board, true);
    benchmark::DoNotOptimize(TicketCache::decode(map, kBenchProject).tickets().size());
  }
}
BENCHMARK(BM_EncodeAndDecodeAFullBoard);

}  // namespace
