// The resident preview service through its inspection hook, against a scripted native window
// service that follows the native program's rules, with engines that report ready as a preview
// engine's runtime does (or stay silent). Time is the test's.

#include "preview/resident/preview_service.h"
#include "base/async/future.h"
#include "base/async/post.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "preview/resident/preview_bridge_exception.h"
#include "preview/resident/preview_service_commands.h"
#include "preview/resident/preview_window_bridge.h"
#include "preview/support/scripted_preview_window_service.h"
#include "shell/inspection/inspection_extensions.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>

namespace trevix {
namespace preview_service_test {

using namespace std::chrono_literals;
using test::FailsWithCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The native side's key for a preview: project, ticket, owner and session as a JSON list. The
// commands pass the ticket as "t-1", and it appears here in upper case.
const std::string kUserKey = R"(["app","T-1","user","user"])";

template <typename T>
QCoro::Task<T> awaited(Future<T> future) {
  co_return co_await future;
}

// Holds the service, its inspection hook and the channel hub they share with the native side.
// Tests drive the service through commands and then check both its answers and the calls the
// native side recorded. Members are destroyed in reverse order, so the service goes first and the
// hub, which it merely points to, goes last.
class PreviewServiceTest : public test::ManualClockTest {
 protected:
  PreviewServiceTest() { service->registerServiceExtension(*extensions); }

  // A native side: engines answer ready with what their payload says, unless told not to.
  void withNativeSide() {
    native = std::make_unique<test::ScriptedPreviewWindowService>(
        hub, clock, [this](std::string payload) {
          // A list keeps its elements in place, so the pointers to this engine stay valid when
          // further engines are added.
          auto& engine = engines.emplace_back();
          const Value parsed = Value::parse(payload);
          // The runtime's answers to the native side's failure commands.
          engine.setLibraryMethodHandler(
              PreviewWindowBridge::kChannel,
              [](std::string, Value) -> QCoro::Task<Value> { co_return Value::object(); });
          // Read when an engine is created, so a change affects later engines and not those
          // already running.
          if (enginesReport) {
            // Posted so that the report goes out after this factory has returned and the native
            // service has received the engine.
            post([hub = &engine, parsed] {
              const MethodChannel channel(*hub, PreviewWindowBridge::kChannel);
              launch(
                  [channel, parsed]() -> QCoro::Task<void> {
                    // Repeats the identity, instance key, revision and source generation from the
                    // payload, so the report matches the configuration the engine was started
                    // with.
                    co_await channel.invokeMethod(
                        "ready", Value{{"identity", parsed.at("identity")},
                                       {"instanceKey", parsed.at("instanceKey")},
                                       {"revision", parsed.at("revision")},
                                       {"sourceVersion", 4},
                                       {"sourceGeneration", parsed.at("sourceGeneration")},
                                       {"boundaryKey", "trevix-code-preview-instance-viewport"}});
                  },
                  std::string("report a scripted preview ready"));
            });
          }
          return test::ScriptedPreviewWindowService::Engine{.hub = &engine};
        });
  }

  // For commands expected to succeed. Tests of failures call the extension directly, so that the
  // matcher receives the task.
  Value command(InspectionParameters parameters) {
    return test::runTask(extensions->call(PreviewService::kHookName, std::move(parameters)));
  }
  // emplace leaves a key that is already there, so whatever the caller passes wins over these
  // defaults.
  static InspectionParameters user(InspectionParameters more = {}) {
    more.emplace("projectId", "app");
    more.emplace("ticketLabel", "t-1");
    more.emplace("owner", "user");
    more.emplace("session", "user");
    return more;
  }
  // Uses the parameter names "project" and "ticket" where user() uses "projectId" and
  // "ticketLabel"; the hook takes either pair.
  static InspectionParameters agent(InspectionParameters more = {}) {
    more.emplace("project", "app");
    more.emplace("ticket", "t-1");
    more.emplace("owner", "agent-1");
    more.emplace("session", "s-1");
    return more;
  }
  // Queueing a wish returns before the work is done; this waits for the reconciliation and returns
  // the state it ended in.
  Value awaitUser() { return command(user({{"command", "await-user"}})); }

  ChannelHub hub;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink, Duration::zero());
  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  std::list<ChannelHub> engines;
  bool enginesReport = true;
  std::unique_ptr<test::ScriptedPreviewWindowService> native;
  // The hub belongs to the fixture, so the shared pointer gets a deleter that does nothing; an
  // ordinary one would delete a member.
  std::shared_ptr<PreviewService> service =
      PreviewService::create({.hub = std::shared_ptr<ChannelHub>(&hub, [](ChannelHub*) {}),
                              .clock = &clock,
                              .log = log,
                              .frames = nullptr});
};

TEST_F(PreviewServiceTest, AToggleOpensTheUsersPreviewStepByStepAndASecondClosesIt) {
  withNativeSide();
  // Without "desiredOpen" the command flips the current wish, here from closed to open, and
  // answers while the work is still to come.
  const Value queued = command(user({{"command", "queue-user-toggle"}}));
  EXPECT_EQ(queued.at("result").at("revision"), 1);
  EXPECT_EQ(queued.at("result").at("status"), "transitioning");
  const Value opened = awaitUser();
  EXPECT_EQ(opened.at("result").at("status"), "open");
  EXPECT_EQ(opened.at("result").at("actualOpen"), true);
  EXPECT_EQ(opened.at("registryCount"), 1);
  // Shows the order of the steps: the window appears in its startup form before it is configured,
  // and the configured preview is shown last.
  EXPECT_THAT(native->calls(), ElementsAre("create " + kUserKey, "showStartup " + kUserKey,
                                           "configure " + kUserKey, "show " + kUserKey));
  // The engine was configured with the service's configuration, keys sorted at every level.
  ASSERT_EQ(native->payloads().size(), 1u);
  const Value payload = Value::parse(native->payloads()[0]);
  EXPECT_EQ(payload.at("configuration").at("stateLabel"), "Phone preview");
  EXPECT_EQ(payload.at("configuration").at("messages").at(0).at("body"),
            PreviewService::kConfiguredInside);

  // The same command again flips the wish to closed and takes revision 2.
  command(user({{"command", "queue-user-toggle"}}));
  const Value closed = awaitUser();
  EXPECT_EQ(closed.at("result").at("status"), "closed");
  EXPECT_EQ(closed.at("result").at("revision"), 2);
  EXPECT_EQ(native->recordCount(), 0u);
  EXPECT_THAT(native->calls(), ::testing::Contains("close " + kUserKey));
}

TEST_F(PreviewServiceTest, RevisionsOnlyGrowAndAwaitUserChecksTheOneReconciled) {
  withNativeSide();
  struct Case {
    const char* revision;
    std::int64_t expected;
  };
  // Closed wishes: nothing to open, each reconciliation ends at once.
  const Case cases[] = {{"3", 3}, {"10", 10}, {"2", 11}, {"x", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    const Value queued = command(user(
        {{"command", "queue-user-toggle"}, {"desiredOpen", "false"}, {"revision", c.revision}}));
    EXPECT_EQ(queued.at("result").at("revision"), c.expected);
    // Finishes each wish before the next, so the last one reconciled is known to be revision 12.
    awaitUser();
  }
  EXPECT_THAT(extensions->call(PreviewService::kHookName,
                               user({{"command", "await-user"}, {"revision", "13"}})),
              FailsWithCode(PreviewServiceCommands::kCommandFailed,
                            "User preview reconciled revision 12; expected 13."));
  // An expected wish can be checked as well as a revision: the preview was last wished closed, so
  // awaiting it as open fails.
  EXPECT_THAT(extensions->call(PreviewService::kHookName,
                               user({{"command", "await-user"}, {"desiredOpen", "true"}})),
              FailsWithCode(PreviewServiceCommands::kCommandFailed,
                            "User preview reconciled a different intent."));
  // The agent's owner and session make no difference to await-user: it still reports the user's
  // preview of that project and ticket, at revision 12.
  EXPECT_THAT(
      extensions->call(PreviewService::kHookName,
                       agent({{"command", "await-user"}, {"revision", "1"}, {"session", "other"}})),
      FailsWithCode(PreviewServiceCommands::kCommandFailed,
                    "User preview reconciled revision 12; expected 1."));
  EXPECT_EQ(awaitUser().at("result").at("desiredOpen"), false);
}

TEST_F(PreviewServiceTest, ClosingWhileTheCreateIsPendingDisposesTheWindowAndEndsClosed) {
  withNativeSide();
  // Creates now hang until released, which leaves room for a second wish in between.
  native->holdCreates(true);
  command(user({{"command", "queue-user-toggle"}, {"desiredOpen", "true"}}));
  // Lets the create reach the native side first. Without this the closing wish could overtake it,
  // and no window would be pending.
  flushEvents();
  command(user({{"command", "queue-user-toggle"}, {"desiredOpen", "false"}}));
  // The create completes only now, when the wish is already closed, so the service has to remove a
  // window it no longer wants.
  native->releaseCreates();
  const Value closed = awaitUser();
  EXPECT_EQ(closed.at("result").at("status"), "closed");
  EXPECT_EQ(closed.at("result").at("revision"), 2);
  EXPECT_EQ(native->recordCount(), 0u);
  // The late window is neither configured nor closed like an open preview; it is disposed
  // directly.
  EXPECT_THAT(native->calls(), ::testing::Not(::testing::Contains("configure " + kUserKey)));
  EXPECT_THAT(native->calls(), ::testing::Contains("dispose " + kUserKey));
}

TEST_F(PreviewServiceTest, AFailedStepIsStoredAsItsCallsTextUntilTheNextWish) {
  // Without a native handler every call fails as the running program lacking the service.
  command(user({{"command", "queue-user-toggle"}}));
  const Value unavailable = awaitUser();
  const std::string missing = PreviewWindowBridge::kUnavailable;
  EXPECT_EQ(unavailable.at("result").at("status"), "error");
  // The text names the failed step, its code and its message, and then the failure of the cleanup
  // in the same form. Cleanup is tried even though the create itself failed.
  EXPECT_EQ(unavailable.at("result").at("failure"),
            "create (bridge-unavailable): " + missing +
                " Cleanup: dispose (bridge-unavailable): " + missing);

  withNativeSide();
  native->refuseNext("create", "preview_revision_conflict",
                     "Dispose the existing preview revision before creating a new one.");
  // States the wish outright, so the result does not depend on which way a bare toggle would flip
  // after the failure.
  command(user({{"command", "queue-user-toggle"}, {"desiredOpen", "true"}}));
  const Value refused = awaitUser();
  EXPECT_EQ(refused.at("result").at("status"), "error");
  EXPECT_THAT(refused.at("result").at("failure").get<std::string>(),
              StartsWith("create (preview_revision_conflict): Dispose the existing"));
  // Awaiting again returns the stored error and does not start another attempt.
  EXPECT_EQ(awaitUser().at("result").at("status"), "error");

  // An engine that never reports ready: the native side gives it up after its 7 s.
  enginesReport = false;
  command(user({{"command", "queue-user-toggle"}, {"desiredOpen", "true"}}));
  // Brings the service as far as waiting for readiness, so that the 7 s start before the clock is
  // moved.
  flushEvents();
  EXPECT_EQ(native->recordCount(), 1u);
  advance(7s);
  const Value timedOut = awaitUser();
  EXPECT_EQ(timedOut.at("result").at("failure"),
            "configure (preview_ready_timeout): The preview did not acknowledge readiness within "
            "7 seconds.");
  // The window given up after the timeout is removed and does not linger as a record.
  EXPECT_EQ(native->recordCount(), 0u);
}

TEST_F(PreviewServiceTest, DescribeAllNeedsAnExactIdentityAndAdoptsTheVisibleUserPreviews) {
  // A project without a ticket, owner and session is not enough to name a preview.
  EXPECT_THAT(extensions->call(PreviewService::kHookName, {{"projectId", "app"}}),
              FailsWithCode(PreviewServiceCommands::kCommandFailed,
                            PreviewServiceCommands::kIdentityRequired));
  // A bare call is "describe-all", which needs the identity too.
  EXPECT_THAT(extensions->call(PreviewService::kHookName, {}),
              FailsWithCode(PreviewServiceCommands::kCommandFailed,
                            PreviewServiceCommands::kIdentityRequired));
  // Both refusals above were logged, and nothing else was.
  EXPECT_THAT(sink->lines(), ::testing::Each(HasSubstr("Resident preview command failed: ")));

  // Without a native side the registry is unreadable: cache and intents stay as they were.
  EXPECT_EQ(command(user({{"command", "describe-all"}})).at("registryCount"), 0);

  // A native side that already shows the user's preview of another revision (an earlier run).
  withNativeSide();
  // Speaks to the native side directly over the service's own hub, so the service does not learn
  // of this window from its own calls.
  const MethodChannel channel(hub, PreviewWindowBridge::kChannel);
  const PreviewInstanceIdentity identity = PreviewInstanceIdentity::user("app", "t-1");
  // Takes the service's own configuration for this identity, so the window differs from what the
  // service would open just in its revision.
  const PreviewInstanceConfiguration configuration = service->configurationFor(identity, {});
  // The window is created, configured and then shown, the same order the service follows.
  test::runTask(
      channel.invokeMethod("create", Value{{"identity", identity.toMap()}, {"revision", 7}}));
  test::runTask(channel.invokeMethod("configure", Value{{"identity", identity.toMap()},
                                                        {"revision", 7},
                                                        {"configuration", configuration.toMap()}}));
  test::runTask(channel.invokeMethod("show", Value{{"identity", identity.toMap()}}));

  const Value adopted = command(user({{"command", "describe-all"}}));
  EXPECT_EQ(adopted.at("registryCount"), 1);
  const Value& state = adopted.at("users").at(0);
  // The service, which has queued no wish yet, takes over the window's revision 7 and records the
  // wish as open.
  EXPECT_EQ(state.at("revision"), 7);
  EXPECT_EQ(state.at("desiredOpen"), true);
  EXPECT_EQ(state.at("status"), "open");
  // Still one window: the visible preview was adopted, not replaced.
  EXPECT_EQ(native->recordCount(), 1u);
}

TEST_F(PreviewServiceTest, UnknownCommandsFailAndAreLogged) {
  EXPECT_THAT(extensions->call(PreviewService::kHookName, user({{"command", "explode"}})),
              FailsWithCode(PreviewServiceCommands::kCommandFailed, "Unknown command."));
  // A blank command is not the same as a missing one: a missing command means "describe-all",
  // while blanks are refused as unknown.
  EXPECT_THAT(extensions->call(PreviewService::kHookName, user({{"command", "  "}})),
              FailsWithCode(PreviewServiceCommands::kCommandFailed, "Unknown command."));
  ASSERT_FALSE(sink->lines().empty());
  EXPECT_THAT(sink->lines().front(), HasSubstr("Resident preview command failed: "));
}

TEST_F(PreviewServiceTest, NativeEventsCloseRetryOrFailByTheirOwner) {
  withNativeSide();
  command(user({{"command", "queue-user-toggle"}}));
  awaitUser();
  // A preview created without being shown still has a native record, which makes two together with
  // the user's.
  command(agent({{"command", "agent-create"}, {"show", "false"}}));
  const std::string agentKey = R"(["app","T-1","agent-1","s-1"])";
  EXPECT_EQ(native->recordCount(), 2u);

  // For an agent's preview the request disposes the window; the user's preview is left alone, so
  // the count goes from 2 to 1.
  native->emitEvent(agentKey, "requestClose");
  // Polls the native side, because await-user reports on the user's preview and not on the
  // agent's.
  ASSERT_TRUE(test::spinUntil([&] { return native->recordCount() == 1u; }));
  native->emitEvent(kUserKey, "failure");
  // Lets the event reach the service first; otherwise the await could return the state from before
  // it.
  flushEvents();
  EXPECT_EQ(awaitUser().at("result").at("failure"), PreviewService::kWindowFailure);
  // For the user's preview the same request becomes a wish to be closed, and it also clears away
  // the failed window.
  native->emitEvent(kUserKey, "requestClose");
  flushEvents();
  const Value closed = awaitUser();
  EXPECT_EQ(closed.at("result").at("desiredOpen"), false);
  EXPECT_EQ(closed.at("result").at("status"), "closed");
  EXPECT_EQ(native->recordCount(), 0u);
}

TEST_F(PreviewServiceTest, AgentPreviewsNeedAnotherOwnerAndAreDisposedWhenTheyFail) {
  withNativeSide();
  // The user's own identity is refused before anything is sent to the native side, as the empty
  // call list shows.
  EXPECT_THAT(
      extensions->call(PreviewService::kHookName, user({{"command", "agent-create"}})),
      FailsWithCode(PreviewServiceCommands::kCommandFailed, PreviewService::kAgentOwnerRequired));
  EXPECT_TRUE(native->calls().empty());
  EXPECT_THAT(
      extensions->call(PreviewService::kHookName,
                       agent({{"command", "agent-create"}, {"simulateFailure", "configuration"}})),
      FailsWithCode(PreviewServiceCommands::kCommandFailed, PreviewService::kInjectedFailure));
  EXPECT_EQ(native->recordCount(), 0u);
  // Exactly two calls: the injected failure comes before any configure is sent, and the window
  // already created is disposed.
  EXPECT_THAT(native->calls(), ElementsAre(HasSubstr("create"), HasSubstr("dispose")));

  // The identity is free again after the disposal. Without a "show" parameter the preview is shown
  // as well.
  const Value created = command(agent({{"command", "agent-create"}, {"state", "Agent check"}}));
  EXPECT_EQ(created.at("result").at("ready"), true);
  EXPECT_EQ(created.at("result").at("visible"), true);
  const Value payload = Value::parse(native->payloads().back());
  EXPECT_EQ(payload.at("configuration").at("stateLabel"), "Agent check");
  // Despite its name the command acts on the identity it is given, here the agent's, as the native
  // record shows.
  command(agent({{"command", "set-user-failure"}, {"failure", "Try again."}}));
  EXPECT_EQ(native->describe(R"(["app","T-1","agent-1","s-1"])")->at("failure"), "Try again.");
  command(agent({{"command", "agent-dispose"}}));
  EXPECT_EQ(native->recordCount(), 0u);
  // Describing a disposed preview is not an error; the answer simply has no "result".
  EXPECT_EQ(command(agent({{"command", "agent-describe"}})).contains("result"), false);
}

TEST_F(PreviewServiceTest, SourceSelectionWaitsItsLimitForASignalNothingSends) {
  // Started as a future and not run to its end, because it can finish only after the test has
  // moved the clock.
  const Future<Value> waiting = toFuture(
      extensions->call(PreviewService::kHookName, user({{"command", "select-source-project"}})));
  // Starts the command's wait before the clock moves, so the full 8000 ms are measured from here.
  flushEvents();
  // One millisecond short of the limit it must still be waiting; 7999 + 1 = 8000 then ends it.
  advance(7999ms);
  EXPECT_FALSE(waiting.isDone());
  advance(1ms);
  ASSERT_TRUE(waiting.isDone());
  EXPECT_THAT(awaited(waiting), FailsWithCode(PreviewServiceCommands::kCommandFailed,
                                              "The operation did not finish within 8000 ms."));
}

}  // namespace preview_service_test
}  // namespace trevix
