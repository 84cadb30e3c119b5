/*
 * Drives the runtime with a hand-moved clock and recording callbacks, so the timing of sends is
 * exact and nothing leaves the process. Queued values reach the local callback straight away,
 * while the send callback is throttled and receives only the latest one. The fixture's vectors and
 * counters record what each callback saw, and the tests read them after advancing the clock and
 * flushing events. A completer can hold a send open, which lets the second test check how clearing
 * is ordered against it.
 */
#include "agents/runs/foundation_ticket_runtime.h"

#include "base/log.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_ticket_runtime_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FoundationTicketRuntimeTest : public test::ManualClockTest {
 protected:
  // The callbacks capture the fixture, so a runtime must not outlive it; each test keeps its
  // runtime in a local, which is gone before the fixture is destroyed.
  std::shared_ptr<FoundationTicketRuntime> makeRuntime() {
    return std::make_shared<FoundationTicketRuntime>(FoundationTicketRuntime::Setup{
        .clock = &clock,
        .log = log,
        .runId = "run-1",
        .value =
            [](std::string activity, std::optional<std::string> fragment, std::int64_t sequence) {
              RivuProjectConversationLiveTurn turn;
              turn.activity = std::move(activity);
              turn.fragment = std::move(fragment);
              turn.sequence = sequence;
              return turn;
            },
        .send = [this](RivuProjectConversationLiveTurn turn) -> QCoro::Task<void> {
          sent.push_back(turn);
          // The turn is recorded before the wait, so a held send already counts in `sent` while it
          // is still in flight.
          if (holdSends) co_await held.future();
        },
        .clear = [this]() -> QCoro::Task<void> {
          ++clears;
          // Keeps the number of sends started by the time of clearing, so a test can prove the
          // order and not just the totals.
          clearedAfterSends = sent.size();
          co_return;
        },
        .publishLocally = [this](RivuProjectConversationLiveTurn turn) { local.push_back(turn); }});
  }

  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());
  std::vector<RivuProjectConversationLiveTurn> sent;
  std::vector<RivuProjectConversationLiveTurn> local;
  int clears = 0;
  std::size_t clearedAfterSends = 0;
  bool holdSends = false;
  Completer<> held;
};

TEST_F(FoundationTicketRuntimeTest, TheBackendGetsAtMostOneValueASecondAndAlwaysTheNewest) {
  const auto runtime = makeRuntime();
  runtime->queue("working", "Reading the parser.");
  runtime->queue("checking", "Running the checks.");
  runtime->queue("publishing", "");
  advance(Duration::zero());  // the first send is due at once
  flushEvents();
  ASSERT_EQ(local.size(), 3u);  // every value at once on this Mac
  EXPECT_EQ(local[1].activity, "checking");
  EXPECT_FALSE(local[2].fragment);  // an empty fragment is absent
  // The backend gets the newest of the three, once.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].activity, "publishing");
  runtime->queue("checking", "Checks again.");
  // Stops one millisecond short of the gap: at 999 ms there is still one send, and the next step
  // to 1000 ms brings the second.
  advance(milliseconds(999));
  flushEvents();
  EXPECT_EQ(sent.size(), 1u);  // not within the second
  advance(milliseconds(1));
  flushEvents();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].activity, "checking");
  // Local values and sends share one growing sequence.
  EXPECT_GT(*sent[1].sequence, *local[3].sequence);
  EXPECT_EQ(FoundationTicketRuntime::stateOfPhase("validating"), "checking");
  EXPECT_EQ(FoundationTicketRuntime::stateOfPhase("integrating"), "publishing");
  EXPECT_EQ(FoundationTicketRuntime::stateOfMilestone("preview"), "publishing");
  EXPECT_EQ(FoundationTicketRuntime::stateOfMilestone("main-advanced"), "working");
}

TEST_F(FoundationTicketRuntimeTest, ClearingWaitsForTheSendInFlightAndHappensOnce) {
  holdSends = true;
  const auto runtime = makeRuntime();
  runtime->queue("working", "Half the notes.");
  advance(Duration::zero());
  flushEvents();
  ASSERT_EQ(sent.size(), 1u);
  runtime->queue("checking", "");  // pending behind the send in flight: dropped by the clearing
  const Future<> clearing = runtime->clear("Half the notes.");
  // A second call joins the clearing under way and gets the same future; its text is ignored, as
  // the final local fragment shows.
  EXPECT_EQ(runtime->clear("other"), clearing);
  flushEvents();
  EXPECT_EQ(clears, 0);  // the backend's slot is finished only after the send in flight
  // The clearing waits on this send, so awaiting it before completing `held` would never finish.
  held.complete();
  test::runTask([](Future<> f) -> QCoro::Task<void> { co_await f; }(clearing));
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(clearedAfterSends, 1u);
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back().activity, "completed");
  EXPECT_EQ(local.back().fragment, "Half the notes.");
  runtime->queue("working", "Again.");  // nothing after the clearing
  // Two seconds is well past the one-second gap, so a value accepted after the clearing would have
  // been sent by now.
  advance(seconds(2));
  flushEvents();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(local.back().activity, "completed");
}

}  // namespace foundation_ticket_runtime_test
}  // namespace trevix
