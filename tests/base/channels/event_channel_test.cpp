/*
 * Checks an event channel that shares one native stream among all its listeners: it starts with
 * the first, stops with the last, and passes events, errors and the end to each of them. A fake
 * native side registers with the hub and keeps the sink it is given, through which the tests send
 * events. Both directions go through the event loop, so a test has to flush posted work before it
 * can see the effect of listening, sending or cancelling.
 */
#include "base/channels/event_channel.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "support/run_task.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace trevix {
namespace event_channel_test {

const std::string kChannel = "quessan/update_events";

// Handling one posted event may post another, so a single pass might not be enough. Chains that
// need more than four rounds may be left unfinished.
void flushPosted() {
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// What one listener saw, in order: events as themselves, errors as "error:<code>", the end as
// "done".
struct EventRecorder {
  std::vector<Value> seen;

  // The callbacks capture `this`, so the recorder must outlive the subscription. The tests declare
  // the recorder first, which makes the subscription end before it.
  EventSubscription listen(const EventChannel& channel) {
    return channel.listen([this](const Value& event) { seen.push_back(event); },
                          [this](std::exception_ptr error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const Error& e) {
                              seen.push_back("error:" + e.code());
                            }
                          },
                          [this] { seen.push_back("done"); });
  }
};

// The native side of the channel, counting its listen and cancel calls.
class NativeStream {
 public:
  // The handlers capture `this`, so the object must stay in place while the hub can still call
  // them.
  explicit NativeStream(ChannelHub& hub) {
    hub.setEventStreamHandler(
        kChannel,
        EventStreamHandler{[this](Value arguments, EventSink sink) {
                             listens.push_back(std::move(arguments));
                             // Copied so that events can be sent after the listen call has
                             // returned. Each new native stream overwrites it.
                             this->sink = sink;
                           },
                           [this](Value arguments) { cancels.push_back(std::move(arguments)); }});
  }

  std::vector<Value> listens;
  std::vector<Value> cancels;
  std::optional<EventSink> sink;
};

TEST(EventChannelTest, DeliversEventsAndErrorsToEveryListenerInOrder) {
  ChannelHub hub;
  NativeStream native(hub);
  const EventChannel channel(hub, kChannel, Value{{"channel", "stable"}});
  EventRecorder first;
  EventRecorder second;
  auto a = first.listen(channel);
  auto b = second.listen(channel);
  EXPECT_TRUE(native.listens.empty());  // never inside listen()
  flushPosted();
  ASSERT_EQ(native.listens.size(), 1u);  // one native stream for all listeners
  EXPECT_EQ(native.listens[0], Value({{"channel", "stable"}}));

  native.sink->success({{"phase", "checking"}});
  native.sink->error(ChannelError("update_failed", "The update failed.", {{"status", 3}}));
  native.sink->success(Value::binary({1, 2, 3}));
  // Sending through the sink is deferred as well: nothing arrives until the loop runs.
  EXPECT_TRUE(first.seen.empty());
  flushPosted();

  // The error sits between two events, which shows that it does not end the stream.
  const std::vector<Value> expected = {Value{{"phase", "checking"}}, "error:update_failed",
                                       Value::binary({1, 2, 3})};
  EXPECT_EQ(first.seen, expected);
  EXPECT_EQ(second.seen, expected);
}

TEST(EventChannelTest, TheLastCancelStopsTheNativeStream) {
  ChannelHub hub;
  NativeStream native(hub);
  const EventChannel channel(hub, kChannel, "args");
  EventRecorder first;
  EventRecorder second;
  auto a = first.listen(channel);
  auto b = second.listen(channel);
  flushPosted();
  // A copy is needed because listening again later replaces `native.sink`.
  const EventSink oldSink = *native.sink;

  a.cancel();
  oldSink.success(1);
  flushPosted();
  // One listener is left, so the native stream goes on and only "b" gets the event.
  EXPECT_TRUE(native.cancels.empty());
  EXPECT_TRUE(first.seen.empty());
  EXPECT_EQ(second.seen, std::vector<Value>{1});

  b = EventSubscription();  // dropping the subscription cancels it
  flushPosted();
  // The native cancel receives the same arguments that the listen call was given.
  EXPECT_EQ(native.cancels, std::vector<Value>{"args"});
  oldSink.success(2);
  flushPosted();
  EXPECT_EQ(second.seen, std::vector<Value>{1});

  // Listening again starts a new native stream; the old sink stays inert.
  EventRecorder third;
  auto c = third.listen(channel);
  flushPosted();
  EXPECT_EQ(native.listens.size(), 2u);
  // Both sinks belong to the same channel, but this one is tied to the stream that was cancelled,
  // so its event is dropped.
  oldSink.success("stale");
  native.sink->success("fresh");
  flushPosted();
  EXPECT_EQ(third.seen, std::vector<Value>{"fresh"});
}

TEST(EventChannelTest, CancellingBeforeTheStreamStartedCallsNeitherSide) {
  ChannelHub hub;
  NativeStream native(hub);
  EventRecorder recorder;
  // The cancel comes before the loop has run, so the pending native listen must be dropped and,
  // having never started, needs no native cancel either.
  recorder.listen(EventChannel(hub, kChannel)).cancel();
  flushPosted();
  EXPECT_TRUE(native.listens.empty());
  EXPECT_TRUE(native.cancels.empty());
}

TEST(EventChannelTest, EndOfStreamReachesEveryListenerOnce) {
  ChannelHub hub;
  NativeStream native(hub);
  const EventChannel channel(hub, kChannel);
  EventRecorder first;
  EventRecorder second;
  auto a = first.listen(channel);
  auto b = second.listen(channel);
  flushPosted();
  native.sink->success("last");
  native.sink->endOfStream();
  // Sent after the end, so it must reach nobody, although all three calls are made before the
  // flush.
  native.sink->success("after the end");
  flushPosted();
  EXPECT_EQ(first.seen, (std::vector<Value>{"last", "done"}));
  EXPECT_EQ(second.seen, (std::vector<Value>{"last", "done"}));
  a.cancel();
  b.cancel();
  flushPosted();
  EXPECT_TRUE(native.cancels.empty());  // the native side ended it itself
}

TEST(EventChannelTest, MissingHandlerAndFailedStartReachTheListeners) {
  ChannelHub hub;
  EventRecorder recorder;
  auto subscription = recorder.listen(EventChannel(hub, kChannel));
  flushPosted();
  // The missing handler is reported through the listener's error callback once the loop runs, not
  // thrown from listen().
  EXPECT_EQ(recorder.seen, std::vector<Value>{"error:missing_channel_handler"});

  hub.setEventStreamHandler(
      "quessan/failing",
      EventStreamHandler{
          [](Value, EventSink) { throw ChannelError("updater_unavailable", "No updater."); }, {}});
  EventRecorder failing;
  auto other = failing.listen(EventChannel(hub, "quessan/failing"));
  flushPosted();
  // An exception thrown by the native listen handler reaches the listener with its code intact.
  EXPECT_EQ(failing.seen, std::vector<Value>{"error:updater_unavailable"});
}

}  // namespace event_channel_test
}  // namespace trevix
