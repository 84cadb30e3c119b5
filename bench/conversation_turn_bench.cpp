// The host's side of a conversation turn: building the prompt of a turn with 1,000 earlier
// messages and 500 ticket references; the live output of a turn fed 1,000 deltas a second (how
// many local and remote writes that makes, and the cost per delta); and preparing a 50 MiB
// attachment, then reusing it from the cache. A timed program, not a test: it asserts nothing
// beyond each run having finished.

#include "bench_support.h"

#include "agents/host/conversation/foundation_conversation_live_output.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/log.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace {

using Seconds = std::chrono::duration<double>;
using BenchClock = std::chrono::steady_clock;

// Takes a copy because it sorts, and needs at least one value. With an odd count the result is a
// real run: index 7 of 15, or index 2 of 5.
double turnBenchMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the event loop until the task is finished, with no time limit.
template <typename T>
T turnBenchWait(QCoro::Task<T> task) {
  const Future<T> future = toFuture(std::move(task));
  while (!future.isDone()) {
    // Without a time limit WaitForMoreEvents does take effect: the thread sleeps until an event
    // arrives instead of polling.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return future.result();
}

void promptOfALongConversation() {
  RivuProjectConversationTurnLease lease;
  lease.projectId = "proj";
  lease.repositoryId = "repo";
  lease.pathInRepository = ".";
  lease.conversationId = "conv";
  lease.messageId = "newest";
  lease.messageBody = "Add a footer.";
  // Even messages come from the user and odd ones from the agent, each answering the message
  // before it: m100001 replies to m100000.
  for (int i = 0; i < 1'000; ++i) {
    RivuProjectConversationMessage message;
    // Counting from 100,000 gives all ids six digits, so sorting them as text gives the same order
    // as sorting by number; the timestamps below do the same with their fractions.
    message.id = "m" + std::to_string(100'000 + i);
    message.author = i % 2 == 0 ? "user" : "agent";
    // Lengths vary between 200 and 4,199 characters but are the same in every run: message 1 has
    // 237, message 108 has 4,196, and message 109 wraps round to 233.
    message.body = std::string(static_cast<std::size_t>(200 + (i * 37) % 4'000), 'w');
    message.conversationSequence = i;
    message.createdAtIso8601 = "2026-01-01T00:00:00." + std::to_string(100'000 + i) + "Z";
    if (i % 2 == 1) message.inReplyToMessageId = "m" + std::to_string(100'000 + i - 1);
    lease.history.push_back(std::move(message));
  }
  for (int i = 0; i < 500; ++i) {
    RivuProjectConversationTicketContext context;
    context.ticketId = "t" + std::to_string(i);
    context.code = "SHOP-" + std::to_string(i);
    context.title = "Ticket " + std::to_string(i);
    context.description = std::string(900, 'd');
    lease.ticketContexts.push_back(std::move(context));
  }
  std::vector<double> runs;
  std::size_t length = 0;
  // The first run is included; the median keeps a slow start from deciding the figure.
  for (int run = 0; run < 15; ++run) {
    const auto start = BenchClock::now();
    length = FoundationConversationPrompt::mergedTurn(lease, true, "storage.example").size();
    runs.push_back(Seconds(BenchClock::now() - start).count());
  }
  std::printf("prompt, 1,000 messages and 500 tickets: %.2f ms (median of 15), %zu bytes\n",
              turnBenchMedian(runs) * 1e3, length);
}

// Stands in for the network: it counts the write and ends at once. QCoro starts a task's body when
// it is called, so the count rises even before anything awaits the task.
QCoro::Task<void> turnBenchRemoteWrite(int* writes) {
  ++*writes;
  co_return;
}

// The rate is simulated. The manual clock moves on by 1 ms after each delta, so 10,000 deltas make
// ten seconds for the live output, while the steady clock measures only the time the work really
// takes.
void liveOutputAtAThousandDeltasASecond() {
  ManualClock clock;
  DebugLog log(clock, std::make_shared<MemoryLogSink>());
  int local = 0;
  int remote = 0;
  const auto output = FoundationConversationLiveOutput::create(
      clock, log,
      FoundationConversationLiveOutput::Hooks{
          .publishLocal = [&local](const auto&, const auto&) { ++local; },
          .writeRemote =
              [&remote](FoundationConversationLiveOutput::RemoteWrite) {
                return turnBenchRemoteWrite(&remote);
              },
      });
  constexpr int kSeconds = 10;
  std::string text;
  const auto start = BenchClock::now();
  for (int delta = 0; delta < kSeconds * 1'000; ++delta) {
    text += "token " + std::to_string(delta) + " ";
    // Hands over the whole text so far, not just the new piece, so the text passed grows with each
    // delta.
    output->queueRuntime("typing", text);
    clock.advance(std::chrono::milliseconds(1));
  }
  // Read before dispose, so closing the output is not part of the cost per delta.
  const double elapsed = Seconds(BenchClock::now() - start).count();
  output->dispose();
  // The writes are divided by simulated seconds and the cost by the number of deltas: half a
  // second of real time would print as 50 us per delta.
  std::printf("live output, 1,000 deltas/s for %d s: %.1f local and %.1f remote writes/s, "
              "%.2f us per delta\n",
              kSeconds, local / double(kSeconds), remote / double(kSeconds),
              elapsed * 1e6 / (kSeconds * 1'000));
}

void attachmentOf50MiB() {
  const bench::TemporaryRoot temporary("turn");
  const std::filesystem::path& root = temporary.path();
  SystemClock clock;
  FoundationConversationAttachmentStoreImpl store(clock, {.cacheRoot = root, .downloadOrigin = {}});
  // Filled up to the store's own limit, so it follows that constant; the "50 MiB" in the printed
  // line is fixed text and has to be changed with it.
  const std::string bytes(static_cast<std::size_t>(
                              FoundationConversationAttachmentStoreImpl::kMaximumAttachmentBytes),
                          'b');
  // The content travels inside the locator as a data URL, so no download is timed, and the
  // checksum is computed from the same bytes.
  const RivuAttachment attachment{.id = "a1",
                                  .name = "big.bin",
                                  .byteCount = static_cast<std::int64_t>(bytes.size()),
                                  .checksumSha256 = sha256Hex(bytes),
                                  .transferLocator = "data:;base64," + base64Encode(bytes)};
  // Each call passes the same attachment, message and project to the same store. Building the list
  // copies the attachment with its base64 text, a third longer than the bytes, inside the timed
  // span.
  const auto timed = [&] {
    const auto start = BenchClock::now();
    turnBenchWait(store.prepare({attachment}, "msg-1", "org-1", "proj-1"));
    return Seconds(BenchClock::now() - start).count();
  };
  // Has to run before the reuses, while the temporary cache root is still empty.
  const double first = timed();
  std::vector<double> reuses;
  for (int run = 0; run < 5; ++run) reuses.push_back(timed());
  std::printf("attachment of 50 MiB: prepared in %.0f ms, reused from the cache in %.0f ms "
              "(median of 5)\n",
              first * 1e3, turnBenchMedian(reuses) * 1e3);
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // The parsed arguments are ignored, since each case has a fixed number of runs.
  return trevix::bench::benchMain<QCoreApplication>(argc, argv, "trevix_conversation_turn_bench",
                                                    {}, [](auto) {
                                                      trevix::promptOfALongConversation();
                                                      trevix::liveOutputAtAThousandDeltasASecond();
                                                      trevix::attachmentOf50MiB();
                                                      return 0;
                                                    });
}
