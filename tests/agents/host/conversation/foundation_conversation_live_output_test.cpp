/*
 * Feeds runtime states into the live output under a manual clock and records what it passes to the
 * local copy and to the remote one. queueRuntime offers a value, the hooks read the flags of a
 * shared LiveTurnState, and publishLocal and writeRemote append to that same state. Time moves
 * when a test calls advance, so the 100 ms local rate, the one-second remote retry and the
 * 30-second renewal can be checked exactly.
 */
#include "agents/host/conversation/foundation_conversation_live_output.h"

#include "base/error.h"
#include "base/log.h"
#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using LiveOutput = FoundationConversationLiveOutput;

// The turn's side of the hooks, and what reached each copy.
struct LiveTurnState {
  bool handedOff = false;
  bool creatingTicket = false;
  bool steeringHeld = false;
  bool stopping = false;
  bool failWrites = false;
  std::vector<LiveOutput::LiveValue> local;
  std::vector<LiveOutput::RemoteWrite> remote;
  // Parallel to remote: entry i is the clock time at which remote[i] was accepted. A failed write
  // adds to neither.
  std::vector<Instant> remoteTimes;
};

// A free coroutine with by-value parameters, so its frame holds its own share of the state and the
// write for as long as it runs. The throw comes before the recording, so remote lists accepted
// writes alone, and the error reaches whoever awaits the task.
QCoro::Task<void> liveRemoteWrite(std::shared_ptr<LiveTurnState> state, Clock* clock,
                                  LiveOutput::RemoteWrite write) {
  if (state->failWrites) throw Error("aborted", "The lease's session is not this launch's.");
  state->remote.push_back(std::move(write));
  state->remoteTimes.push_back(clock->now());
  co_return;
}

class FoundationConversationLiveOutputTest : public test::ManualClockTest {
 protected:
  void SetUp() override {
    // The hooks read the flags at call time through the shared state, so a test can flip one
    // between two advances without rebuilding the output.
    output = LiveOutput::create(clock, log, LiveOutput::Hooks{
        .isEnded = [] { return false; },
        .isStopping = [s = state] { return s->stopping; },
        .isHandedOff = [s = state] { return s->handedOff; },
        .isCreatingTicket = [s = state] { return s->creatingTicket; },
        .isSketchToolRunning = [] { return false; },
        .steeringPublicationHeld = [s = state] { return s->steeringHeld; },
        .assistantMessages = [] { return std::vector<RivuAssistantMessage>{}; },
        .publishLocal = [s = state](const auto& value, const auto&) { s->local.push_back(value); },
        .writeRemote = [s = state, c = &clock](LiveOutput::RemoteWrite write) {
          return liveRemoteWrite(s, c, std::move(write));
        },
    });
  }
  std::vector<std::string> remoteStates() const {
    std::vector<std::string> states;
    for (const auto& write : state->remote) states.push_back(write.value.state);
    return states;
  }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, std::chrono::milliseconds(1)};
  std::shared_ptr<LiveTurnState> state = std::make_shared<LiveTurnState>();
  // Declared last and so destroyed first, ahead of the log it was created with.
  std::shared_ptr<LiveOutput> output;
};

// Twenty changes 50 ms apart span one second. Locally that makes one emission at 0 ms and ten at
// 100 to 1000 ms, 11 in all; remotely just two, at 0 s and 1 s. The twentieth change is queued at
// 950 ms, so the write at 1 s already carries all 20 letters.
TEST_F(FoundationConversationLiveOutputTest, CoalescesManyChangesWithinTheirRates) {
  const Instant start = clock.now();
  for (int i = 1; i <= 20; ++i) {
    output->queueRuntime("typing", std::string(static_cast<std::size_t>(i), 'a'));
    if (i == 1) {
      advance(0ms);
      EXPECT_EQ(state->local.size(), 1u);  // the first change goes out at once, locally
      EXPECT_EQ(state->remote.size(), 1u);  // and remotely on the next turn of the loop
    }
    advance(50ms);
  }
  // One emission at once, then one per 100 ms tick while the value changed.
  EXPECT_EQ(state->local.size(), 11u);
  advance(200ms);
  EXPECT_EQ(state->local.back().fragment, std::string(20, 'a'));
  ASSERT_EQ(state->remote.size(), 2u);
  EXPECT_EQ(state->remote[1].value.fragment, std::string(20, 'a'));
  EXPECT_EQ(state->remoteTimes[1] - start, Duration(1s));
  EXPECT_EQ(state->remote[1].sequence, state->remote[0].sequence + 1);
}

// One value queued at 0 s is written again at 30 s and 60 s, with the sequence rising to 3
// although the content is the same. The local copy is not renewed, hence its single entry after 65
// seconds.
TEST_F(FoundationConversationLiveOutputTest, RenewsAnUnchangedValueAfter30sOfSilence) {
  const Instant start = clock.now();
  output->queueRuntime("thinking", "");
  for (int second = 0; second < 65; ++second) advance(1s);
  ASSERT_EQ(state->remote.size(), 3u);
  EXPECT_EQ(state->remoteTimes[1] - start, Duration(30s));
  EXPECT_EQ(state->remoteTimes[2] - start, Duration(60s));
  EXPECT_EQ(state->remote[2].sequence, 3);
  EXPECT_EQ(state->local.size(), 1u);
}

TEST_F(FoundationConversationLiveOutputTest, CutsFragmentsToTheirTailAndMapsActivities) {
  // 20,000 characters go in and the last 16,000 come out, so the 4,000 leading h's are cut and the
  // newest text survives.
  output->queueRuntime("typing", std::string(4'000, 'h') + std::string(16'000, 't'));
  advance(0ms);
  EXPECT_EQ(state->local.back().fragment, std::string(16'000, 't'));

  state->creatingTicket = true;
  advance(1s);
  output->queueRuntime("typing", "saving");
  advance(1s);
  EXPECT_EQ(state->local.back().state, "creatingTicket");
  EXPECT_EQ(state->remote.back().value.state, "creatingTicket");

  state->creatingTicket = false;
  // After the hand-off a typing value no longer goes out, so the last local state stays
  // creatingTicket. The final completed state still passes, to both copies.
  state->handedOff = true;
  output->queueRuntime("typing", "after hand-off");
  advance(2s);
  EXPECT_EQ(state->local.back().state, "creatingTicket");
  output->queueRuntime("completed", "done");
  advance(2s);
  EXPECT_EQ(state->local.back().state, "completed");
  EXPECT_EQ(remoteStates().back(), "completed");
}

TEST_F(FoundationConversationLiveOutputTest, PublishesNothingWhileSteeringHoldsPublication) {
  state->steeringHeld = true;
  output->queueRuntime("typing", "held");
  advance(5s);
  EXPECT_TRUE(state->local.empty());
  EXPECT_TRUE(state->remote.empty());
  state->steeringHeld = false;
  // The value queued during the hold is superseded: after the release a single entry appears, with
  // the new text.
  output->queueRuntime("typing", "released");
  advance(0ms);
  ASSERT_EQ(state->local.size(), 1u);
  EXPECT_EQ(state->local[0].fragment, "released");
  ASSERT_EQ(state->remote.size(), 1u);
}

TEST_F(FoundationConversationLiveOutputTest, RetriesAFailedRemoteWriteEverySecond) {
  state->failWrites = true;
  output->queueRuntime("typing", "x");
  advance(0ms);
  advance(3s);
  ASSERT_FALSE(sink->lines().empty());
  EXPECT_NE(sink->lines().back().find("Trevix Rivu live conversation publication failed: "),
            std::string::npos);
  // Nothing is queued again here; the pending value itself is retried and arrives within the next
  // second.
  state->failWrites = false;
  advance(1s);
  ASSERT_EQ(state->remote.size(), 1u);
  EXPECT_EQ(state->remote[0].value.fragment, "x");
  // Disposal ends publication, so a value queued afterwards leaves the remote count at 1.
  output->dispose();
  output->queueRuntime("typing", "after the end");
  advance(5s);
  EXPECT_EQ(state->remote.size(), 1u);
}

}  // namespace
}  // namespace trevix
