// The library's three native preview channels against scripted native handlers on the engine's
// hub: the argument maps they send, how a missing handler, a native refusal and a silent native
// side end each call, and what the resident window channel does with the native side's calls.

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/resident/preview_window_bridge.h"
#include "preview/support/scripted_native_channel.h"
#include "preview/windows/preview_startup_window_bridge.h"
#include "preview/windows/web_preview_window_bridge.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace preview_window_bridges_test {

using namespace std::chrono_literals;
using test::FailsWithCode;

// Wraps a Future in a task so that FailsWithCode, which takes the bridge's own tasks elsewhere,
// can also judge a call that was started earlier and watched while the clock moved. The future is
// taken by value, so the coroutine frame holds its own copy for as long as the task lives.
template <typename T>
QCoro::Task<T> awaited(Future<T> future) {
  co_return co_await future;
}

using test::ScriptedNative;

class PreviewWindowBridgeTest : public test::ManualClockTest {
 protected:
  // The hub has to stay ahead of the bridge: members are built in declaration order and destroyed
  // in reverse, so the bridge is gone before the hub it was made over.
  ChannelHub hub;
  std::shared_ptr<PreviewWindowBridge> bridge = PreviewWindowBridge::over(hub, clock);
  // The lower-case t-1 shows up as T-1 in the key that the event test expects, so the two
  // spellings have to be changed together.
  PreviewInstanceIdentity identity = PreviewInstanceIdentity::user("app", "t-1");
  // An identity and a revision are enough for the bridge to decode a description. The same value
  // serves as an ordinary answer, as a late answer and as the payload of an event.
  Value description = Value{{"identity", identity.toMap()}, {"revision", 1}};
};

// The order of the steps matters: the first two calls need a hub without a handler, so the
// scripted native side is built after them.
TEST_F(PreviewWindowBridgeTest, FailuresBecomeBridgeExceptionsWithTheOperationsText) {
  EXPECT_THAT(bridge->create(identity, 1),
              FailsWithCode("bridge-unavailable", PreviewWindowBridge::kUnavailable));
  // Catches the exception by its own type because text() is read here; it puts the operation's
  // name and the code in front of the message that the matcher above has already compared.
  try {
    test::runTask(bridge->create(identity, 1));
  } catch (const PreviewBridgeException& error) {
    EXPECT_EQ(error.text(),
              std::string("create (bridge-unavailable): ") + PreviewWindowBridge::kUnavailable);
  }

  ScriptedNative native(hub, PreviewWindowBridge::kChannel);
  struct Case {
    const char* name;
    ChannelError refusal;
    const char* message;
  };
  // The code passes through unchanged in each case, while the message is the first of these that
  // exists: the native message, the details, a fixed text. A map in the details becomes JSON text,
  // whereas a string is used as it is, without quotes.
  const Case cases[] = {
      {"message", ChannelError("preview_not_ready", "Not ready."), "Not ready."},
      {"details only", ChannelError("preview_show_failed", "", Value{{"state", "created"}}),
       R"({"state":"created"})"},
      {"text details", ChannelError("preview_show_failed", "", "As text."), "As text."},
      {"neither", ChannelError("preview_show_failed", ""), "Native failure."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The return type has to be spelled out: a body that only throws would otherwise be deduced as
    // void, which cannot stand in for a function returning a Value.
    native.answer = [&c](const std::string&, const Value&) -> Value { throw c.refusal; };
    EXPECT_THAT(bridge->show(identity), FailsWithCode(c.refusal.code(), c.message));
  }

  // A silent native side: the call ends after 8 s, and its late answer reaches nothing.
  native.answer = nullptr;
  // Started as a future rather than run to its end, because the call has to stay pending while the
  // test moves the clock by hand.
  const Future<PreviewInstanceDescription> shown = toFuture(bridge->show(identity));
  flushEvents();
  // Two steps pin the limit from both sides: still pending at 7999 ms, done at 8000 ms. One jump
  // of 8 s would also accept a shorter limit.
  advance(7999ms);
  EXPECT_FALSE(shown.isDone());
  advance(1ms);
  ASSERT_TRUE(shown.isDone());
  EXPECT_THAT(awaited(shown),
              FailsWithCode("bridge-failure", "The operation did not finish within 8000 ms."));
  // The late answer is a well-formed description, so its shape is no reason for it to be dropped.
  // Flushing gives it the chance to arrive while the bridge and the finished future still exist.
  native.silence.complete(description);
  flushEvents();
}

TEST_F(PreviewWindowBridgeTest, SendsItsArgumentMapsAndChecksTheShapeOfEveryAnswer) {
  ScriptedNative native(hub, PreviewWindowBridge::kChannel);
  // One script serves the whole first half of the test: null for describe, a list with one bad
  // entry for describeAll, a string for focus, and a decodable description for the other methods.
  native.answer = [this](const std::string& method, const Value&) -> Value {
    if (method == "describe") return nullptr;
    if (method == "describeAll") return Value::array({description, "not a map"});
    if (method == "focus") return "not a map";
    return description;
  };
  test::runTask(bridge->create(identity, 3));
  // The caller passes just the identity and revision 3; the size of 433 by 904 is added by the
  // bridge. Comparing the whole map also catches a key too many.
  EXPECT_EQ(
      native.calls.back().arguments,
      (Value{
          {"identity", identity.toMap()}, {"revision", 3}, {"width", 433.0}, {"height", 904.0}}));
  // JSON numbers compare by value, so 433 would equal 433.0 above; the number type needs a check
  // of its own.
  EXPECT_TRUE(native.calls.back().arguments.at("width").is_number_float());
  // With no presentation given, the key is left out altogether rather than sent as null.
  EXPECT_FALSE(native.calls.back().arguments.contains("presentation"));

  const PreviewInstanceConfiguration configuration(identity, {.sourceGeneration = 1});
  // Source generation 1 and revision 3 go out as sourceVersion 4, which must be stored as an
  // integer and not as a double.
  test::runTask(bridge->configure(configuration, identity, 3));
  EXPECT_EQ(native.calls.back().arguments.at("configuration").at("sourceVersion"), 4);
  EXPECT_TRUE(
      native.calls.back().arguments.at("configuration").at("sourceVersion").is_number_integer());

  test::runTask(bridge->setFailure(identity, "Broken."));
  EXPECT_EQ(native.calls.back().arguments,
            (Value{{"identity", identity.toMap()}, {"failure", "Broken."}}));
  // A null answer means that there is no such preview and is no error, unlike the answer of a
  // wrong shape further down.
  EXPECT_EQ(test::runTask(bridge->describe(identity)), std::nullopt);
  // Two entries come in and one comes out: the string is skipped, and the usable description
  // beside it is kept.
  EXPECT_EQ(test::runTask(bridge->describeAll()).size(), 1u);
  // A call without parameters still sends an empty map, not null.
  test::runTask(bridge->disposeAll());
  EXPECT_EQ(native.calls.back().arguments, Value::object());
  EXPECT_THAT(bridge->focus(identity),
              FailsWithCode("format_error", "Native preview focus acknowledgement is invalid."));

  // Each method now gets the other's container: describe a list, describeAll a map. A bad entry
  // inside the list was skipped, but a wrong outer shape fails the call.
  native.answer = [](const std::string& method, const Value&) -> Value {
    return method == "describe" ? Value::array() : Value::object();
  };
  EXPECT_THAT(bridge->describe(identity),
              FailsWithCode("format_error", "Native preview description is invalid."));
  EXPECT_THAT(bridge->describeAll(),
              FailsWithCode("format_error", "Native preview registry is invalid."));
}

TEST_F(PreviewWindowBridgeTest, AnswersEveryNativeCallEmptyAndHandsOnlyDecodableEventsOn) {
  std::vector<std::string> events;
  // The listener holds a reference to a local of this test. Resetting the bridge at the end keeps
  // the listener from outliving it.
  bridge->setEventListener([&events](PreviewBridgeEvent event) {
    events.push_back(event.event + " " + event.identity.key());
  });
  // This channel takes the native part: it addresses the library's end of the hub, so its calls
  // arrive at the handler that the bridge has registered.
  const MethodChannel native(hub, PreviewWindowBridge::kChannel, ChannelEnd::library);
  // Three calls that yield no event: one without a description, one whose arguments are no map,
  // one with an unknown method. All are answered with null, so the native side sees no error, and
  // the listener stays untouched.
  EXPECT_EQ(test::runTask(native.invokeMethod("previewEvent", Value{{"event", "ready"}})), nullptr);
  EXPECT_EQ(test::runTask(native.invokeMethod("previewEvent", "not a map")), nullptr);
  EXPECT_EQ(test::runTask(native.invokeMethod("somethingElse", Value::object())), nullptr);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(test::runTask(native.invokeMethod(
                "previewEvent", Value{{"event", "failure"}, {"description", description}})),
            nullptr);
  EXPECT_THAT(events, ::testing::ElementsAre(R"(failure ["app","T-1","user","user"])"));
  // Gone with the bridge, nothing answers the native side any more.
  bridge.reset();
  // The same kind of undecodable event got a null answer above; now the hub finds no handler at
  // all. This depends on the fixture holding the last reference, since another owner would keep
  // the bridge alive and answering.
  EXPECT_THAT(native.invokeMethod("previewEvent", Value::object()),
              FailsWithCode<MissingChannelHandler>(::testing::_));
}

class NativeWindowBridgesTest : public test::ManualClockTest {
 protected:
  // The surface, organization and project ids of the sent identity come from here. The adapter key
  // is a parameter because it decides whether the native side is told to wait for a Flutter view.
  static RuntimeAdapterContext context(std::string adapterKey = "web") {
    RuntimeAdapterContext made;
    made.surface.id = "surface-1";
    made.surface.adapterKey = std::move(adapterKey);
    made.instance.organizationId = "org-1";
    made.instance.projectId = "project-1";
    return made;
  }
  // Supplies the other two parts of the sent identity, the instance id and the source revision;
  // the context above leaves its own instance id unset.
  static RuntimeHandle handle() {
    return RuntimeHandle{.instanceId = "instance-1", .sourceRevision = "abc123"};
  }

  ChannelHub hub;
  // Shared with the log below, so the tests can read and clear the lines that the startup bridge
  // writes.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  WebPreviewWindowBridge web{hub};
  // Declared last because it takes the hub, the clock and a plain pointer to the log, all of which
  // must outlive it.
  PreviewStartupWindowBridge startup{hub, clock, &log};
};

TEST_F(NativeWindowBridgesTest, WebWindowsNormaliseThePresentationAndSendOnlyWhatIsGiven) {
  ScriptedNative native(hub, WebPreviewWindowBridge::kChannel);
  native.answer = [](const std::string&, const Value&) -> Value { return Value::object(); };
  // The presentation is trimmed, its case is ignored and mobile is taken as another word for
  // phone, so " Mobile " is sent as phone. That also selects the insets of 62 at the top and 34 at
  // the bottom.
  test::runTask(web.open(context("flutterWeb"), handle(), "http://127.0.0.1:4100/", " Mobile ",
                         {.viewportWidth = 402, .viewportHeight = 874}));
  // No startup key, names or icon were passed, and comparing the whole map proves that their keys
  // are absent.
  EXPECT_EQ(native.calls.back().arguments,
            (Value{{"presentation", "phone"},
                   {"identity",
                    {{"instanceId", "instance-1"},
                     {"organizationId", "org-1"},
                     {"projectId", "project-1"},
                     {"surfaceId", "surface-1"},
                     {"sourceRevision", "abc123"}}},
                   {"url", "http://127.0.0.1:4100/"},
                   {"waitForFlutterView", true},
                   {"viewportWidth", 402},
                   {"viewportHeight", 874},
                   {"safeAreaInsets", {{"left", 0}, {"top", 62}, {"right", 0}, {"bottom", 34}}}}));
  test::runTask(web.open(context(), handle(), "http://127.0.0.1:4100/", "desktop",
                         {.startupWindowKey = "org-1/project-1/surface-1:desktop",
                          .projectName = "Project",
                          .surfaceName = "Web",
                          .projectIconPng = std::vector<std::uint8_t>{0x89, 0x50}}));
  // Refers into the list of recorded calls, so it is read only before a further call is recorded.
  const Value& sent = native.calls.back().arguments;
  EXPECT_EQ(sent.at("safeAreaInsets"),
            (Value{{"left", 0}, {"top", 0}, {"right", 0}, {"bottom", 0}}));
  EXPECT_EQ(sent.at("waitForFlutterView"), false);
  EXPECT_EQ(sent.at("startupWindowKey"), "org-1/project-1/surface-1:desktop");
  // The icon has to travel as binary data, not as a list of numbers.
  EXPECT_TRUE(sent.at("projectIconPng").is_binary());

  // The count shows that an unknown presentation is refused before anything is sent, not by the
  // native side.
  const std::size_t before = native.calls.size();
  EXPECT_THAT(web.closeAll(context(), handle(), "tablet"),
              FailsWithCode("web_preview_presentation_invalid",
                            WebPreviewWindowBridge::kPresentationInvalidMessage));
  EXPECT_EQ(native.calls.size(), before);
  test::runTask(web.showFailure(context(), handle(), "The server stopped.", "phone"));
  // The method is called fail on the channel, whatever the name on the C++ side.
  EXPECT_EQ(native.calls.back().method, "fail");
  EXPECT_EQ(native.calls.back().arguments.at("message"), "The server stopped.");
}

TEST_F(NativeWindowBridgesTest, WebWindowsReadMissingAndClosedWindowsAsNotOpen) {
  // Without a handler even isOpen fails: a missing host is not the same as a closed window, which
  // reads as false below.
  EXPECT_THAT(
      web.isOpen(context(), handle(), "phone"),
      FailsWithCode("web_preview_window_unavailable", WebPreviewWindowBridge::kUnavailableMessage));
  EXPECT_THAT(web.open(context(), handle(), "http://127.0.0.1:1/", "phone", {}),
              FailsWithCode("web_preview_window_unavailable"));
  ScriptedNative native(hub, WebPreviewWindowBridge::kChannel);
  struct Case {
    const char* name;
    std::function<Value()> answer;
    std::optional<bool> open;  // none: the failure reaches the caller
  };
  // A map means open. Null and the two codes for a closed window and a missing instance mean not
  // open. A different code must not be mistaken for either, so it reaches the caller.
  const Case cases[] = {
      {"a map", [] { return Value::object(); }, true},
      {"no answer", [] { return Value(); }, false},
      {"closed", []() -> Value { throw ChannelError("web_preview_window_closed", "Closed."); },
       false},
      {"missing", []() -> Value { throw ChannelError("web_preview_instance_missing", "Gone."); },
       false},
      {"other", []() -> Value { throw ChannelError("web_preview_describe_failed", ""); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native.answer = [&c](const std::string&, const Value&) { return c.answer(); };
    if (c.open) {
      EXPECT_EQ(test::runTask(web.isOpen(context(), handle(), "phone")), *c.open);
    } else {
      // The refusal came with an empty message, so the bridge keeps the code and fills in its own
      // text.
      EXPECT_THAT(
          web.isOpen(context(), handle(), "phone"),
          FailsWithCode("web_preview_describe_failed", WebPreviewWindowBridge::kFailedMessage));
    }
  }
}

TEST_F(NativeWindowBridgesTest, StartupWindowsOpenWithinTheirLimitAndOnlyLogTheRest) {
  const PreviewStartupWindowBridge::Window window{.key = "org/p/s:phone",
                                                  .presentation = "phone",
                                                  .projectName = "App",
                                                  .surfaceName = "Phone",
                                                  .width = 433,
                                                  .height = 904};
  // With no host, open reports the failure to its caller, while update and close below finish
  // normally and leave a log line. runTask would rethrow, so their returning is part of the check.
  EXPECT_THAT(startup.open(window), FailsWithCode("preview_startup_window_unavailable",
                                                  PreviewStartupWindowBridge::kUnavailableMessage));
  test::runTask(startup.update("org/p/s:phone", RivuPreviewStartupPhase::startingRuntime));
  test::runTask(startup.close("org/p/s:phone"));
  EXPECT_THAT(sink->lines(),
              ::testing::Each(::testing::HasSubstr(PreviewStartupWindowBridge::kWaitingForHost)));

  ScriptedNative native(hub, PreviewStartupWindowBridge::kChannel);
  // The refusal of an empty project name is scripted here on the native side, so the bridge has to
  // send the name unchecked and pass the native message back.
  native.answer = [](const std::string& method, const Value& arguments) -> Value {
    if (method == "open" && arguments.at("projectName") == "") {
      throw ChannelError("preview_startup_window_failed",
                         "Preview startup project name must not be empty.");
    }
    if (method == "fail") throw ChannelError("preview_startup_window_failed", "");
    return nullptr;
  };
  test::runTask(startup.open(window));
  // The window names no phase; open itself adds preparingWorkspace as the first one. The integer
  // sizes go out as 433.0 and 904.0.
  EXPECT_EQ(native.calls.back().arguments, (Value{{"key", "org/p/s:phone"},
                                                  {"projectName", "App"},
                                                  {"surfaceName", "Phone"},
                                                  {"presentation", "phone"},
                                                  {"width", 433.0},
                                                  {"height", 904.0},
                                                  {"phase", "preparingWorkspace"}}));
  // Changes a copy, because the original window is opened again for the time-out below.
  PreviewStartupWindowBridge::Window unnamed = window;
  unnamed.projectName = "";
  EXPECT_THAT(startup.open(unnamed), FailsWithCode("preview_startup_window_failed",
                                                   "Preview startup project name must not be "
                                                   "empty."));
  test::runTask(startup.update("org/p/s:phone", RivuPreviewStartupPhase::configuringSurface));
  EXPECT_EQ(native.calls.back().arguments,
            (Value{{"key", "org/p/s:phone"}, {"phase", "configuringSurface"}}));
  // Drops the earlier waiting lines, so that the next check can demand exactly one line.
  sink->clear();
  test::runTask(startup.fail("It broke.", "org/p/s:phone"));
  EXPECT_THAT(sink->lines(), ::testing::ElementsAre(
                                 ::testing::HasSubstr("Trevix Rivu startup surface fail failed: "
                                                      "preview_startup_window_failed")));

  // A silent native side: open fails with the time-out after 3 s, the others log it.
  native.answer = nullptr;
  // Both calls are pending before the clock moves, so a single step of 3 s runs out both limits.
  const Future<void> opening = toFuture(startup.open(window));
  const Future<void> updating =
      toFuture(startup.update("org/p/s:phone", RivuPreviewStartupPhase::ready));
  flushEvents();
  advance(3s);
  ASSERT_TRUE(opening.isDone() && updating.isDone());
  EXPECT_THAT(awaited(opening), FailsWithCode("timed_out"));
  // The same time-out ends the two calls differently: open carries the code timed_out, while
  // update completes without an error and leaves the reason in the log.
  EXPECT_FALSE(updating.hasError());
  EXPECT_THAT(sink->lines(), ::testing::Contains(::testing::HasSubstr(
                                 "Trevix Rivu startup surface update failed: The operation did "
                                 "not finish within 3000 ms.")));
}

}  // namespace preview_window_bridges_test
}  // namespace trevix
