// The preview runtime service over a scripted runtime adapter: one chain per preview identity,
// reuse of a matching runtime and a fresh start when its check fails, a failed preparation, the
// self-exit of a runtime and of an older run's process, updates by hot reload falling back to a
// restart, stops, and a shutdown that ends a readiness wait in flight. The cache leases are the
// real ones, under a cache folder of the test's own.

#include "base/async/future.h"
#include "base/clock.h"
#include "base/enum_names.h"
#include "models/rivu_live_preview_request.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/scripted_runtime_adapter.h"
#include "support/error_matchers.h"
#include "support/host_folders.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace preview_runtime_service_test {

namespace fs = std::filesystem;
using State = PreviewRuntimeSessionState;
using test::FailsWithCode;
using test::runTask;
using ::testing::ElementsAre;

// An empty coroutine that gives reporters and exclusive sections a task to return. Keeping it
// separate lets the recorder's lambda stay an ordinary function: a lambda that is itself a
// coroutine reads its captures through the closure object, which may be gone when it resumes.
QCoro::Task<void> phaseNoted() {
  co_return;
}

class PreviewRuntimeServiceTest : public ::testing::Test {
 protected:
  // The host folders are redirected into the temporary folder before the service is created, so
  // that nothing it looks up from then on points at the real ones.
  PreviewRuntimeServiceTest() {
    test::useHostFolders(environment, temp.path());
    service = PreviewRuntimeService::create(clock, RuntimeAdapterRegistry({adapter, flutter}));
  }
  // The service is shut down while its adapters still work, and only then are leftover scripted
  // processes ended. After the shutdown test the service is already down, so a further shutdown
  // has to complete too. The temporary folder is declared first and therefore removed last.
  ~PreviewRuntimeServiceTest() override {
    runTask(service->shutdown());
    adapter->endEverything();
    flutter->endEverything();
  }

  fs::path runtimeFolder() const { return temp / "cache" / "primary-previews" / "proj" / "app"; }
  // Reads the leases from disk instead of asking the service. A folder that does not exist yet
  // counts as none, since iterating over it would throw, and files without the .json extension are
  // left out.
  std::size_t leaseCount() const {
    const fs::path folder = runtimeFolder() / RivuCacheRetentionWorker::kActivityFolderName;
    if (!fs::is_directory(folder)) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".json") ++count;
    return count;
  }

  // The ids are fixed, so all requests share one key and meet in the same chain and session. Just
  // the revision and the adapter key vary, which are what decides between reuse, reload, restart
  // and a change of adapter.
  PreviewRuntimeStartRequest request(std::string revision = std::string(40, 'a'),
                                     std::string adapterKey = "web") const {
    RivuPreviewSurface surface{.id = "app",
                               .organizationId = "org",
                               .projectId = "proj",
                               .repositoryId = "repo",
                               .name = "App",
                               .adapterKey = std::move(adapterKey),
                               .rootPath = ".",
                               .targetPlatform = "web",
                               .presentation = "desktop",
                               .preferredViewportWidth = 1440,
                               .preferredViewportHeight = 900,
                               .configuration = std::make_shared<const Value>(Value::object()),
                               .environmentVariableKeys = {"API", "KEY"},
                               .revision = 1};
    RivuPreviewInstance instance{.id = "primary-proj-app-1",
                                 .organizationId = "org",
                                 .projectId = "proj",
                                 .surfaceId = "app",
                                 .hostId = "host",
                                 .sourceRevision = std::move(revision)};
    return PreviewRuntimeStartRequest{
        .context = {.surface = std::move(surface),
                    .instance = std::move(instance),
                    .sourceDirectory = (temp / "lane").string(),
                    .runtimeDirectory = runtimeFolder().string(),
                    .usesMainCheckout = true,
                    .environment = {},
                    .publicUri = std::nullopt},
        .configuration = {{"presentLocalWindow", false}},
        .readinessTimeout = std::chrono::seconds(120)};
  }

  // The lambda is no coroutine, so a phase is noted at the moment the service calls it, even
  // before the returned task is awaited. Phases from several starts pile up in one list.
  PreviewStartupReporter recorder() {
    return [this](RivuPreviewStartupPhase phase) {
      phases.emplace_back(enumName(phase));
      return phaseNoted();
    };
  }

  // Dereferences the session without a check, so a start must have created one before this is
  // called.
  State stateOf() const { return service->sessionFor("org", "proj", "app")->state; }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  ManualClock clock;
  std::shared_ptr<test::ScriptedRuntimeAdapter> adapter =
      std::make_shared<test::ScriptedRuntimeAdapter>("web");
  // Its process ids begin at 501 and those of the web adapter at 1, so an id in an expectation
  // also tells which adapter ran the process.
  std::shared_ptr<test::ScriptedRuntimeAdapter> flutter =
      std::make_shared<test::ScriptedRuntimeAdapter>("flutterWeb", 501);
  std::shared_ptr<PreviewRuntimeService> service;
  std::vector<std::string> phases;
};

TEST_F(PreviewRuntimeServiceTest, TwoStartsInARowStartOnceThenReuseTheReadyRuntime) {
  std::vector<State> seen;
  // Notes the state at each notification, not each change of state, so the same state can follow
  // itself in the list.
  service->addListener([this, &seen] {
    if (const auto session = service->sessionFor("org", "proj", "app")) seen.push_back(session->state);
  });
  Future<PreviewRuntimeSession> first = toFuture(service->start(request(), recorder()));
  // Started before the first has had a chance to finish. Both have the same key, so this one
  // queues behind it, and waiting for the second is enough to read both results.
  Future<PreviewRuntimeSession> second = toFuture(service->start(request(), recorder()));
  ASSERT_TRUE(test::spinUntil([&] { return second.isDone(); }));
  EXPECT_EQ(first.result().state, State::ready);
  EXPECT_EQ(second.result().handle->processId, first.result().handle->processId);
  // The first five phases belong to the fresh start, the last three to the reuse, which skips
  // preparing and starting but still waits for the app and configures it.
  EXPECT_THAT(phases, ElementsAre("preparingRuntime", "startingRuntime", "waitingForApp",
                                  "configuringSurface", "ready", "waitingForApp",
                                  "configuringSurface", "ready"));
  // One prepare and one start for two requests; the second merely repeats wait and configure on
  // process 1.
  EXPECT_THAT(adapter->takeCalls(),
              ElementsAre("prepare " + std::string(40, 'a'), "start " + std::string(40, 'a'),
                          "wait 1", "configure 1", "wait 1", "configure 1"));
  EXPECT_THAT(seen, ElementsAre(State::preparing, State::starting, State::starting, State::ready,
                                State::ready));
  // Reusing a runtime does not add a second lease.
  EXPECT_EQ(leaseCount(), 1u);

  // A stop gives up the handle and the lease but keeps the session, which is why the project still
  // lists one.
  runTask(service->stop(request().key()));
  EXPECT_EQ(stateOf(), State::stopped);
  EXPECT_FALSE(service->sessionFor("org", "proj", "app")->handle);
  EXPECT_EQ(leaseCount(), 0u);
  EXPECT_THAT(service->sessionsForProject("org", "proj"), ::testing::SizeIs(1));
  EXPECT_THAT(service->sessionsForProject("org", "other"), ::testing::IsEmpty());
}

TEST_F(PreviewRuntimeServiceTest, AReuseWhoseCheckFailsStopsTheOldRuntimeAndStartsAFreshOne) {
  runTask(service->start(request()));
  // Empties the record, so the next comparison covers the second start alone.
  adapter->takeCalls();
  // An entry in failing is used up by one failure: the check of process 1 fails, and the wait for
  // process 2 then succeeds without the test removing anything.
  adapter->failing.insert("wait");
  const PreviewRuntimeSession session = runTask(service->start(request()));
  EXPECT_EQ(session.handle->processId, "2");
  // The old process is stopped before the new one is prepared, so the two do not run side by side
  // on one runtime folder.
  EXPECT_THAT(adapter->takeCalls(), ElementsAre("wait 1", "stop 1", "prepare " + std::string(40, 'a'),
                                                "start " + std::string(40, 'a'), "wait 2",
                                                "configure 2"));
  // Process 2 alone is left, with a single lease: the lease of the old run went with it.
  EXPECT_EQ(adapter->running, std::set<std::string>{"2"});
  EXPECT_EQ(leaseCount(), 1u);
}

TEST_F(PreviewRuntimeServiceTest, AFailedPreparationLeavesAFailedSessionWithoutHandleOrLease) {
  adapter->failing.insert("prepare");
  EXPECT_THAT(service->start(request()), FailsWithCode("scripted_prepare_failed"));
  EXPECT_EQ(stateOf(), State::failed);
  EXPECT_FALSE(service->sessionFor("org", "proj", "app")->handle);
  EXPECT_EQ(leaseCount(), 0u);
  // A session that exists but has no handle and a key that was never started are refused with the
  // same code.
  EXPECT_THAT(service->configure(Value::object(), request().key()),
              FailsWithCode("preview_runtime_not_ready",
                            "Start this preview before using its runtime controls."));
  EXPECT_THAT(service->configure(Value::object(), "org/proj/none"),
              FailsWithCode("preview_runtime_not_ready"));
  // A start that fails once the runtime runs stops it as well.
  adapter->failing.insert("configure");
  // The failure of prepare is already spent, so this start gets as far as a running process before
  // configure fails. The empty set shows that the process was stopped and not left behind.
  EXPECT_THAT(service->start(request()), FailsWithCode("scripted_configure_failed"));
  EXPECT_TRUE(adapter->running.empty());
  EXPECT_EQ(leaseCount(), 0u);
}

TEST_F(PreviewRuntimeServiceTest, ARuntimeThatEndsByItselfFailsItsSessionButAnOlderRunChangesNothing) {
  runTask(service->start(request()));
  // Ends process 1 outside any call to the service, which can learn of it only by watching the
  // process. The change therefore comes later and has to be waited for.
  adapter->exit("1", 1);
  ASSERT_TRUE(test::spinUntil([&] { return stateOf() == State::failed; }));
  EXPECT_FALSE(service->sessionFor("org", "proj", "app")->handle);
  EXPECT_EQ(leaseCount(), 0u);

  // A failed session does not block a new start; it gets a fresh process.
  EXPECT_EQ(runTask(service->start(request())).handle->processId, "2");
  // The restart ends process 2, whose watch then finds process 3 in the session.
  adapter->failing.insert("reload");
  const PreviewRuntimeSession restarted =
      runTask(service->updateSource(request(std::string(40, 'b'))));
  EXPECT_EQ(restarted.handle->processId, "3");
  EXPECT_FALSE(adapter->running.contains("2"));
  // The condition never holds, so this just lets pending work run for 20 ms and its result is
  // ignored. Without the pause the checks below could pass before the watch of process 2 had
  // reported.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(20));
  // If the watch did not compare its process with the one in the session, the end of process 2
  // would mark the healthy process 3 as failed and drop its lease.
  EXPECT_EQ(stateOf(), State::ready);
  EXPECT_EQ(leaseCount(), 1u);
}

TEST_F(PreviewRuntimeServiceTest, UpdatesReloadInPlaceFallBackToARestartAndFailWithoutLeavingALease) {
  runTask(service->start(request()));
  adapter->takeCalls();
  // The revision is the one already running, so the session comes back without a single call to
  // the adapter.
  const PreviewRuntimeSession same = runTask(service->updateSource(request()));
  EXPECT_EQ(same.handle->processId, "1");
  EXPECT_TRUE(adapter->takeCalls().empty());

  // A reload keeps process 1, yet both the handle and the context must move on to the new
  // revision; otherwise a later update would be compared with the old one.
  const PreviewRuntimeSession reloaded =
      runTask(service->updateSource(request(std::string(40, 'b'))));
  EXPECT_EQ(reloaded.handle->processId, "1");
  EXPECT_EQ(reloaded.handle->sourceRevision, std::string(40, 'b'));
  EXPECT_EQ(reloaded.context.instance.sourceRevision, std::string(40, 'b'));
  EXPECT_THAT(adapter->takeCalls(),
              ElementsAre("prepare " + std::string(40, 'b'), "reload 1 " + std::string(40, 'b'),
                          "configure 1"));

  adapter->failing.insert("reload");
  const PreviewRuntimeSession restarted =
      runTask(service->updateSource(request(std::string(40, 'c'))));
  EXPECT_EQ(restarted.handle->processId, "2");
  // The sources prepared for the reload serve the restart too, so there is no second prepare. The
  // process is new, however, so it has to be waited for and configured again.
  EXPECT_THAT(adapter->takeCalls(),
              ElementsAre("prepare " + std::string(40, 'c'), "reload 1 " + std::string(40, 'c'),
                          "restart 1", "wait 2", "configure 2"));

  // With both ways failing, the caller sees the error of the restart, the last one tried.
  adapter->failing = {"reload", "restart"};
  EXPECT_THAT(service->updateSource(request(std::string(40, 'd'))),
              FailsWithCode("scripted_restart_failed"));
  EXPECT_EQ(stateOf(), State::failed);
  EXPECT_EQ(leaseCount(), 0u);
  // An update needs a running runtime and does not start one: after the failure the caller has to
  // use start.
  EXPECT_THAT(service->updateSource(request(std::string(40, 'e'))),
              FailsWithCode("preview_runtime_not_ready"));
}

TEST_F(PreviewRuntimeServiceTest, AnotherAdapterStopsAndStartsAndStopsEndOrRemoveSessions) {
  // A reload makes no sense across adapters, so the web process is stopped and the same session
  // goes on with process 501 of the other adapter.
  runTask(service->start(request()));
  const PreviewRuntimeSession other =
      runTask(service->updateSource(request(std::string(40, 'b'), "flutterWeb")));
  EXPECT_EQ(other.adapter, flutter);
  EXPECT_TRUE(adapter->running.empty());
  EXPECT_EQ(flutter->running, std::set<std::string>{"501"});

  // Stopping a key without a session completes quietly.
  runTask(service->stop("org/proj/unknown"));
  // A stop that fails marks the session as failed but keeps its handle and lease, because the
  // process may still be running. That lets the second stop reach the same runtime and finish the
  // job.
  flutter->failing.insert("stop");
  EXPECT_THAT(service->stop(request().key()), FailsWithCode("scripted_stop_failed"));
  EXPECT_EQ(stateOf(), State::failed);
  ASSERT_TRUE(service->sessionFor("org", "proj", "app"));
  EXPECT_TRUE(service->sessionFor("org", "proj", "app")->handle);
  EXPECT_EQ(leaseCount(), 1u);
  runTask(service->stop(request().key()));
  EXPECT_EQ(stateOf(), State::stopped);
  EXPECT_EQ(leaseCount(), 0u);

  EXPECT_THAT(service->start(request(std::string(40, 'a'), "android")),
              FailsWithCode("runtime_adapter_unavailable",
                            "Trevix Rivu does not support the android preview runtime on this "
                            "host."));
}

TEST_F(PreviewRuntimeServiceTest, ShutdownEndsAReadinessWaitInFlightAndEverythingAfterIt) {
  // Keeps the start in its readiness wait, so the shutdown meets it halfway.
  adapter->holdReadiness = true;
  Future<PreviewRuntimeSession> starting = toFuture(service->start(request(), recorder()));
  // Waits until the process exists; an earlier shutdown would not show that a running process is
  // stopped.
  ASSERT_TRUE(test::spinUntil([&] { return adapter->running.size() == 1; }));
  int notified = 0;
  // Added after the start is under way, so it counts just the notifications from the shutdown
  // onwards.
  service->addListener([&notified] { ++notified; });
  Future<void> first = toFuture(service->shutdown());
  // A second shutdown during the first has to complete as well, rather than fail or hang.
  Future<void> second = toFuture(service->shutdown());
  ASSERT_TRUE(test::spinUntil([&] { return first.isDone() && second.isDone(); }));
  ASSERT_TRUE(starting.isDone());
  EXPECT_THAT(starting.error(), ::testing::NotNull());
  EXPECT_THAT([&] { starting.result(); }, test::ThrowsCode("preview_runtime_disposed"));
  EXPECT_TRUE(adapter->running.empty());
  EXPECT_EQ(leaseCount(), 0u);
  // Shutting down notifies no listener. The fixture leans on this: its destructor shuts the
  // service down when listeners that refer to a test's locals may still be registered.
  EXPECT_EQ(notified, 0);
  EXPECT_THAT(service->start(request()),
              FailsWithCode("preview_runtime_disposed", "This Preview runtime is shutting down."));
  // Exclusive work under an unrelated key is refused too, so the shutdown covers more than the
  // previews.
  EXPECT_THAT(service->runExclusive("k", [] { return phaseNoted(); }),
              FailsWithCode("preview_runtime_disposed"));
}

TEST(RuntimeAdapterRegistryTest, TwoAdaptersOfOneKeyAreRefused) {
  // The constructor throws directly instead of returning a failed task, so it is wrapped in a
  // lambda for the matcher to call. Keys are compared trimmed and without regard to case, which
  // makes " WEB " the same as "web".
  EXPECT_THAT(
      [] {
        RuntimeAdapterRegistry({std::make_shared<test::ScriptedRuntimeAdapter>("web"),
                                std::make_shared<test::ScriptedRuntimeAdapter>(" WEB ")});
      },
      test::ThrowsCode("duplicate_runtime_adapter",
                       "Every preview runtime adapter must have a unique key."));
}

}  // namespace preview_runtime_service_test
}  // namespace trevix
