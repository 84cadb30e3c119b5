/*
 * Checks a stream that puts many listeners on one source, replays the last value to late ones and
 * keeps an unheard source open for a linger. ScriptedSources hands out the source factory and
 * records each opening, so the count of openings tells reuse from a fresh start. Seen turns what a
 * listener gets into strings in order of arrival, so values, errors and completion compare as one
 * list. Lingers pass by advancing the manual clock, not by waiting.
 */
#include "gateway/core/rivu_shared_replay_stream.h"

#include "base/error.h"
#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Sources the test drives by hand: every open is recorded with its controller.
class ScriptedSources {
 public:
  RivuSharedReplayStream<int>::SourceFactory factory() {
    // The factory captures this, so the ScriptedSources must outlive the shared streams that may
    // still call it.
    return [this] {
      auto& controller =
          opened.emplace_back(std::make_unique<StreamController<int>>(StreamKind::Broadcast));
      return controller->stream();
    };
  }
  // Needs at least one opened source, since back() on an empty vector is undefined.
  StreamController<int>& latest() { return *opened.back(); }
  std::size_t count() const { return opened.size(); }

  // Held by pointer so that a growing vector moves the pointers and not the controllers. A
  // reference taken from latest() therefore stays good after further openings.
  std::vector<std::unique_ptr<StreamController<int>>> opened;
};

// What one listener saw.
struct Seen {
  std::vector<std::string> events;
  StreamSubscription subscription;

  void listen(const Stream<int>& stream) {
    // The callbacks capture this, so a Seen must stay where it is once it listens.
    subscription = stream.listen([this](int value) { events.push_back(std::to_string(value)); },
                                 [this](std::exception_ptr error) {
                                   // Rethrowing is how the type behind an exception_ptr is
                                   // reached. Only Error becomes an event; another type would
                                   // leave the callback.
                                   try {
                                     std::rethrow_exception(error);
                                   } catch (const Error& e) {
                                     events.push_back("error " + e.code());
                                   }
                                 },
                                 [this] { events.push_back("done"); });
  }
};

class RivuSharedReplayStreamTest : public test::ManualClockTest {
 protected:
  std::shared_ptr<RivuSharedReplayStream<int>> makeShared(Duration linger = 30s) {
    return std::make_shared<RivuSharedReplayStream<int>>(clock, sources.factory(), linger);
  }

  ScriptedSources sources;
};

TEST_F(RivuSharedReplayStreamTest, ListenersShareOneSourceAndLateOnesGetTheLastValueAtOnce) {
  auto shared = makeShared();
  // Building the shared stream opens nothing; the first listener does.
  EXPECT_EQ(sources.count(), 0u);
  Seen first, second, third;
  first.listen(shared->create());
  second.listen(shared->create());
  EXPECT_EQ(sources.count(), 1u);

  sources.latest().add(1);
  third.listen(shared->create());
  // The third listener joined after 1 was added and has it as soon as listen returns, with no
  // further event from the source.
  EXPECT_EQ(third.events, std::vector<std::string>{"1"});

  sources.latest().add(2);
  EXPECT_EQ(first.events, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(second.events, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(third.events, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(sources.count(), 1u);
}

TEST_F(RivuSharedReplayStreamTest, AListenerWithinTheLingerTakesTheOpenSourceOver) {
  // The pauses lie on both sides of the linger: 10 s and 29 s find the source still open, 31 s
  // finds it released.
  const struct {
    Duration pause;
    bool reused;
  } cases[] = {{10s, true}, {29s, true}, {31s, false}};
  for (const auto& c : cases) {
    ScriptedSources local;
    // No linger is passed here, so the cases also pin the class's own default between 29 s and 31
    // s.
    auto shared = std::make_shared<RivuSharedReplayStream<int>>(clock, local.factory());
    Seen leaving;
    leaving.listen(shared->create());
    local.latest().add(7);
    leaving.subscription.cancel();
    EXPECT_TRUE(shared->hasSource());

    advance(c.pause);
    Seen joining;
    joining.listen(shared->create());
    if (c.reused) {
      EXPECT_EQ(local.count(), 1u);
      EXPECT_EQ(joining.events, std::vector<std::string>{"7"});
    } else {
      EXPECT_EQ(local.count(), 2u);
      // The 7 went away with the first source, so the new listener hears nothing until the second
      // source delivers 8.
      EXPECT_TRUE(joining.events.empty());
      local.latest().add(8);
      EXPECT_EQ(joining.events, std::vector<std::string>{"8"});
    }
    // The released source no longer reaches anyone.
    if (!c.reused) local.opened.front()->add(99);
    EXPECT_EQ(std::count(joining.events.begin(), joining.events.end(), "99"), 0);
  }
}

TEST_F(RivuSharedReplayStreamTest, AZeroLingerReleasesAtOnce) {
  auto shared = makeShared(Duration::zero());
  Seen only;
  only.listen(shared->create());
  sources.latest().add(1);
  // With a zero linger the cancel itself releases the source: the clock is not advanced and no
  // timer is left pending.
  only.subscription.cancel();
  EXPECT_FALSE(shared->hasSource());
  EXPECT_TRUE(shared->isIdle());
  EXPECT_FALSE(sources.opened.front()->hasListener());
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(RivuSharedReplayStreamTest, AnErrorReachesListenersAndForgetsTheValue) {
  auto shared = makeShared();
  Seen listening;
  listening.listen(shared->create());
  sources.latest().add(1);
  sources.latest().addError(std::make_exception_ptr(Error("permission-denied", "No.")));
  EXPECT_EQ(listening.events, (std::vector<std::string>{"1", "error permission-denied"}));

  Seen late;
  late.listen(shared->create());
  // Neither the 1 nor the error is replayed to a listener that joins after the error.
  EXPECT_TRUE(late.events.empty());
  // The source stays open after an error.
  sources.latest().add(2);
  EXPECT_EQ(late.events, std::vector<std::string>{"2"});
  EXPECT_EQ(sources.count(), 1u);
}

TEST_F(RivuSharedReplayStreamTest, AnErrorWhileLingeringReleasesTheSource) {
  auto shared = makeShared();
  Seen leaving;
  leaving.listen(shared->create());
  sources.latest().add(1);
  leaving.subscription.cancel();
  // Nobody listens any more, so the error ends the linger early; the stream is idle without the
  // clock moving.
  sources.latest().addError(std::make_exception_ptr(Error("unavailable", "Offline.")));
  EXPECT_TRUE(shared->isIdle());

  Seen joining;
  joining.listen(shared->create());
  EXPECT_EQ(sources.count(), 2u);
  EXPECT_TRUE(joining.events.empty());
}

TEST_F(RivuSharedReplayStreamTest, CompletionClosesListenersAndTheNextOneOpensANewSource) {
  auto shared = makeShared();
  Seen first, second;
  first.listen(shared->create());
  second.listen(shared->create());
  sources.latest().add(1);
  sources.latest().close();
  EXPECT_EQ(first.events, (std::vector<std::string>{"1", "done"}));
  EXPECT_EQ(second.events, (std::vector<std::string>{"1", "done"}));
  EXPECT_TRUE(shared->isIdle());
  // Listeners that end by completion start no linger, so no timer remains.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);

  Seen next;
  next.listen(shared->create());
  EXPECT_EQ(sources.count(), 2u);
  EXPECT_TRUE(next.events.empty());
}

TEST_F(RivuSharedReplayStreamTest, ARestartDropsWhatTheOldSourceStillDelivers) {
  auto shared = makeShared();
  Seen listening;
  listening.listen(shared->create());
  sources.latest().add(1);
  // Taken before the restart, because latest() names the second controller afterwards.
  StreamController<int>& old = sources.latest();

  // A release drops the source and its value but keeps the listener, which startSource then serves
  // from a new source without listening again.
  shared->release();
  EXPECT_FALSE(shared->hasValue());
  EXPECT_EQ(shared->listenerCount(), 1u);
  shared->startSource();
  EXPECT_EQ(sources.count(), 2u);

  // A broadcast source that was cancelled drops what is added; a released one is not listened.
  old.add(50);
  sources.latest().add(2);
  EXPECT_EQ(listening.events, (std::vector<std::string>{"1", "2"}));
}

TEST_F(RivuSharedReplayStreamTest, DestroyingTheSharedStreamClosesItsListeners) {
  auto shared = makeShared();
  Seen listening;
  listening.listen(shared->create());
  sources.latest().add(1);
  // The listener gets its "done" during the reset, before queued events are flushed.
  shared.reset();
  EXPECT_EQ(listening.events, (std::vector<std::string>{"1", "done"}));
  EXPECT_FALSE(sources.latest().hasListener());
  // Runs what is still queued while the shared stream is already gone, so nothing left there may
  // depend on it.
  flushEvents();
}

TEST_F(RivuSharedReplayStreamTest, OwnersKeepOneStreamPerKeyAndPruneIdleOnes) {
  RivuSharedReplayStreams<int> streams(clock);
  Seen a, b;
  a.listen(streams.observe("acct/org", sources.factory()));
  b.listen(streams.observe("acct/org", sources.factory()));
  EXPECT_EQ(sources.count(), 1u);
  // A zero linger makes this stream idle as soon as it is cancelled, yet its entry stays until an
  // observe call asks for pruning.
  StreamSubscription idle = streams.observe("acct/other", sources.factory(), 0s).listen({});
  idle.cancel();
  EXPECT_EQ(streams.size(), 2u);

  Seen c;
  c.listen(streams.observe("acct/org", sources.factory(), 30s, /*pruneIdle=*/true));
  EXPECT_EQ(streams.size(), 1u);
  // One opening for each of the two keys: pruning removed only the idle entry, and c joined the
  // open source of "acct/org".
  EXPECT_EQ(sources.count(), 2u);
}

}  // namespace
}  // namespace trevix
