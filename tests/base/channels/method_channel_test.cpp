/*
 * Drives method calls through a ChannelHub: a test registers a coroutine handler under a channel
 * name, then calls invokeMethod on a MethodChannel built from the same hub and name. The hub looks
 * the handler up by name, separately for the two ends of a channel. What the handler co_returns
 * becomes the caller's result, and what it throws arrives as a channel error when the returned
 * task is run. Delivery goes through the event loop, so a call makes no progress until runTask, a
 * matcher or a spin turns that loop.
 */
#include "base/channels/method_channel.h"

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <QtCore/QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace trevix {
namespace method_channel_test {

// Handler and channel must use the same string, since the name is all that ties them together in
// the hub.
const std::string kChannel = "quessan/host_keychain";

// Delivers what is already posted to the loop; never waits.
void flushPosted() {
  // Handling one event can post another, as when a coroutine resumes, so one pass may not be
  // enough. The fixed number of rounds keeps this finite even when a call stays unanswered.
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

using ::testing::AllOf;
using ::testing::Property;

TEST(MethodChannelTest, RoundTripIsDeliveredLaterAndCopied) {
  ChannelHub hub;
  int calls = 0;
  Value received;
  // The lambda writes to calls and received by reference, so no call may still be running when the
  // test's locals go away. Here runTask finishes the single call first.
  hub.setMethodHandler(kChannel, [&](std::string method, Value args) -> QCoro::Task<Value> {
    ++calls;
    received = args;
    args["seen"] = true;  // the handler's copy is its own
    co_return Value{{"method", method}, {"args", std::move(args)}};
  });
  const MethodChannel channel(hub, kChannel);

  Value args = {{"candidate", "abc"}, {"count", 5}, {"ratio", 5.0}, {"list", {1, "two", nullptr}}};
  auto call = channel.invokeMethod("resolveHostProof", args);
  // The handler is registered already, so a count of 0 shows that delivery waits for the loop and
  // not for a handler.
  EXPECT_EQ(calls, 0);  // never inside invokeMethod
  const Value answer = test::runTask(std::move(call));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answer["method"], "resolveHostProof");
  EXPECT_EQ(received, args);
  // 5 and 5.0 compare equal as numbers, so the equality check above would miss an integer that
  // turned into a float, or the reverse.
  EXPECT_TRUE(answer["args"]["count"].is_number_integer());
  EXPECT_TRUE(answer["args"]["ratio"].is_number_float());
  EXPECT_EQ(answer["args"]["seen"], true);
  EXPECT_FALSE(args.contains("seen"));

  // Insertion order survives.
  auto keys = Value::array();
  for (const auto& [key, value] : answer["args"].items()) keys.push_back(key);
  // The handler added "seen" last, so it comes after the caller's four keys. The extra parentheses
  // stop the macro from splitting the braced list at its commas.
  EXPECT_EQ(keys, (Value{"candidate", "count", "ratio", "list", "seen"}));
}

TEST(MethodChannelTest, BytesCrossAsBinary) {
  ChannelHub hub;
  hub.setMethodHandler(kChannel, [](std::string, Value args) -> QCoro::Task<Value> {
    auto bytes = args["data"].get_binary();
    std::reverse(bytes.begin(), bytes.end());
    co_return Value::binary(std::move(bytes));
  });
  // The bytes include a zero and two values above 0x7f, which would be cut short or rejected if
  // they were handled as text. They are not symmetric, so the reversed answer proves that the
  // handler really worked on them.
  const Value args = {{"data", Value::binary({0x00, 0xff, 0x10, 0x80})}};
  const Value answer = test::runTask(MethodChannel(hub, kChannel).invokeMethod("flip", args));
  ASSERT_TRUE(answer.is_binary());
  EXPECT_EQ(answer, Value::binary({0x80, 0x10, 0xff, 0x00}));
}

TEST(MethodChannelTest, ErrorsCarryCodeMessageAndDetails) {
  ChannelHub hub;
  // The method name selects which kind of exception the handler raises, so one handler serves the
  // four expectations below.
  hub.setMethodHandler(kChannel, [](std::string method, Value) -> QCoro::Task<Value> {
    if (method == "resolveHostProof") {
      throw ChannelError("keychain_host_proof_read_failed",
                         "The Mac host proof could not be read from Keychain.", -25300);
    }
    if (method == "plain") throw std::runtime_error("boom");
    if (method == "typed") throw Error("state_error", "Not now.");
    throw MethodNotImplemented();
    // Control never gets here, but a co_return in the body is what makes the lambda a coroutine.
    // Without it the throws would leave the handler call directly instead of being kept in its
    // task.
    co_return Value();
  });
  const MethodChannel channel(hub, kChannel);

  EXPECT_THAT(
      channel.invokeMethod("resolveHostProof"),
      test::FailsWithErrorThat<ChannelError>(AllOf(
          Property(&ChannelError::code, "keychain_host_proof_read_failed"),
          Property(&ChannelError::message, "The Mac host proof could not be read from Keychain."),
          Property(&ChannelError::details, -25300))));

  // The handler throws MethodNotImplemented without arguments, yet the caller sees the channel and
  // method names. They are filled in while the error travels back, so handlers need not know them.
  EXPECT_THAT(channel.invokeMethod("other", {}),
              test::FailsWithErrorThat<MethodNotImplemented>(
                  AllOf(Property(&MethodNotImplemented::code, "not_implemented"),
                        Property(&MethodNotImplemented::channel, kChannel),
                        Property(&MethodNotImplemented::method, "other"),
                        Property(&MethodNotImplemented::message,
                                 "The method \"other\" is not implemented on the channel "
                                 "\"quessan/host_keychain\"."))));

  // A standard exception has no code or details, so the caller gets the general code
  // channel_handler_failed and null details.
  EXPECT_THAT(channel.invokeMethod("plain"),
              test::FailsWithErrorThat<ChannelError>(
                  AllOf(Property(&ChannelError::code, "channel_handler_failed"),
                        Property(&ChannelError::details, nullptr))));
  // An Error that is not a ChannelError arrives as one, but keeps its own code.
  EXPECT_THAT(channel.invokeMethod("typed"), test::FailsWithCode<ChannelError>("state_error"));
}

TEST(MethodChannelTest, MissingHandlerIsItsOwnError) {
  // The hub is on the heap so that the test can destroy it while the channel built from it stays
  // in use.
  auto hub = std::make_unique<ChannelHub>();
  const MethodChannel channel(*hub, "quessan/updates");
  EXPECT_THAT(channel.invokeMethod("configure"),
              test::FailsWithErrorThat<MissingChannelHandler>(
                  AllOf(Property(&MissingChannelHandler::code, "missing_channel_handler"),
                        Property(&MissingChannelHandler::channel, "quessan/updates"))));

  hub->setMethodHandler("quessan/updates",
                        [](std::string, Value) -> QCoro::Task<Value> { co_return "ok"; });
  EXPECT_TRUE(hub->hasMethodHandler("quessan/updates"));
  EXPECT_EQ(test::runTask(channel.invokeMethod("configure")), "ok");
  // Setting a null handler removes the registration, and calls fail again just as they did before
  // the first one was set.
  hub->setMethodHandler("quessan/updates", nullptr);
  EXPECT_FALSE(hub->hasMethodHandler("quessan/updates"));
  EXPECT_THAT(channel.invokeMethod("configure"),
              test::FailsWithCode<MissingChannelHandler>(::testing::_));

  // The hub goes away: calls in flight fail instead of hanging, later ones find no handler.
  hub->setMethodHandler("quessan/updates",
                        [](std::string, Value) -> QCoro::Task<Value> { co_return "ok"; });
  // Nothing turns the loop between this call and the reset, so the handler has not run when the
  // hub is destroyed.
  auto inFlight = channel.invokeMethod("configure");
  hub.reset();
  // EXPECT_THROW also accepts derived types, so this fixes that the call fails, but not with which
  // kind of Error.
  EXPECT_THROW(test::runTask(std::move(inFlight)), Error);
  EXPECT_THAT(channel.invokeMethod("configure"),
              test::FailsWithCode<MissingChannelHandler>(::testing::_));
}

TEST(MethodChannelTest, AnswersWhenTheHandlerCompletesLater) {
  ChannelHub hub;
  Completer<Value> release;
  // A coroutine lambda reads its captures from the closure and not from its own frame. The handler
  // therefore has to stay registered while a call is suspended on future.
  hub.setMethodHandler(kChannel,
                       [future = release.future()](std::string, Value) -> QCoro::Task<Value> {
                         co_return co_await future;
                       });
  std::optional<Value> answer;
  // The channel is passed by value and so lives in the coroutine's frame; the temporary given
  // below is gone long before the answer comes. The out pointer must stay valid until then.
  auto caller = [](MethodChannel channel, std::optional<Value>* out) -> QCoro::Task<void> {
    *out = co_await channel.invokeMethod("wait");
  };
  auto task = caller(MethodChannel(hub, kChannel), &answer);
  // This gives the handler the chance to start and suspend on the future, so the empty answer
  // below means waiting, not merely undelivered.
  flushPosted();
  EXPECT_FALSE(answer.has_value());
  release.complete("done");
  // The answer needs more turns of the loop to reach the caller. ASSERT ends the test here on
  // failure, because reading an empty optional below would be undefined.
  ASSERT_TRUE(test::spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, "done");
}

TEST(MethodChannelTest, EachEndOfAChannelAnswersTheCallsOfTheOther) {
  ChannelHub hub;
  const std::string name = "velmora/preview_window_service";
  hub.setMethodHandler(
      name, [](std::string method, Value) -> QCoro::Task<Value> { co_return "native " + method; });
  const MethodChannel library(hub, name);
  // The third argument selects the end that receives the calls: these go to the handler set for
  // the library, while calls without it go to the one set with setMethodHandler.
  const MethodChannel native(hub, name, ChannelEnd::library);
  // The library has no handler yet: the native side's calls find none, the library's do.
  EXPECT_FALSE(hub.hasLibraryMethodHandler(name));
  EXPECT_THAT(native.invokeMethod("previewEvent"),
              test::FailsWithCode<MissingChannelHandler>(::testing::_));
  // Setting a handler through the channel fills the same slot that hasLibraryMethodHandler and
  // setLibraryMethodHandler use on the hub.
  library.setMethodCallHandler(
      [](std::string method, Value) -> QCoro::Task<Value> { co_return "library " + method; });
  EXPECT_TRUE(hub.hasLibraryMethodHandler(name));
  EXPECT_EQ(test::runTask(library.invokeMethod("create")), "native create");
  EXPECT_EQ(test::runTask(native.invokeMethod("previewEvent")), "library previewEvent");
  hub.setMethodHandler(name, nullptr);
  EXPECT_THAT(library.invokeMethod("create"),
              test::FailsWithCode<MissingChannelHandler>(::testing::_));
  // Both handlers share one name but are stored apart, so removing one leaves calls in the other
  // direction working.
  EXPECT_EQ(test::runTask(native.invokeMethod("previewEvent")), "library previewEvent");
  hub.setLibraryMethodHandler(name, nullptr);
  EXPECT_THAT(native.invokeMethod("previewEvent"),
              test::FailsWithCode<MissingChannelHandler>(::testing::_));
}

}  // namespace method_channel_test
}  // namespace trevix
