// The conversation scheduler's queue at 5,000 work signals: "redelivery" hands every signal of
// the ingress window to the queue again, as each change of the window does (all of them already
// queued, so each is recognised as its message's and turned away), then schedules once;
// "insertion" queues 5,000 signals of scattered acceptance times into an empty queue, and
// "insertion into a full queue" adds one signal to a queue of 5,000. Claiming is not allowed, so
// no claim is made; the figures are the queue's own.
//
// Last measured in Release, pinned to cores 2-7 of a shared machine under a load of 16 to 18
// (medians of three repetitions, wall time): redelivery 126 ms (about 25 us a signal),
// insertion of 5,000 signals 336 ms, one insertion into a full queue 185 us.

#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/support/unscripted_conversation_gateway.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/value.h"

#include <benchmark/benchmark.h>
#include <QtCore/QCoreApplication>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

constexpr int kSchedulerBenchSignals = 5000;

QCoreApplication& schedulerBenchApplication() {
  static int argc = 1;
  static char name[] = "trevix_conversation_scheduler_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Signals of 50 conversations, their acceptance times scattered over a day.
std::vector<std::string> schedulerBenchSignals(int count, int offset = 0) {
  std::vector<std::string> signals;
  signals.reserve(static_cast<std::size_t>(count));
  for (int i = offset; i < offset + count; ++i) {
    const int second = (i * 7919) % 86400;
    char time[32];
    std::snprintf(time, sizeof time, "2026-05-01T%02d:%02d:%02d.000Z", second / 3600,
                  (second / 60) % 60, second % 60);
    Value payload{{"organizationId", "org-1"},
                  {"projectId", "project-1"},
                  {"conversationId", "conversation-" + std::to_string(i % 50)},
                  {"messageId", "message-" + std::to_string(i)},
                  {"body", "Please look at item " + std::to_string(i)},
                  {"createdAtIso8601", std::string(time)},
                  {"createdAtMillis", second * 1000},
                  {"conversationGeneration", 1},
                  {"requestedProvider", "codex"}};
    signals.push_back(toJson(payload));
  }
  return signals;
}

struct SchedulerBench {
  SystemClock clock;
  DebugLog log{clock, std::make_shared<MemoryLogSink>()};
  std::shared_ptr<FoundationConversationScheduler> scheduler =
      FoundationConversationScheduler::create(
          FoundationConversationSchedulerSetup{
              .conversations = std::make_shared<test::UnscriptedProjectConversationGateway>(),
              .claimPermission = [] { return false; }},
          clock, log);
};

void BM_ConversationSignalRedelivery(benchmark::State& state) {
  schedulerBenchApplication();
  SchedulerBench bench;
  const std::vector<std::string> signals = schedulerBenchSignals(kSchedulerBenchSignals);
  for (const std::string& signal : signals) bench.scheduler->enqueueWorkSignal(signal);
  for (auto _ : state) {
    for (const std::string& signal : signals) bench.scheduler->enqueueWorkSignal(signal);
    bench.scheduler->schedule();
  }
  if (bench.scheduler->pendingWorkSignals().size() != signals.size()) {
    state.SkipWithError("the queue lost or doubled a signal");
  }
}
BENCHMARK(BM_ConversationSignalRedelivery)->Unit(benchmark::kMillisecond);

void BM_ConversationSignalInsertion(benchmark::State& state) {
  schedulerBenchApplication();
  const std::vector<std::string> signals = schedulerBenchSignals(kSchedulerBenchSignals);
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<SchedulerBench>();
    state.ResumeTiming();
    for (const std::string& signal : signals) bench->scheduler->enqueueWorkSignal(signal);
    benchmark::DoNotOptimize(bench->scheduler->pendingWorkSignals().size());
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConversationSignalInsertion)->Unit(benchmark::kMillisecond);

void BM_ConversationSignalInsertionIntoFullQueue(benchmark::State& state) {
  schedulerBenchApplication();
  SchedulerBench bench;
  for (const std::string& signal : schedulerBenchSignals(kSchedulerBenchSignals)) {
    bench.scheduler->enqueueWorkSignal(signal);
  }
  const std::vector<std::string> extra = schedulerBenchSignals(1, kSchedulerBenchSignals);
  const std::string messageId = "message-" + std::to_string(kSchedulerBenchSignals);
  for (auto _ : state) {
    bench.scheduler->enqueueWorkSignal(extra.front());
    state.PauseTiming();
    bench.scheduler->removePendingMessage(messageId);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConversationSignalInsertionIntoFullQueue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trevix
