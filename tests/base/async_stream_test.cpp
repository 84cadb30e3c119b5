/*
 * Checks the delivery rules of single-listener, broadcast and replaying streams: what is buffered,
 * dropped or replayed, how errors and the end arrive, and what happens when listeners come and go
 * during delivery. Events reach listeners inside the controller's add(), addError() and close()
 * calls, so most tests compare a recorded list right after them. The later tests turn a stream
 * into a single awaited value, with a time limit or a cancellation token that can end the wait.
 */
#include "base/async/stream.h"

#include "base/async/cancellation.h"
#include "base/async/timeout.h"
#include "base/error.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Error is caught first so that it is reported by its code. Other exceptions are reported by their
// message.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.code();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Records every event of one listener as text.
struct Recorder {
  std::vector<std::string> events;
  // Declared after `events`, so it is destroyed first and no callback can reach a list that is
  // already gone.
  StreamSubscription subscription;

  // Values are recorded as numbers, errors with a leading "!" and the end as "done", each after
  // the name: "a1", "e!x", "bdone". The callbacks capture `this`, so a Recorder must stay where it
  // is while it listens.
  void listen(const Stream<int>& stream, const std::string& name = "") {
    subscription = stream.listen(
        [this, name](const int& v) { events.push_back(name + std::to_string(v)); },
        [this, name](std::exception_ptr e) { events.push_back(name + "!" + describe(e)); },
        [this, name] { events.push_back(name + "done"); });
  }
};

using Events = std::vector<std::string>;

TEST(StreamTest, ErrorsDoNotEndAStream) {
  for (const auto kind : {StreamKind::SingleListener, StreamKind::Broadcast}) {
    StreamController<int> controller(kind);
    Recorder recorder;
    recorder.listen(controller.stream());
    controller.add(1);
    controller.addError(std::make_exception_ptr(std::runtime_error("glitch")));
    controller.add(2);
    EXPECT_TRUE(recorder.subscription.isActive());
    controller.close();
    EXPECT_EQ(recorder.events, (Events{"1", "!glitch", "2", "done"}));
    EXPECT_FALSE(recorder.subscription.isActive());
    // Adding after close() is an error, unlike closing a second time.
    EXPECT_THROW(controller.add(3), Error);
    controller.close();  // idempotent
  }
}

TEST(StreamTest, SingleListenerBuffersUntilListenedAndRefusesASecondListener) {
  StreamController<int> controller;
  controller.add(1);
  controller.add(2);
  Recorder recorder;
  recorder.listen(controller.stream());
  // Both buffered values arrive inside listen(), before it returns.
  EXPECT_EQ(recorder.events, (Events{"1", "2"}));
  controller.add(3);
  EXPECT_EQ(recorder.events, (Events{"1", "2", "3"}));

  Recorder second;
  EXPECT_THAT([&] { second.listen(controller.stream()); },
              test::ThrowsCode("stream_already_listened"));
  // Cancelling does not free the place: the stream stays used up, and the second recorder is
  // refused again.
  recorder.subscription.cancel();
  EXPECT_THROW(second.listen(controller.stream()), Error) << "once ever, not once at a time";
  controller.add(4);  // nobody is left to keep it for
  EXPECT_EQ(recorder.events.size(), 3u);
}

TEST(StreamTest, ClosedSingleListenerStreamDeliversItsBufferThenDone) {
  StreamController<int> controller;
  controller.add(7);
  controller.close();
  Recorder recorder;
  recorder.listen(controller.stream());
  // The end waits behind the buffered value, so a listener that comes after close() still gets
  // both in order.
  EXPECT_EQ(recorder.events, (Events{"7", "done"}));
}

TEST(StreamTest, BroadcastDeliversToEveryListenerAndDropsWhatNobodyHears) {
  StreamController<int> controller(StreamKind::Broadcast);
  controller.add(0);  // nobody listens: dropped
  Recorder a;
  Recorder b;
  a.listen(controller.stream(), "a");
  controller.add(1);
  b.listen(controller.stream(), "b");
  controller.add(2);
  a.subscription.cancel();
  controller.add(3);
  controller.close();
  EXPECT_EQ(a.events, (Events{"a1", "a2"}));
  // "b" joined after 1 was sent and never sees it. It still gets 3 and the end after "a" has
  // cancelled.
  EXPECT_EQ(b.events, (Events{"b2", "b3", "bdone"}));

  Recorder late;
  late.listen(controller.stream(), "late");
  // A closed broadcast stream keeps no values for latecomers; they are told only that it has
  // ended.
  EXPECT_EQ(late.events, Events{"latedone"});
}

TEST(StreamTest, ReplayingStreamHandsTheLastValueToNewListeners) {
  StreamController<int> controller(StreamKind::ReplayLast);
  Recorder early;
  early.listen(controller.stream(), "e");
  EXPECT_TRUE(early.events.empty());
  controller.add(1);
  controller.addError(std::make_exception_ptr(std::runtime_error("x")));  // not replayed
  controller.add(2);
  Recorder late;
  late.listen(controller.stream(), "l");
  // Only the newest value is replayed: neither 1 nor the error that came between the two.
  EXPECT_EQ(late.events, Events{"l2"});
  controller.add(3);
  EXPECT_EQ(late.events, (Events{"l2", "l3"}));
  EXPECT_EQ(early.events, (Events{"e1", "e!x", "e2", "e3"}));

  early.subscription.cancel();
  late.subscription.cancel();
  controller.add(4);  // kept as the last value even with nobody listening
  Recorder again;
  again.listen(controller.stream(), "g");
  EXPECT_EQ(again.events, Events{"g4"});
}

TEST(StreamTest, SubscriptionDestroyedDuringDeliveryIsNotCalledAgain) {
  StreamController<int> controller(StreamKind::Broadcast);
  std::vector<std::string> log;
  // Both subscriptions exist, still empty, before listen() is called, because the first callback
  // refers to them and has to be able to destroy them.
  auto second = std::make_unique<StreamSubscription>();
  auto first = std::make_unique<StreamSubscription>();
  *first = controller.stream().listen([&](const int& v) {
    log.push_back("first" + std::to_string(v));
    second.reset();  // before its turn for this very event
    first.reset();   // itself, while running
  });
  *second = controller.stream().listen(
      [&](const int& v) { log.push_back("second" + std::to_string(v)); });
  auto third =
      controller.stream().listen([&](const int& v) { log.push_back("third" + std::to_string(v)); });
  // "first" logs, then destroys "second" before its turn and itself while running. "third" must
  // still get this event, and it alone gets the next one.
  controller.add(1);
  controller.add(2);
  EXPECT_EQ(log, (Events{"first1", "third1", "third2"}));
}

TEST(StreamTest, EventsAddedFromAListenerKeepOneOrderForEveryone) {
  StreamController<int> controller(StreamKind::Broadcast);
  std::vector<std::string> log;
  auto a = controller.stream().listen([&](const int& v) {
    log.push_back("a" + std::to_string(v));
    // The nested add() has to wait until "b" has seen 1. Delivering it on the spot would give a1,
    // a2, b2, b1, and the listeners would disagree on the order.
    if (v == 1) controller.add(2);
  });
  auto b =
      controller.stream().listen([&](const int& v) { log.push_back("b" + std::to_string(v)); });
  controller.add(1);
  EXPECT_EQ(log, (Events{"a1", "b1", "a2", "b2"}));
}

TEST(StreamTest, ListenAndCancelHooks) {
  StreamController<int> controller(StreamKind::Broadcast);
  std::vector<std::string> hooks;
  controller.setOnListen([&] { hooks.push_back("listen"); });
  controller.setOnCancel([&] { hooks.push_back("cancel"); });
  auto a = controller.stream().listen([](const int&) {});
  auto b = controller.stream().listen([](const int&) {});
  EXPECT_TRUE(controller.hasListener());
  a.cancel();
  b.cancel();
  EXPECT_FALSE(controller.hasListener());
  auto c = controller.stream().listen([](const int&) {});
  controller.close();
  // The hooks fire only when the listener count leaves or returns to zero. "b" joining and "a"
  // leaving change nothing, "c" starts a second cycle, and close() ends that one with a cancel.
  EXPECT_EQ(hooks, (Events{"listen", "cancel", "listen", "cancel"}));

  // onListen may produce at once; the new listener hears it.
  StreamController<int> single;
  // The hook runs during listen(), and a value added there is not lost.
  single.setOnListen([&] { single.add(42); });
  Recorder recorder;
  recorder.listen(single.stream());
  EXPECT_EQ(recorder.events, Events{"42"});
}

TEST(StreamTest, DestroyingTheControllerEndsTheStream) {
  auto controller = std::make_unique<StreamController<int>>(StreamKind::Broadcast);
  Recorder recorder;
  recorder.listen(controller->stream());
  // The stream handle outlives its controller. Asking it for a value must then fail rather than
  // wait for one that cannot come.
  Stream<int> stream = controller->stream();
  controller.reset();
  EXPECT_EQ(recorder.events, Events{"done"});
  EXPECT_THROW(test::runTask(stream.first(), 1s), Error);
}

TEST(StreamTest, FirstTakesTheNextValueOrFails) {
  StreamController<int> controller(StreamKind::Broadcast);
  // first() starts listening when it is called, not when it is awaited. Otherwise the broadcast
  // stream would drop the 5 added next.
  auto first = controller.stream().first();
  controller.add(5);
  EXPECT_EQ(test::runTask(std::move(first), 1s), 5);
  EXPECT_FALSE(controller.hasListener()) << "first() lets go once it has its value";

  // A waiting first() fails on an error event, although the stream itself goes on.
  auto failing = controller.stream().first();
  controller.addError(std::make_exception_ptr(std::runtime_error("bad")));
  EXPECT_THROW(test::runTask(std::move(failing), 1s), std::runtime_error);

  auto ended = controller.stream().first();
  controller.close();
  EXPECT_THAT(std::move(ended), test::FailsWithCode("no_element"));

  StreamController<int> replaying(StreamKind::ReplayLast);
  replaying.add(9);
  EXPECT_EQ(test::runTask(replaying.stream().first(), 1s), 9);
}

class StreamTimeoutTest : public test::ManualClockTest {};

TEST_F(StreamTimeoutTest, FirstWhereSkipsNonMatchingValuesAndTimesOut) {
  StreamController<int> controller(StreamKind::Broadcast);
  // 3 does not match and is skipped. 11 arrives at minute 29, just inside the limit of 30.
  auto found = controller.stream().firstWhere([](const int& v) { return v > 10; }, clock, 30min);
  controller.add(3);
  advance(29min);
  controller.add(11);
  EXPECT_EQ(test::runTask(std::move(found), 1s), 11);

  auto waiting = controller.stream().firstWhere([](const int& v) { return v > 100; }, clock, 30min);
  controller.add(50);
  // Reaching the limit exactly counts as timing out; 50 did not match, so the wait was still open.
  advance(30min);
  EXPECT_FALSE(controller.hasListener());
  EXPECT_THAT(std::move(waiting), test::FailsWithCode<TimedOut>("timed_out"));
  controller.add(500);  // nobody left waiting
  // Neither the wait that succeeded nor the one that timed out leaves a timer behind.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST(StreamCancellationTest, FirstWhereFailsWithItsErrorOnCancellationAndStopsListening) {
  StreamController<int> controller(StreamKind::Broadcast);
  CancellationSource closing;
  // The caller supplies the error that a cancelled wait fails with; the expected code "cancelled"
  // comes from here.
  const auto closed = [] { return std::make_exception_ptr(Error("cancelled", "Closed.")); };
  auto found = controller.stream().firstWhere([](const int& v) { return v > 10; }, closing.token(),
                                              closed());
  controller.add(11);
  EXPECT_EQ(test::runTask(std::move(found), 1s), 11);

  auto waiting = controller.stream().firstWhere([](const int& v) { return v > 10; },
                                                closing.token(), closed());
  controller.add(3);
  EXPECT_TRUE(controller.hasListener());
  closing.cancel();
  // The listener is gone as soon as cancel() returns, before anyone awaits the task.
  EXPECT_FALSE(controller.hasListener());
  EXPECT_THAT(std::move(waiting), test::FailsWithCode<Error>("cancelled"));
  // Already cancelled: it fails at once.
  EXPECT_THAT(
      controller.stream().firstWhere([](const int&) { return true; }, closing.token(), closed()),
      test::FailsWithCode<Error>("cancelled"));
  EXPECT_FALSE(controller.hasListener());
}

}  // namespace
}  // namespace trevix
