// The Codex client's two hot paths: JSON-RPC notifications per second through the stdio
// transport (the scripted stand-in floods one request's worth of notifications before its
// answer), and the conversation stream folding one 200,000-character message that arrives as
// 20,000 deltas (and, to show it stays linear, twice that). A timed program, not a test: it
// asserts nothing beyond each run having finished.

#include "bench_support.h"

#include "agents/runtimes/agent_conversation_stream.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trevix {
namespace {

using Seconds = std::chrono::duration<double>;

// Takes a copy, so the caller's order is kept, and needs at least one value. Three values give
// index 1 and five give index 2, the true middle; an even count gives the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Keeps the event loop running, since the client's input arrives through it, and sleeps between
// events. It also serves Future<void>, because a void function may return a void expression.
template <typename T>
T wait(Future<T> future) {
  while (!future.isDone()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return future.result();
}

void notificationsPerSecond(const std::string& standIn, int count) {
  const bench::TemporaryRoot temporary("agents");
  const std::filesystem::path& folder = temporary.path();
  const Value delta{
      {"method", "item/agentMessage/delta"},
      {"params", {{"threadId", "th"}, {"turnId", "t"}, {"itemId", "m"}, {"delta", "0123456789"}}}};
  // The answer to model/list comes after the repeated notifications, so the time from request to
  // answer spans the whole flood.
  const Value scenario{
      {"appServer",
       {{"rules",
         {{{"method", "initialize"}, {"actions", {{{"result", Value::object()}}}}},
          {{"method", "model/list"},
           {"actions", {{{"repeat", count}, {"send", delta}}, {{"result", Value::object()}}}}}}}}}};
  std::ofstream(folder / "scenario.json") << toJson(scenario);

  SystemClock clock;
  PsProcessTable table(clock);
  RivuParentWatchedProcess processes(clock, table);
  CodexAppServerClientSettings settings;
  settings.clock = &clock;
  settings.processes = &processes;
  settings.executable = standIn;
  settings.remoteServerUrl = "";
  ProcessEnvironment environment = currentProcessEnvironment();
  environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = (folder / "scenario.json").string();
  settings.environment = environment;
  auto client = CodexAppServerClient::create(std::move(settings));
  std::size_t seen = 0;
  auto subscription = client->events().listen([&seen](const AgentEvent&) { ++seen; });
  wait(toFuture(client->initialize()));

  std::vector<double> rates;
  for (int round = 0; round < 3; ++round) {
    // Reset each round, as the one subscription goes on counting through all three and would
    // otherwise reach 200,000 in the second.
    seen = 0;
    const auto start = std::chrono::steady_clock::now();
    wait(toFuture(client->listModels()));
    const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
    if (seen != static_cast<std::size_t>(count)) std::printf("  (saw %zu events)\n", seen);
    // The rate is worked out from the number asked for, not the number seen, hence the line
    // printed when they differ. 100,000 in half a second gives 200,000 per second.
    rates.push_back(count / elapsed);
  }
  wait(toFuture(client->dispose()));
  std::printf("stdio transport: %d notifications, median %.0f notifications/s\n", count,
              median(rates));
}

void streamFolding(int deltas, int deltaLength) {
  const std::string piece(static_cast<std::size_t>(deltaLength), 'x');
  // One event is built up front and reused, so the loop times the folding and not the making of
  // JSON. Its item id never changes, so the deltas build up a single message.
  const AgentEvent event{"item/agentMessage/delta",
                         Value{{"threadId", "th"}, {"itemId", "m"}, {"delta", piece}}};
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    // A new stream each round, or the text of earlier rounds would still be in the message.
    AgentConversationStream stream("th");
    const auto start = std::chrono::steady_clock::now();
    const AgentStreamMessage* message = nullptr;
    // Only the last pointer is kept. It is read below while the stream is still in scope.
    for (int i = 0; i < deltas; ++i) message = stream.accept(event);
    times.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
    // Checked after the time is taken. 20,000 deltas of 10 characters must give 200,000; the
    // product is formed in size_t to match size().
    if (!message || message->text.size() != static_cast<std::size_t>(deltas) * piece.size()) {
      std::printf("  (unexpected message length)\n");
    }
  }
  std::printf("conversation stream: %d characters in %d deltas, median %.2f ms\n",
              deltas * deltaLength, deltas, median(times) * 1000);
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(argc, argv, "trevix_agents_bench", {},
                                                    [](auto) {
                                                      trevix::notificationsPerSecond(
                                                          TREVIX_CODEX_STAND_IN, 100'000);
                                                      trevix::streamFolding(20'000, 10);
                                                      // Twice the deltas at the same length. Linear
                                                      // folding takes about twice as long as the run
                                                      // above, whereas copying the whole text for each
                                                      // delta would tend towards four times.
                                                      trevix::streamFolding(40'000, 10);
                                                      return 0;
                                                    });
}
