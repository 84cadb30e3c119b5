/*
 * Tests cache maintenance from a single prune up to the schedule that repeats it and the holder
 * that starts the schedule. A prune does its work in real time, so the tests wait for it with
 * runTask or spinUntil, while the pause between two runs hangs on the manual clock and passes when
 * a test advances it. The fixture's service works on temporary cache and support folders and gets
 * its policy through a fake reader. The audit history in the support folder tells how many runs
 * came to their end.
 */
#include "platform/cache/rivu_cache_maintenance_controller.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "platform/cache/agent_cache_maintenance.h"
#include "platform/cache/cache_retention_policy_source.h"
#include "platform/cache/cache_test_support.h"
#include "platform/cache/fake_policy_reader.h"
#include "platform/cache/rivu_cache_retention_service.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CacheMaintenanceTest : public ::testing::Test {
 protected:
  CacheMaintenanceTest() : clock(test::realNow()) {}

  // Without a reader of its own, a test gets a policy document that sets the interval to 20
  // minutes, the figure the schedule test counts on.
  std::shared_ptr<RivuCacheRetentionService> service(
      std::shared_ptr<test::FakePolicyReader> reader = nullptr) {
    if (!reader) {
      reader = std::make_shared<test::FakePolicyReader>(
          test::FakePolicyReader::Mode::present, parseJson(R"({"maintenanceIntervalMinutes":20})"));
    }
    CacheLocations locations{(temp / "cache").string(), (temp / "support").string(),
                             (temp / "cache").string()};
    return std::make_shared<RivuCacheRetentionService>(
        clock, locations, RivuCacheRetentionPolicy::defaults(),
        std::make_shared<RivuFirestoreCacheRetentionPolicySource>(clock, reader));
  }
  // The history has one line per finished run; as long as there is no file, no run has been
  // recorded.
  std::size_t auditRuns() const {
    const fs::path audit = temp / "support/cache_maintenance/audit.jsonl";
    if (!fs::exists(audit)) return 0;
    std::istringstream in(test::readFile(audit));
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  test::TempDir temp;
  ManualClock clock;
};

TEST_F(CacheMaintenanceTest, APruneRunsOnTheWorkerAndAnswersItsSummary) {
  const auto retention = service();
  test::makeEntry(temp / "cache/agent_previews/build_cache/old", 10, clock.now() - 24h * 400);
  const RivuCachePruneSummary summary = test::runTask(retention->prune());
  EXPECT_EQ(summary.status, "completed");
  // Shows that the reader's document was used and not the defaults the service was built with.
  EXPECT_EQ(summary.policySource, "server");
  EXPECT_EQ(summary.removedEntries.size(), 1u);
  EXPECT_FALSE(retention->isRunning());
  ASSERT_TRUE(retention->lastResolvedPolicy());
  EXPECT_EQ(retention->lastResolvedPolicy()->maintenanceInterval(), 20min);
  // The stored file must read back as a summary equal to the one the caller got.
  EXPECT_EQ(RivuCachePruneSummary::fromMap(
                parseJson(test::readFile(temp / "support/cache_maintenance/last_run.json"))),
            summary);
}

TEST_F(CacheMaintenanceTest, OnlyOnePruneAtATime) {
  const auto retention = service();
  // Started but not waited for, so the first prune is still under way when the second is asked
  // for. The service counts as running from this call on.
  Future<RivuCachePruneSummary> first = toFuture(retention->prune());
  EXPECT_TRUE(retention->isRunning());
  EXPECT_THAT([&] { test::runTask(retention->prune()); },
              test::ThrowsCode<RivuPlatformFoundationException>(
                  "cache_maintenance_already_running", "Cache maintenance is already running."));
  // The refused call must not disturb the first prune, which still ends as completed.
  ASSERT_TRUE(test::spinUntil([&] { return first.isDone(); }, 30s));
  EXPECT_EQ(first.result().status, "completed");
  EXPECT_FALSE(retention->isRunning());
}

TEST_F(CacheMaintenanceTest, TheScheduleCountsTheIntervalFromTheEndOfEachRun) {
  const auto controller = std::make_shared<RivuCacheMaintenanceController>(clock, service());
  controller->start();
  controller->start();  // once only
  // The next timer is set when a run has ended, so a pending timer also tells that the first run
  // is over.
  ASSERT_TRUE(test::spinUntil([&] { return controller->hasPendingTimer(); }, 30s));
  EXPECT_EQ(auditRuns(), 1u);

  // 19 minutes fall short of the interval, and one more completes it. The manual clock stood still
  // during the prune, so the 20 minutes count in full from its end.
  clock.advance(19min);
  EXPECT_FALSE(controller->service()->isRunning());
  clock.advance(1min);  // the server's 20 minutes
  EXPECT_TRUE(controller->service()->isRunning());
  ASSERT_TRUE(test::spinUntil([&] { return controller->hasPendingTimer(); }, 30s));
  EXPECT_EQ(auditRuns(), 2u);
  controller->dispose();
  EXPECT_FALSE(controller->hasPendingTimer());
}

TEST_F(CacheMaintenanceTest, AfterDisposeDuringAPruneNoFurtherPruneStarts) {
  const auto controller = std::make_shared<RivuCacheMaintenanceController>(clock, service());
  controller->start();
  ASSERT_TRUE(controller->service()->isRunning());
  // Disposing does not cut off the prune under way. It may finish and write its audit line, but
  // its end must not set a timer for another.
  controller->dispose();
  ASSERT_TRUE(test::spinUntil([&] { return !controller->service()->isRunning(); }, 30s));
  // A condition that stays false makes this a plain wait of 50 ms, in which a timer set late, just
  // after the end of the prune, would still show up.
  test::spinUntil([] { return false; }, 50ms);
  EXPECT_FALSE(controller->hasPendingTimer());
  clock.advance(24h);
  EXPECT_FALSE(controller->service()->isRunning());
  EXPECT_EQ(auditRuns(), 1u);  // the prune in progress finished
  // A disposed controller stays stopped: starting it again has no effect.
  controller->start();
  EXPECT_FALSE(controller->service()->isRunning());
}

TEST_F(CacheMaintenanceTest, TheHolderStartsOnlyWhereLocalWorkRunsAndLogsAFailedStart) {
  test::ScopedEnvironment environment;
  auto sink = std::make_shared<MemoryLogSink>();
  DebugLog log(clock, sink);
  auto reader = std::make_shared<test::FakePolicyReader>();

  // A relative home folder makes the start fail. The holder has to log that and go on without a
  // controller; no exception may reach its caller.
  environment.set("HOME", "relative/home");
  {
    AgentCacheMaintenance holder(clock, log, reader);
    // Where no local work runs nothing is attempted, so even the unusable home folder leaves no
    // log line.
    holder.start(false);
    EXPECT_FALSE(holder.controller());
    EXPECT_TRUE(sink->lines().empty());
    holder.start(true);
    EXPECT_FALSE(holder.controller());
    ASSERT_EQ(sink->entries().size(), 1u);
    EXPECT_EQ(sink->entries()[0].text.rfind("Trevix Rivu cache maintenance could not start: ", 0),
              0u)
        << sink->entries()[0].text;
  }

  // With absolute folders in the environment the same call succeeds, and the prune stays inside
  // the temporary folder.
  environment.set("HOME", (temp / "home").string());
  environment.set("TREVIX_RIVU_CACHE_DIRECTORY", (temp / "cache").string());
  environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (temp / "support").string());
  AgentCacheMaintenance holder(clock, log, reader);
  holder.start(true);
  ASSERT_TRUE(holder.controller());
  EXPECT_TRUE(holder.controller()->isStarted());
  // Fetched before the holder is disposed, because the checks below still question the controller
  // after that.
  const auto controller = holder.controller();
  EXPECT_EQ(controller->service()->cacheDirectory(), (temp / "cache").string());
  EXPECT_FALSE(controller->service()->cacheDirectory() ==
               controller->service()->managedCacheDirectory());
  holder.dispose();
  EXPECT_TRUE(controller->isDisposed());
  ASSERT_TRUE(test::spinUntil([&] { return !controller->service()->isRunning(); }, 30s));
  // The prune begun by the start ran to its end in spite of the disposal.
  EXPECT_EQ(auditRuns(), 1u);
}

}  // namespace
}  // namespace trevix
