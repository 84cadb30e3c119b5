// A preview engine's runtime on its own engine hub, with a scripted native side answering its
// ready report and the app's content scripted: what it reads of its payload, what it reports and
// when, how it answers the native side's failure commands and its own inspection hook.

#include "base/async/future.h"
#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/log.h"
#include "preview/runtime/preview_engine_frames.h"
#include "preview/runtime/preview_instance_runtime_impl.h"
#include "shell/inspection/inspection_extensions.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <QtCore/QObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace preview_instance_runtime_test {

using namespace std::chrono_literals;
using test::FailsWithCode;

// One name serves three places: the scripted handler set in the fixture's constructor, the channel
// handed to the runtime, and the native end that callNative opens. They have to agree, or reports
// and commands miss each other in the hub.
const char* kChannel = "velmora/preview_window_service";

// An engine whose frames end at once and never reach a window.
class ImmediateFrames final : public PreviewEngineFrames {
 public:
  // The clock is kept by reference, so it has to outlive this object, which the runtime holds
  // through a shared pointer.
  explicit ImmediateFrames(Clock& clock) : m_clock(clock) {}
  QCoro::Task<void> endOfFrame(Duration) override { co_return; }
  // Nothing completes the completer, so the wait can end only through the timeout, once the manual
  // clock has moved by the full limit. That makes the runtime's own bound measurable in the hook
  // test.
  QCoro::Task<void> rasterizedFrame(Duration limit) override {
    const Completer<void> never;
    co_await withTimeout(m_clock, limit, never.future());
  }

 private:
  Clock& m_clock;
};

// The app's content: a plain object; it holds the ready report back while `hold` is set.
class ScriptedApp final : public PreviewAppIntegrations {
 public:
  // The deferral is registered before the content is returned, while the runtime is still
  // preparing. A test therefore sets `hold` before it calls start().
  std::unique_ptr<QObject> projectContent(
      std::shared_ptr<PreviewInstanceRuntime> runtime) override {
    if (hold) runtime->deferReadyUntil(held.future());
    return std::make_unique<QObject>();
  }
  bool hold = false;
  Completer<void> held;
};

class PreviewInstanceRuntimeTest : public test::ManualClockTest {
 protected:
  // The handler is in place before a runtime exists, so the first ready report already finds
  // someone to answer it.
  PreviewInstanceRuntimeTest() {
    hub.setMethodHandler(kChannel,
                         [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                           // The report is recorded before a refusal is thrown, so a refused
                           // report is still listed. `clock.now()` is manual time, which lets a
                           // test measure exactly when the report came.
                           reports.push_back({method, arguments, clock.now()});
                           if (refusal) throw *refusal;
                           co_return Value::object();
                         });
  }

  // Takes `app`, `extensions` and `isolateId` as they are at the call, so tests change them
  // beforehand. The payload travels as JSON text in a single argument. Running start() to its end
  // does not mean that ready was reported: with `hold` set it returns while preparation is still
  // waiting, and tests flush events before they look at `reports`.
  void start(Value payload) {
    runtime = PreviewInstanceRuntimeImpl::create(
        {.settings = {.channel = std::make_shared<MethodChannel>(hub, kChannel), .appAdapter = app},
         .extensions = extensions,
         .clock = &clock,
         .log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>()),
         .backendApp = nullptr,
         .preferences = nullptr,
         .frames = std::make_shared<ImmediateFrames>(clock),
         .mountView = {},
         .isolateId = isolateId});
    test::runTask(runtime->start({payload.dump()}));
  }
  // Opening the channel at its library end turns the direction round: the call reaches the handler
  // of the runtime, not the scripted one above, which would answer with an empty object.
  Value callNative(const std::string& method, Value arguments) {
    const MethodChannel native(hub, kChannel, ChannelEnd::library);
    return test::runTask(native.invokeMethod(method, std::move(arguments)));
  }
  Value inspect(InspectionParameters parameters) {
    return test::runTask(
        extensions->call(PreviewInstanceRuntimeImpl::kHookName, std::move(parameters)));
  }
  // The ticket is lower case on purpose: the instance key shows it as "T-1", while the identity is
  // still built from "t-1".
  static Value identity() {
    return Value{{"project", "app"}, {"ticket", "t-1"}, {"owner", "user"}, {"session", "s-1"}};
  }

  struct Report {
    std::string method;
    Value arguments;
    Instant at;
  };
  ChannelHub hub;
  std::shared_ptr<ScriptedApp> app = std::make_shared<ScriptedApp>();
  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  // Left empty, the ready report has no `isolateId` key at all.
  std::optional<std::string> isolateId;
  std::optional<ChannelError> refusal;
  std::vector<Report> reports;
  // Declared last and so released first: the hub, the app and the extensions still exist while
  // this reference is dropped.
  std::shared_ptr<PreviewInstanceRuntimeImpl> runtime;
};

// With a `configuration` key present, the `identity` and `sourceVersion` beside it are ignored.
// Both are plain strings here, so reading either would show up in the report.
TEST_F(PreviewInstanceRuntimeTest, ReadsItsPayloadAndReportsReadyWithItsSource) {
  isolateId = "isolates/1";
  start(Value{{"configuration", {{"identity", identity()}, {"sourceGeneration", 3}}},
              {"identity", "not read"},
              {"sourceVersion", "not read"}});
  flushEvents();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "ready");
  // The whole map is compared, so an additional key fails as surely as a missing one. The payload
  // names no revision, and 1 is reported.
  EXPECT_EQ(reports[0].arguments,
            (Value{{"identity", PreviewInstanceIdentity("app", "t-1", "user", "s-1").toMap()},
                   {"instanceKey", R"(["app","T-1","user","s-1"])"},
                   {"revision", 1},
                   {"sourceVersion", 4},
                   {"sourceGeneration", 3},
                   {"boundaryKey", "trevix-code-preview-instance-viewport"},
                   {"isolateId", "isolates/1"}}));
  EXPECT_TRUE(runtime->isReady());
  // Without a backend the preview still runs; the description says why it has no data.
  const Value described = runtime->describe();
  EXPECT_EQ(described.at("failure"),
            "Project data initialization failed: This preview engine has no backend.");
  // The size used when the payload names no presentation; the next test gets 1280 by 720 from
  // "desktop".
  EXPECT_EQ(described.at("viewportWidth"), 433);
  EXPECT_EQ(described.at("viewportHeight"), 904);
  EXPECT_EQ(described.at("ready"), true);
}

// Without a `configuration` key the top level itself is the configuration. The presentation is
// trimmed and lowered before it is matched, so " Desktop " selects the desktop size.
TEST_F(PreviewInstanceRuntimeTest, APayloadThatIsTheConfigurationIsReadAsIt) {
  start(Value{{"identity", identity()}, {"presentation", " Desktop "}, {"revision", 6}});
  flushEvents();
  EXPECT_EQ(runtime->revision(), 6);
  const Value described = runtime->describe();
  EXPECT_EQ(described.at("presentation"), "desktop");
  EXPECT_EQ(described.at("viewportWidth"), 1280);
  EXPECT_EQ(described.at("viewportHeight"), 720);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].arguments.contains("isolateId"));
}

TEST_F(PreviewInstanceRuntimeTest, APreparationThatNeverEndsIsReportedWellBeforeTheNativeLimit) {
  app->hold = true;
  const Instant started = clock.now();
  start(Value{{"configuration", {{"identity", identity()}}}});
  flushEvents();
  EXPECT_TRUE(reports.empty());
  // 4999 ms and then 1 ms pin the bound at exactly 5000 ms: nothing is reported just before it,
  // and one report follows at it.
  advance(4999ms);
  flushEvents();
  EXPECT_TRUE(reports.empty());
  advance(1ms);
  flushEvents();
  ASSERT_EQ(reports.size(), 1u);
  // The native side gives a preview up 7 s after its engine started.
  EXPECT_LT(reports[0].at - started, 7s);
  EXPECT_EQ(runtime->failure(), "Preview preparation failed: It did not finish within 5 seconds.");
  // A failed preparation does not stop readiness. The report still goes out and is accepted, and
  // the failure is kept beside it.
  EXPECT_TRUE(runtime->isReady());
  // A preparation that fails on its own is reported with its own sentence.
  reports.clear();
  // The first runtime was given the old completer's future, so the second run gets a completer of
  // its own. The new extensions object likewise keeps the second runtime's hook apart from the
  // first one's.
  app->held = Completer<void>();
  runtime.reset();
  extensions = std::make_shared<InspectionExtensions>();
  start(Value{{"configuration", {{"identity", identity()}}}});
  app->held.completeError(std::make_exception_ptr(Error("invalid_state", "Could not load.")));
  flushEvents();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(runtime->failure(), "Preview preparation failed: Could not load.");
}

// Readiness depends on the native side accepting the report. The refusal's message becomes the
// failure word for word, without the "Preview preparation failed:" prefix.
TEST_F(PreviewInstanceRuntimeTest, ARefusedReadyReportLeavesItNotReadyWithTheRefusal) {
  refusal = ChannelError("stale_preview_ready",
                         "The preview ready acknowledgement did not match its configured source.");
  start(Value{{"configuration", {{"identity", identity()}}}});
  flushEvents();
  EXPECT_FALSE(runtime->isReady());
  EXPECT_EQ(runtime->failure(),
            "The preview ready acknowledgement did not match its configured source.");
}

TEST_F(PreviewInstanceRuntimeTest, AnswersTheNativeSidesCommandsWithItsDescription) {
  start(Value{{"configuration", {{"identity", identity()}}}});
  flushEvents();
  struct Case {
    const char* method;
    Value arguments;
    std::optional<std::string> failure;
  };
  // The order matters, because each case starts from the failure the one before it left. The map
  // without a `failure` key has to remove "As text.", and clearFailure has to remove "3", which
  // came from a number turned into text.
  const Case cases[] = {
      {"setFailure", Value{{"failure", "Broken."}}, "Broken."},
      {"setFailure", "As text.", "As text."},
      {"setFailure", Value{{"other", 1}}, std::nullopt},
      {"setFailure", 3, "3"},
      {"clearFailure", Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const Value answered = callNative(c.method, c.arguments);
    EXPECT_EQ(runtime->failure(), c.failure);
    // With no failure the key is absent from the answer, not present with a null.
    EXPECT_EQ(answered.contains("failure"), c.failure.has_value());
    EXPECT_EQ(answered.at("identityKey"), R"(["app","T-1","user","s-1"])");
  }
  // An unknown method is answered with null and does not raise an error.
  EXPECT_EQ(callNative("somethingElse", Value::object()), nullptr);
  // A configuration applied later replaces the one it started with.
  const Value configured = callNative(
      "configure", Value{{"configuration", {{"identity", identity()}, {"sourceGeneration", 9}}},
                         {"revision", 5}});
  // Here `revision` stands beside `configuration` and is read, unlike the extra keys next to the
  // starting configuration.
  EXPECT_EQ(configured.at("revision"), 5);
  EXPECT_EQ(configured.at("sourceGeneration"), 9);
  // The matcher needs the unfinished task, whereas callNative would already have run it.
  const MethodChannel native(hub, kChannel, ChannelEnd::library);
  EXPECT_THAT(native.invokeMethod("configure", "not a map"),
              FailsWithCode<ChannelError>("format_error", "Preview configuration is invalid."));
}

TEST_F(PreviewInstanceRuntimeTest, ItsHookSetsAndClearsTheFailureAndWaitsBoundedForFrames) {
  start(Value{{"configuration", {{"identity", identity()}}}});
  flushEvents();
  EXPECT_EQ(inspect({}).at("projectId"), "app");
  EXPECT_EQ(inspect({{"command", "set-failure"}}).at("failure"),
            PreviewInstanceRuntimeImpl::kDefaultInspectionFailure);
  EXPECT_EQ(inspect({{"command", "set-failure"}, {"failure", "Mine."}}).at("failure"), "Mine.");
  EXPECT_FALSE(inspect({{"command", "clear-failure"}}).contains("failure"));
  EXPECT_THAT(extensions->call(PreviewInstanceRuntimeImpl::kHookName, {{"command", "bogus"}}),
              FailsWithCode("extension_failed", PreviewInstanceRuntimeImpl::kUnknownCommand));
  // Held as a future, because running it to its end would block: the wait finishes only when the
  // test advances the clock.
  const Future<Value> waiting = toFuture(extensions->call(PreviewInstanceRuntimeImpl::kHookName,
                                                          {{"command", "await-visible-frame"}}));
  flushEvents();
  advance(4999ms);
  EXPECT_FALSE(waiting.isDone());
  advance(1ms);
  ASSERT_TRUE(waiting.isDone());
  // ImmediateFrames never delivers a rasterized frame, so after 4999 + 1 ms the wait ends in an
  // error.
  EXPECT_TRUE(waiting.hasError());

  // Only the first render failure is kept.
  runtime->reportRenderError("first");
  runtime->reportRenderError("second");
  EXPECT_EQ(runtime->failure(), "Integrated project render failed: first");
}

}  // namespace preview_instance_runtime_test
}  // namespace trevix
