/*
 * Checks that a lease keeps a cache entry from being pruned while it is held and leaves a stamp of
 * the last use when it is released. The fixture prepares one owned cache root in a temporary
 * folder and shares a manual clock between leases and worker calls, so renewal, expiry and waits
 * for a gate happen when a test moves the clock. Acquiring and releasing are tasks that may wait
 * on that clock, so both go through driveWithClock. The outcome is then read from the control
 * files or through the worker's inspection and prune.
 */
#include "platform/cache/rivu_cache_activity_lease.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "platform/cache/cache_test_support.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace trevix {
namespace {

using test::ThrowsCode;
using ::testing::_;

namespace fs = std::filesystem;
using Worker = RivuCacheRetentionWorker;
using namespace std::chrono_literals;

class CacheActivityLeaseTest : public ::testing::Test {
 protected:
  CacheActivityLeaseTest() : clock(test::realNow()) {
    fs::create_directories(temp / "cache");
    // Canonical, because the tests compare paths as text and the temporary folder may itself lie
    // behind a link.
    root = canonicalPath(temp / "cache").string();
    Worker::prepareCacheRoot(clock, root, false);
    entry = root + "/agent_previews/build_cache/preview-1";
  }

  std::shared_ptr<RivuCacheActivityLease> acquire(const std::string& path) {
    // Steps of 25 ms: a wait of two seconds for a busy gate takes about 80 of them, far from the
    // 10000 at which driveWithClock gives up.
    return test::driveWithClock(clock, RivuCacheActivityLease::acquire(clock, root, false, path),
                                25ms);
  }
  void release(const std::shared_ptr<RivuCacheActivityLease>& lease) {
    test::driveWithClock(clock, lease->release(), 25ms);
  }
  RivuCacheEntrySnapshot inspect() {
    return Worker::inspectEntry(root, entry, RivuCacheFamily::agentPreviewBuilds, clock.now());
  }

  test::TempDir temp;
  ManualClock clock;
  std::string root;
  std::string entry;
};

TEST_F(CacheActivityLeaseTest, AMissingEntryIsCreatedAndProtectedAtOnce) {
  const auto lease = acquire(entry);
  EXPECT_EQ(lease->entryPath(), entry);
  EXPECT_EQ(lease->leaseId().size(), 24u);
  EXPECT_EQ(lease->leaseFile(), entry + "/.trevix-code-cache-active/" + lease->leaseId() + ".json");
  const Value file = parseJson(test::readFile(lease->leaseFile()));
  EXPECT_EQ(file["leaseId"], lease->leaseId());
  // The clock has not moved since the expiry was written, so the two times match exactly.
  EXPECT_EQ(file["expiresAt"], (clock.now() + 12h).toIso8601());
  EXPECT_EQ(test::readFile(lease->leaseFile()).back(), '\n');
  EXPECT_TRUE(inspect().isActive);
  EXPECT_FALSE(inspect().isUnsafe);
  EXPECT_FALSE(fs::exists(entry + ".trevix-code-operation-gate"));  // released after acquiring
  EXPECT_TRUE(fs::exists(root + "/.trevix-code-cache-root.json"));
  release(lease);
}

TEST_F(CacheActivityLeaseTest, PathsOutsideTheRootAreRefusedAndNothingIsCreated) {
  test::TempDir outside;
  EXPECT_THROW(acquire((outside.path() / "entry").string()), RivuPlatformFoundationException);
  EXPECT_FALSE(fs::exists(outside.path() / "entry"));
  // The link lies inside the root but leads out of it. The path as text starts with the root, so
  // the place it resolves to has to decide.
  fs::create_directory_symlink(outside.path(), fs::path(root) / "escape");
  EXPECT_THAT([&] { acquire(root + "/escape/entry"); },
              test::ThrowsCode<RivuPlatformFoundationException>("path_outside_managed_root"));
  EXPECT_FALSE(fs::exists(outside.path() / "entry"));
  EXPECT_THROW(acquire("relative/entry"), RivuPlatformFoundationException);
  EXPECT_THROW(acquire(root), RivuPlatformFoundationException);  // the root itself
}

TEST_F(CacheActivityLeaseTest, TwoLeasesAndTheStampOfTheLastUse) {
  const auto first = acquire(entry);
  const auto second = acquire(entry);
  EXPECT_NE(first->leaseId(), second->leaseId());
  // With one lease still held, the entry stays active and the shared lease folder stays in place;
  // the release of the last lease removes that folder.
  release(first);
  EXPECT_TRUE(inspect().isActive);
  EXPECT_TRUE(fs::exists(entry + "/.trevix-code-cache-active"));
  // An hour passes so that the stamp of the release can be told from the time of acquiring.
  clock.advance(1h);
  release(second);
  EXPECT_FALSE(fs::exists(entry + "/.trevix-code-cache-active"));
  EXPECT_EQ(Worker::readEntryMetadata(entry + "/.trevix-code-cache-entry.json"), clock.now());
  EXPECT_EQ(inspect().lastUsedAt, clock.now());
  EXPECT_FALSE(inspect().isActive);

  // Releasing again writes nothing.
  const Instant stamped = clock.now();
  // Moved on again, because a second stamp written at the same time would look like the first.
  clock.advance(1h);
  release(second);
  EXPECT_TRUE(second->isReleased());
  EXPECT_EQ(Worker::readEntryMetadata(entry + "/.trevix-code-cache-entry.json"), stamped);
}

TEST_F(CacheActivityLeaseTest, TheLeaseRenewsItselfUntilReleased) {
  const auto lease = acquire(entry);
  for (int round = 1; round <= 2; ++round) {
    // Half of the 12 hours of validity. The lease has then rewritten its expiry, so after 6 hours
    // the file says hour 18, and after 12 hours it says hour 24.
    clock.advance(6h);
    EXPECT_EQ(parseJson(test::readFile(lease->leaseFile()))["expiresAt"],
              (clock.now() + 12h).toIso8601())
        << round;
  }
  release(lease);
  // A renewal timer that outlived the release would go on firing for an entry that is no longer in
  // use.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
  EXPECT_FALSE(fs::exists(lease->leaseFile()));
}

TEST_F(CacheActivityLeaseTest, ALeaseProtectsItsEntryUntilItsExactExpiry) {
  const auto lease = acquire(entry);
  const std::optional<Instant> expiresAt =
      parseIso8601(parseJson(test::readFile(lease->leaseFile()))["expiresAt"].get<std::string>());
  ASSERT_TRUE(expiresAt);
  EXPECT_EQ(*expiresAt, clock.now() + RivuCacheActivityLease::kValidity);
  // The time is handed to the inspection instead of being set on the clock, since moving the clock
  // would let the lease renew itself and shift the expiry under test.
  const auto activeAt = [&](Instant now) {
    return Worker::inspectEntry(root, entry, RivuCacheFamily::agentPreviewBuilds, now).isActive;
  };
  // The end is exclusive: one microsecond earlier the lease still holds, at the expiry itself it
  // does not.
  EXPECT_TRUE(activeAt(*expiresAt - std::chrono::microseconds(1)));
  EXPECT_FALSE(activeAt(*expiresAt));
  release(lease);
}

TEST_F(CacheActivityLeaseTest, PruneMarkersAndABusyGate) {
  fs::create_directories(entry);
  const std::string marker = entry + ".trevix-code-pruning.json";
  auto writeMarker = [&](Instant expiresAt) {
    test::writeFile(marker,
                    test::controlJson(R"("purpose":"prune","token":")" + std::string(32, 'a') +
                                      R"(","expiresAt":")" + expiresAt.toIso8601() + "\""));
  };
  // A marker in force turns the lease away, and the failed attempt may leave neither a lease
  // folder nor a gate behind.
  writeMarker(clock.now() + 10min);
  EXPECT_THAT([&] { acquire(entry); }, ThrowsCode(_, "Cache entry is being pruned."));
  EXPECT_FALSE(fs::exists(entry + "/.trevix-code-cache-active"));
  EXPECT_FALSE(fs::exists(entry + ".trevix-code-operation-gate"));

  // Once expired, the marker no longer blocks, and acquiring clears it away.
  writeMarker(clock.now() - 1s);
  const auto lease = acquire(entry);
  EXPECT_FALSE(fs::exists(marker));
  release(lease);

  // This test holds the gate itself, so nothing frees it while the clock is driven, and the lease
  // gives up after its two seconds.
  const auto gate = Worker::tryAcquireOperationGate(clock, entry, "prune");
  ASSERT_TRUE(gate);
  const Instant start = clock.now();
  EXPECT_THAT([&] { acquire(entry); }, ThrowsCode(_, "Cache activity gate is busy."));
  EXPECT_GE(clock.now() - start, Duration(2s));
  Worker::releaseOperationGate(*gate);
}

TEST_F(CacheActivityLeaseTest, EntriesThatAreNotRealFoldersAreRefused) {
  test::writeFile(entry, "a file");
  EXPECT_THAT([&] { acquire(entry); }, ThrowsCode(_, "Cache activity entry is unsafe."));
  fs::remove(entry);
  // Now the entry is a real folder, but a file sits where the lease folder belongs. The gate must
  // be gone although the attempt failed, or the next one would have to wait for it to lapse.
  test::writeFile(entry + "/.trevix-code-cache-active", "a file");
  EXPECT_THAT([&] { acquire(entry); }, ThrowsCode(_, "Cache activity directory is unsafe."));
  EXPECT_FALSE(fs::exists(entry + ".trevix-code-operation-gate"));
}

TEST_F(CacheActivityLeaseTest, APruneDuringALeaseRemovesNothingAndTheReleaseKeepsItYoung) {
  const auto lease = acquire(entry);
  test::writeFile(entry + "/bundle.js", std::string(100, 'x'));
  // Every file time now lies 400 days back, the lease file's included, so age alone would condemn
  // the entry and the lease has to save it.
  test::setTreeTimes(entry, clock.now() - 24h * 400);
  // The content stays far below the limit of 1048576 bytes, which leaves the lifetime of one hour
  // as the reason to remove the entry.
  const auto tight = RivuCacheRetentionPolicy::fromConfiguration(parseJson(
      R"({"families":{"agentPreviewBuilds":{"maximumBytes":1048576,"timeToLiveHours":1}}})"));
  const std::string rootId = Worker::prepareCacheRoot(clock, root, false).rootId;
  const auto prune = [&](const RivuCacheRetentionPolicy& policy) {
    return Worker::pruneOwnedFamilies(clock, policy,
                                      {.root = root,
                                       .rootId = rootId,
                                       .runId = "r",
                                       .policySource = "builtIn",
                                       .startedAt = clock.now()});
  };
  RivuCachePruneSummary summary = prune(tight);
  EXPECT_TRUE(summary.removedEntries.empty());
  EXPECT_EQ(summary.activeEntryCount, 1);

  release(lease);
  // The release stamped a new last use, so the age counts from there. At 5 hours the entry is past
  // its lifetime of one hour but still counts as recent; at 6 hours it is removed.
  clock.advance(5h);
  summary = prune(tight);
  EXPECT_TRUE(summary.removedEntries.empty());
  EXPECT_EQ(summary.recentEntryCount, 1);
  clock.advance(1h);
  summary = prune(tight);
  EXPECT_EQ(summary.removedEntries.size(), 1u);
}

TEST_F(CacheActivityLeaseTest, TheRootComesFromTheEnvironment) {
  test::ScopedEnvironment environment;
  environment.set("HOME", (temp / "home").string());
  // The blanks around the path are part of the test: the root is the path without them.
  environment.set("TREVIX_RIVU_CACHE_DIRECTORY", "  " + (temp / "env-cache").string() + "  ");
  // No root is passed, so it comes from the environment. The folder does not exist yet; acquiring
  // creates it and marks it as owned.
  const auto lease = test::driveWithClock(
      clock, RivuCacheActivityLease::acquire(clock, (temp / "env-cache/x/y").string()), 25ms);
  EXPECT_EQ(lease->entryPath(), canonicalPath(temp / "env-cache").string() + "/x/y");
  EXPECT_TRUE(fs::exists(temp / "env-cache/.trevix-code-cache-root.json"));
  release(lease);

  // An explicit root that holds someone else's files is not taken over.
  test::writeFile(temp / "foreign/notes.txt", "mine");
  environment.set("TREVIX_RIVU_CACHE_DIRECTORY", (temp / "foreign").string());
  EXPECT_THAT(
      [&] {
        test::driveWithClock(
            clock, RivuCacheActivityLease::acquire(clock, (temp / "foreign/x").string()), 25ms);
      },
      test::ThrowsCode<RivuPlatformFoundationException>("unowned_explicit_cache_root"));
  environment.set("HOME", "relative");
  EXPECT_THROW(test::driveWithClock(clock, RivuCacheActivityLease::acquire(clock, entry), 25ms),
               RivuPlatformFoundationException);
}

}  // namespace
}  // namespace trevix
