// Decoding and encoding of the two most frequent records. Each iteration handles 10,000 maps;
// "per_record" is the time per map.
#include "base/value.h"
#include "models/rivu_run.h"
#include "models/rivu_ticket.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Used both to build the inputs and to work out "per_record", so the two cannot drift apart.
// Passing a list of another length to decode() or encode() would make that figure wrong.
constexpr int kRecords = 10000;

// Parses the same JSON for each record and then sets the fields that differ. For i = 0 these are
// id "ticket-0", number 1 and position 0: numbers count from one, positions from zero. The shared
// part includes a null, an empty string and a nested image list, so decoding handles more than
// plain fields.
std::vector<trevix::Value> ticketMaps() {
  std::vector<trevix::Value> maps;
  maps.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    trevix::Value map = trevix::parseJson(R"({"projectId":"project-1","epicId":"",
      "title":"Fix the login flow","description":"Users cannot sign in after the update.",
      "status":"queued","priority":2,"subjectiveDecisionCount":0,"needsPreview":true,
      "createdAtIso8601":"2026-01-01T09:00:00.000Z","updatedAtIso8601":"2026-01-01T10:00:00.000Z",
      "workerModel":"gpt-terra","workerReasoningEffort":"extra high","managerModel":null,
      "agentBackend":"codex","mergePolicy":"auto",
      "requestImages":[{"id":"img","url":"https://files/img","name":"a.png",
        "mimeType":"image/png","kind":"image","width":640,"height":480}],
      "requestExcerpt":"  Please fix the login  "})");
    map["id"] = "ticket-" + std::to_string(i);
    map["number"] = i + 1;
    map["position"] = i;
    maps.push_back(std::move(map));
  }
  return maps;
}

// Only the id differs between runs. The checkpoint holds a nested handoff, so each record costs
// several levels of decoding and not just a flat list of fields.
std::vector<trevix::Value> runMaps() {
  std::vector<trevix::Value> maps;
  maps.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    trevix::Value map = trevix::parseJson(R"({"organizationId":"org-1","projectId":"project-1",
      "ticketId":"ticket-1","phase":"working","attempt":1,"priority":"high",
      "requestedByAccountId":"account-1","requiredHostCapabilities":["flutter"],
      "executingHostId":"host-1","agentBackend":"claude","workTier":"normal",
      "leaseHostId":"host-1","leaseFence":7,"leaseExpiresAtIso8601":"2026-01-01T10:05:00.000Z",
      "lastHeartbeatAtIso8601":"2026-01-01T10:00:00.000Z",
      "checkpoints":[{"id":"cp-1","sequence":1,"branch":"trevix/t1","commitSha":"abc",
        "message":"Checkpoint","paths":["lib/main.dart"],"createdAtIso8601":"2026-01-01T09:30:00Z",
        "handoff":{"summary":"Did it","nextAction":"Validate","agentBackend":"claude",
          "createdAtIso8601":"2026-01-01T09:30:00Z"}}],
      "createdAtIso8601":"2026-01-01T09:00:00.000Z","updatedAtIso8601":"2026-01-01T10:00:00.000Z",
      "claimedAtIso8601":"2026-01-01T09:01:00.000Z","activeAtIso8601":"2026-01-01T09:02:00.000Z",
      "mergePolicy":"review"})");
    map["id"] = "run-" + std::to_string(i);
    maps.push_back(std::move(map));
  }
  return maps;
}

// The maps are taken by reference and only read, so every iteration decodes the same input.
// DoNotOptimize keeps the compiler from removing a result that nobody uses. Each record is a
// temporary, so its destruction is part of the measured time.
template <typename Record>
void decode(benchmark::State& state, const std::vector<trevix::Value>& maps) {
  for (auto _ : state) {
    for (const trevix::Value& map : maps) benchmark::DoNotOptimize(Record::fromMap(map));
  }
  // The rate flag scales the count by the iterations and divides by the elapsed time, and the
  // invert flag turns records per second into seconds per record. An iteration of 20 ms would give
  // 10,000 / 0.02 s = 500,000 per second, shown as 2 microseconds.
  state.counters["per_record"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename Record>
void encode(benchmark::State& state, const std::vector<trevix::Value>& maps) {
  // Records are decoded before the loop starts, so fromMap() is not counted and the loop measures
  // toMap() with the release of its result.
  std::vector<Record> records;
  records.reserve(maps.size());
  for (const trevix::Value& map : maps) records.push_back(Record::fromMap(map));
  for (auto _ : state) {
    for (const Record& record : records) benchmark::DoNotOptimize(record.toMap());
  }
  state.counters["per_record"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The argument is evaluated before decode() is entered, so building the maps lies outside the
// timed loop. It is repeated whenever the library calls this function again with another iteration
// count.
void BM_DecodeTickets(benchmark::State& state) {
  decode<trevix::RivuTicket>(state, ticketMaps());
}
void BM_EncodeTickets(benchmark::State& state) {
  encode<trevix::RivuTicket>(state, ticketMaps());
}
void BM_DecodeRuns(benchmark::State& state) {
  decode<trevix::RivuRun>(state, runMaps());
}
void BM_EncodeRuns(benchmark::State& state) {
  encode<trevix::RivuRun>(state, runMaps());
}

// The unit applies to the time of a whole iteration of 10,000 records. The "per_record" counter is
// scaled separately.
BENCHMARK(BM_DecodeTickets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTickets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRuns)->Unit(benchmark::kMillisecond);

}  // namespace
