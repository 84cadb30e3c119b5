// The chat provider sending over the embedded backend through the real workspace gateway: from
// the call to the optimistic row, and on to the durable message back on the live feed with its
// sequence; and one conversation outbox write of a row holding a 10 MB image, over the user's
// preferences in SQLite.
//
// Last measured in Release on a shared machine (load average 14 to 18): the optimistic row
// 0.16 ms after the call, the message back on the feed with its sequence 19.7 ms after it, and
// the outbox write of the 10 MB image 673 ms (its data URL is written whole, as JSON).

#include "bench_chat_workspace.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/log.h"
#include "chat/conversation/conversation_outbox.h"
#include "gateway/workspace/rivu_client_cache.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace {

using namespace bench;
namespace fs = std::filesystem;

void BM_SendToOptimisticRowAndDurableFeed(benchmark::State& state) {
  SendBenchWorkspace bench;
  double optimistic = 0;
  double durable = 0;
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto start = SendBenchClock::now();
    Future<RivuMessageDeliveryState> sending =
        toFuture(bench.chat->sendMessage("Message " + std::to_string(sent++)));
    const auto shown = SendBenchClock::now();
    sendBenchSpin([&] { return sendBenchDurable(*bench.chat, sent); });
    const auto back = SendBenchClock::now();
    sendBenchSpin([&] { return sending.isDone(); });
    optimistic += std::chrono::duration<double, std::micro>(shown - start).count();
    durable += std::chrono::duration<double, std::micro>(back - start).count();
  }
  state.counters["optimistic_us"] = optimistic / static_cast<double>(sent);
  state.counters["durable_us"] = durable / static_cast<double>(sent);
}
BENCHMARK(BM_SendToOptimisticRowAndDurableFeed)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_OutboxWriteOfATenMegabyteImage(benchmark::State& state) {
  ManualClock clock;
  DebugLog log{clock, std::make_shared<MemoryLogSink>()};
  const fs::path file = fs::temp_directory_path() / "trevix-chat-outbox-bench.db";
  fs::remove(file);
  ConversationOutbox outbox(
      RivuClientCache::create(EmbeddedPreferencesStore::create(file.string())), log);
  const PendingAttachment image{.name = "large.png",
                                .mimeType = "image/png",
                                .bytes = std::make_shared<const std::string>(10 << 20, 'x'),
                                .id = "attachment-large"};
  RivuMessage row{.id = "client-message-large",
                  .conversationId = "project-p1",
                  .author = RivuMessageAuthor::user,
                  .body = "A large picture",
                  .createdAtIso8601 = "2026-01-01T10:00:00Z",
                  .attachments = {image.optimisticAttachment()}};
  row.deliveryState = RivuMessageDeliveryState::sending;
  for (auto _ : state) {
    const bool saved = sendBenchRun(outbox.persistOutgoingRow({.accountId = "bench-account",
                                                               .projectId = "p1",
                                                               .conversationId = "project-p1",
                                                               .row = row}));
    if (!saved) state.SkipWithError("the outbox write failed");
  }
  fs::remove(file);
}
BENCHMARK(BM_OutboxWriteOfATenMegabyteImage)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
