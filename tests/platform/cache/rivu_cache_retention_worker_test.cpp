/*
 * Runs the cache retention worker against real folders in a temporary directory. The fixture
 * prepares an owned root, and the tests place entries with chosen sizes and ages where each family
 * is looked for, prune, and compare the summary with what is left on disk. They cover the removal
 * order and the budgets, the entries that must stay because they are recent, in use or unsafe, and
 * links that lead out of the root. The last test covers which folders may become a root at all and
 * how execute reports a refusal.
 */
#include "platform/cache/rivu_cache_retention_worker.h"

#include "base/clock.h"
#include "base/files.h"
#include "platform/cache/cache_test_support.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::makeEntry;
using test::setTreeTimes;
using Worker = RivuCacheRetentionWorker;
using std::chrono::hours;
using std::chrono::minutes;

constexpr std::int64_t kMiB = 1024 * 1024;

class CacheWorkerTest : public ::testing::Test {
 protected:
  // The root is made canonical because the discovery test compares whole path strings, which would
  // differ if the temporary directory were reached through a link. The rootId must come from this
  // preparation: prune() passes it on, and the expected opaque entry ids are computed with it.
  CacheWorkerTest() : clock(test::realNow()) {
    fs::create_directories(temp / "cache");
    rootPath = canonicalPath(temp / "cache").string();
    rootId = Worker::prepareCacheRoot(clock, rootPath, false).rootId;
  }

  // Ages count back from the manual clock, so the same call in the setup and in an assertion gives
  // the same instant and can be compared for equality.
  Instant ago(Duration age) const { return clock.now() - age; }
  // An entry's family follows from where it lies, so lane(), preview() and hosted() each build a
  // path of the shape belonging to one family. A changed folder level would leave the entry
  // undiscovered.
  fs::path lane(const std::string& name) const {
    return fs::path(rootPath) / "workspaces/w1/repositories/r1/lanes" / name;
  }
  fs::path preview(const std::string& name) const {
    return fs::path(rootPath) / "agent_previews/build_cache" / name;
  }
  fs::path hosted(const std::string& name) const {
    return fs::path(rootPath) / "hosted_previews/p1/v1" / name;
  }
  RivuCachePruneSummary prune(const RivuCacheRetentionPolicy& policy) {
    return Worker::pruneOwnedFamilies(clock, policy,
                                      {.root = rootPath,
                                       .rootId = rootId,
                                       .runId = "run-1",
                                       .policySource = "builtIn",
                                       .startedAt = clock.now()});
  }
  static RivuCacheRetentionPolicy policy(const std::string& json) {
    return RivuCacheRetentionPolicy::fromConfiguration(parseJson(json));
  }
  // A file of `bytes` bytes that takes no room: sizes, not blocks, are what counts.
  static void makeSparseEntry(const fs::path& entry, std::int64_t bytes, Instant lastUse) {
    // ftruncate extends the empty file to the wanted length without writing data, which lets the
    // budget tests use 150 MiB entries cheaply. The times are set last, since creating and
    // resizing the file would refresh them. A failed ASSERT leaves only this helper, not the
    // calling test.
    fs::create_directories(entry);
    const int fd = ::open((entry / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    setTreeTimes(entry, lastUse);
  }
  static std::vector<std::string> reasons(const RivuCachePruneSummary& summary) {
    std::vector<std::string> out;
    for (const auto& record : summary.removedEntries) out.push_back(record.reason);
    return out;
  }

  test::TempDir temp;
  ManualClock clock;
  std::string rootPath;
  std::string rootId;
};

TEST_F(CacheWorkerTest, ExpiredEntriesGoInLeastRecentlyUsedOrderWithTiesByPath) {
  // With a lifetime of 24 hours, b goes first at 40 hours, then a and c, which tie at 30 and are
  // ordered by path. The entry of 12 hours is past the default minimum age of 6 but has not
  // expired. It is still known, so the count is 4 although three are removed.
  const auto ttl = policy(R"({"families":{"agentPreviewBuilds":{"timeToLiveHours":24}}})");
  makeEntry(preview("c"), 10, ago(hours(30)));
  makeEntry(preview("a"), 20, ago(hours(30)));
  makeEntry(preview("b"), 30, ago(hours(40)));
  makeEntry(preview("young"), 40, ago(hours(12)));

  const RivuCachePruneSummary summary = prune(ttl);

  ASSERT_EQ(summary.removedEntries.size(), 3u);
  EXPECT_EQ(summary.removedEntries[0].entryId,
            Worker::opaqueEntryId("agent_previews/build_cache/b", rootId));
  EXPECT_EQ(summary.removedEntries[1].entryId,
            Worker::opaqueEntryId("agent_previews/build_cache/a", rootId));
  EXPECT_EQ(summary.removedEntries[2].entryId,
            Worker::opaqueEntryId("agent_previews/build_cache/c", rootId));
  EXPECT_EQ(reasons(summary), (std::vector<std::string>{"ttl", "ttl", "ttl"}));
  EXPECT_EQ(summary.removedEntries[1].bytes, 20);
  EXPECT_EQ(summary.removedEntries[1].lastAccessedAt, ago(hours(30)));
  EXPECT_EQ(summary.removedBytes(), 60);
  EXPECT_TRUE(fs::exists(preview("young")));
  EXPECT_FALSE(fs::exists(preview("a")));
  EXPECT_EQ(summary.knownEntryCount, 4);
  EXPECT_EQ(summary.status, "completed");
  // The run's own gates and markers are gone with it.
  EXPECT_EQ(std::distance(fs::directory_iterator(preview("young").parent_path()),
                          fs::directory_iterator{}),
            1);
}

TEST_F(CacheWorkerTest, ValidMetadataDecidesTheLastUseOverNewerFileTimes) {
  // The files say one minute and the metadata says 40 days, or 960 hours, against a lane lifetime
  // of 720. Removal shows that both the expiry and the 6-hour minimum age go by the metadata. The
  // times are set again after the metadata is written, because writing it touches the tree.
  makeEntry(lane("stamped"), 10, ago(minutes(1)));
  test::writeFile(lane("stamped") / ".trevix-code-cache-entry.json",
                  test::controlJson(R"("regenerable":true,"lastAccessedAt":")" +
                                    ago(hours(24 * 40)).toIso8601() + "\""));
  setTreeTimes(lane("stamped"), ago(minutes(1)));

  const RivuCacheEntrySnapshot snapshot = Worker::inspectEntry(
      rootPath, lane("stamped").string(), RivuCacheFamily::repositoryLaneBuilds, clock.now());
  EXPECT_EQ(snapshot.lastUsedAt, ago(hours(24 * 40)));
  EXPECT_FALSE(snapshot.isUnsafe);

  const RivuCachePruneSummary summary = prune(RivuCacheRetentionPolicy::defaults());
  EXPECT_EQ(reasons(summary), std::vector<std::string>{"ttl"});
  EXPECT_FALSE(fs::exists(lane("stamped")));
}

TEST_F(CacheWorkerTest, InvalidMetadataOrLockMakesAnEntryUnsafe) {
  // All three entries are 960 hours old and would expire at 720, so only their control files keep
  // them. Metadata that denies being regenerable and a lock that cannot be parsed count as unsafe;
  // a readable lock with an hour to run counts as active. Two of these files lie in subfolders, so
  // looking only at the top of an entry would miss them.
  makeEntry(lane("bad-metadata"), 10, ago(hours(24 * 40)));
  test::writeFile(
      lane("bad-metadata") / "sub/.trevix-code-cache-entry.json",
      test::controlJson(R"("regenerable":false,"lastAccessedAt":"2020-01-01T00:00:00Z")"));
  makeEntry(lane("bad-lock"), 10, ago(hours(24 * 40)));
  test::writeFile(lane("bad-lock") / ".trevix-code-cache.lock", "{not json");
  makeEntry(lane("locked"), 10, ago(hours(24 * 40)));
  test::writeFile(
      lane("locked") / "deep/.trevix-code-cache.lock",
      test::controlJson(R"("expiresAt":")" + (clock.now() + hours(1)).toIso8601() + "\""));
  for (const char* name : {"bad-metadata", "bad-lock", "locked"}) {
    setTreeTimes(lane(name), ago(hours(24 * 40)));
  }

  const RivuCachePruneSummary summary = prune(RivuCacheRetentionPolicy::defaults());
  EXPECT_TRUE(summary.removedEntries.empty());
  EXPECT_EQ(summary.unsafeEntryCount, 2);
  EXPECT_EQ(summary.activeEntryCount, 1);
}

TEST_F(CacheWorkerTest, AnEntryYoungerThanTheMinimumAgeStaysWhateverTheBudgets) {
  // The three entries take 1800 KiB against a family budget of 1024. Removing the two old ones
  // brings that to 1200 and then 600, which fits. At 5 hours the third is under the default
  // minimum age of 6 and is counted as recent.
  const auto tight = policy(R"({"families":{"agentPreviewBuilds":{"maximumBytes":1048576}}})");
  makeEntry(preview("old-1"), 600 * 1024, ago(hours(10)));
  makeEntry(preview("old-2"), 600 * 1024, ago(hours(9)));
  makeEntry(preview("young"), 600 * 1024, ago(hours(5)));

  const RivuCachePruneSummary summary = prune(tight);

  EXPECT_EQ(reasons(summary), (std::vector<std::string>{"familyQuota", "familyQuota"}));
  EXPECT_TRUE(fs::exists(preview("young")));
  EXPECT_EQ(summary.recentEntryCount, 1);
  EXPECT_EQ(summary.knownEntryCount, 3);
}

TEST_F(CacheWorkerTest, TheGlobalBudgetRemovesAcrossFamiliesUntilWithinAndReportsTheRest) {
  // 450 MiB stand against a budget of 256. The entry unused for 30 hours goes first and leaves
  // 300, the one of 25 hours goes next and leaves 150, and the lane entry stays. The families' own
  // default budgets are counted in GiB and play no part.
  makeSparseEntry(lane("l1"), 150 * kMiB, ago(hours(20)));
  makeSparseEntry(hosted("h1"), 150 * kMiB, ago(hours(30)));
  makeSparseEntry(preview("p1"), 150 * kMiB, ago(hours(25)));

  const auto budget = policy(R"({"globalMaximumBytes":268435456})");  // the lowest: 256 MiB
  RivuCachePruneSummary summary = prune(budget);
  EXPECT_EQ(reasons(summary), (std::vector<std::string>{"globalQuota", "globalQuota"}));
  EXPECT_FALSE(fs::exists(hosted("h1")));
  EXPECT_FALSE(fs::exists(preview("p1")));
  EXPECT_TRUE(fs::exists(lane("l1")));
  EXPECT_EQ(summary.unresolvedGlobalBytes, 0);

  // When only entries that may not go remain above the budget, the excess is reported.
  makeSparseEntry(preview("p2"), 150 * kMiB, ago(hours(1)));
  makeSparseEntry(preview("p3"), 150 * kMiB, ago(hours(2)));
  // The total is 450 MiB again, but only the lane entry is past the minimum age. Removing it
  // leaves 300 MiB, which is 44 over the budget, and the two recent previews may not be touched to
  // close the gap.
  summary = prune(budget);
  EXPECT_EQ(reasons(summary), std::vector<std::string>{"globalQuota"});
  EXPECT_FALSE(fs::exists(lane("l1")));
  EXPECT_EQ(summary.recentEntryCount, 2);
  EXPECT_EQ(summary.unresolvedGlobalBytes, summary.totalBytesAfter - 256 * kMiB);
  EXPECT_GE(summary.unresolvedGlobalBytes, 44 * kMiB);
}

TEST_F(CacheWorkerTest, WhenExpiryRemovedEnoughTheBudgetStepsRemoveNothing) {
  // Expiry takes 900 of the 1500 KiB, and the remaining 600 fit into 1024. A budget step that
  // still counted from the starting total would also remove the second entry, which at 10 hours is
  // old enough to go.
  const auto tight = policy(
      R"({"families":{"agentPreviewBuilds":{"maximumBytes":1048576,"timeToLiveHours":24}}})");
  makeEntry(preview("expired"), 900 * 1024, ago(hours(30)));
  makeEntry(preview("kept"), 600 * 1024, ago(hours(10)));

  const RivuCachePruneSummary summary = prune(tight);
  EXPECT_EQ(reasons(summary), std::vector<std::string>{"ttl"});
  EXPECT_TRUE(fs::exists(preview("kept")));
}

TEST_F(CacheWorkerTest, DiscoveryRejectsLinksAndSkipsGateAndMarkerNames) {
  test::TempDir outside;
  makeEntry(outside.path() / "elsewhere", 10, ago(hours(24 * 400)));
  makeEntry(preview("real"), 10, ago(hours(24 * 400)));
  // A link in the place of an entry is neither followed nor listed, but it is counted: the one
  // rejection here becomes the one unsafe entry of the prune below. The gate and marker names are
  // left out without being counted, even as directories, so the total stays at one.
  fs::create_symlink(outside.path() / "elsewhere", preview("linked"));
  fs::create_directories(preview("x.trevix-code-operation-gate"));
  fs::create_directories(preview("y.trevix-code-pruning.json"));

  const CacheDiscovery discovery = Worker::discoverEntryDirectories(
      Worker::entryPattern(RivuCacheFamily::agentPreviewBuilds), rootPath);
  EXPECT_EQ(discovery.directories, std::vector<std::string>{preview("real").string()});
  EXPECT_EQ(discovery.rejectedCount, 1);

  const RivuCachePruneSummary summary = prune(RivuCacheRetentionPolicy::defaults());
  EXPECT_EQ(summary.unsafeEntryCount, 1);
  EXPECT_EQ(summary.removedEntries.size(), 1u);
  EXPECT_TRUE(fs::exists(outside.path() / "elsewhere/output.bin"));
  EXPECT_TRUE(fs::is_directory(preview("x.trevix-code-operation-gate")));
}

TEST_F(CacheWorkerTest, LinksInsideAnEntryAreRemovedAsLinksAndReservedOnesMakeItUnsafe) {
  test::TempDir outside;
  test::writeFile(outside.path() / "keep/precious.txt", "precious");
  // Three entries far past their lifetime differ only in what they hold. An ordinary link inside
  // one does not stop its removal, and the file behind the link must survive. A link under the
  // reserved metadata name makes an entry unsafe, and so does a FIFO, which is neither a file, a
  // folder nor a link.
  makeEntry(preview("with-link"), 10, ago(hours(24 * 400)));
  fs::create_directories(preview("with-link") / "node_modules");
  fs::create_directory_symlink(outside.path() / "keep", preview("with-link") / "node_modules/dep");
  setTreeTimes(preview("with-link"), ago(hours(24 * 400)));
  makeEntry(preview("reserved-link"), 10, ago(hours(24 * 400)));
  fs::create_symlink(outside.path() / "keep/precious.txt",
                     preview("reserved-link") / ".trevix-code-cache-entry.json");
  setTreeTimes(preview("reserved-link"), ago(hours(24 * 400)));
  makeEntry(preview("with-fifo"), 10, ago(hours(24 * 400)));
  ASSERT_EQ(::mkfifo((preview("with-fifo") / "pipe").c_str(), 0600), 0);
  setTreeTimes(preview("with-fifo"), ago(hours(24 * 400)));

  const RivuCachePruneSummary summary = prune(RivuCacheRetentionPolicy::defaults());

  EXPECT_FALSE(fs::exists(fs::symlink_status(preview("with-link"))));
  EXPECT_EQ(test::readFile(outside.path() / "keep/precious.txt"), "precious");
  EXPECT_TRUE(fs::exists(preview("reserved-link")));
  EXPECT_TRUE(fs::exists(preview("with-fifo")));
  EXPECT_EQ(summary.unsafeEntryCount, 2);
  EXPECT_EQ(summary.removedEntries.size(), 1u);
}

TEST_F(CacheWorkerTest, DeletionRefusesEntriesReachedThroughLinksAndOddItems) {
  test::TempDir outside;
  // The deletion is called directly here, so no discovery step filters the path first. As text,
  // the victim's path lies under the root, but its lanes folder is a link to the outside.
  // Comparing path prefixes alone would accept it, which is why the refusal has to come from
  // looking at the folders on the way.
  makeEntry(outside.path() / "lanes/victim", 10, ago(hours(1)));
  fs::create_directories(lane("x").parent_path().parent_path());
  // The lanes folder itself swapped for a link that leads outside the root.
  fs::create_directory_symlink(outside.path() / "lanes", lane("x").parent_path());
  EXPECT_THAT([&] { Worker::deleteDirectorySafely(rootPath, lane("victim").string()); },
              test::ThrowsCode<RivuPlatformFoundationException>(
                  "symbolic_link_rejected", "The cache entry root is not an owned directory."));
  EXPECT_TRUE(fs::exists(outside.path() / "lanes/victim/output.bin"));

  makeEntry(preview("odd"), 10, ago(hours(1)));
  ASSERT_EQ(::mkfifo((preview("odd") / "pipe").c_str(), 0600), 0);
  EXPECT_THAT([&] { Worker::deleteDirectorySafely(rootPath, preview("odd").string()); },
              test::ThrowsCode<RivuPlatformFoundationException>("unsupported_filesystem_entity"));
  // This path is a sibling of the cache folder, so it is refused for lying outside the root.
  EXPECT_THROW(Worker::deleteDirectorySafely(rootPath, (temp / "elsewhere").string()),
               RivuPlatformFoundationException);
}

TEST_F(CacheWorkerTest, AnEntryWhoseGateIsHeldIsSkippedAndStays) {
  makeEntry(preview("busy"), 10, ago(hours(24 * 400)));
  // The gate stands for another user of the entry. The prune cannot take it, so it passes the
  // entry over and leaves it in place instead of waiting. Once the gate is released, the same
  // prune removes the entry, which shows that nothing else had kept it.
  const auto gate = Worker::tryAcquireOperationGate(clock, preview("busy").string(), "activity");
  ASSERT_TRUE(gate);

  RivuCachePruneSummary summary = prune(RivuCacheRetentionPolicy::defaults());
  EXPECT_TRUE(summary.removedEntries.empty());
  EXPECT_TRUE(fs::exists(preview("busy")));

  Worker::releaseOperationGate(*gate);
  summary = prune(RivuCacheRetentionPolicy::defaults());
  EXPECT_EQ(summary.removedEntries.size(), 1u);
}

TEST_F(CacheWorkerTest, ThePrunesOwnReadingDoesNotCountAsAUse) {
  // Folders and markers last touched 40 days ago (real time): a listing that recorded an access
  // would make the entry look used now and keep it forever.
  makeEntry(lane("stale") / "a/b", 10, ago(hours(24 * 40)));
  // This lease ran out 39 days ago, so it must not make the entry active. It also gives the
  // inspection a folder and a file to read, whose access times could betray that reading.
  test::writeFile(
      lane("stale") / ".trevix-code-cache-active/old.json",
      test::controlJson(R"("leaseId":"x","expiresAt":")" + ago(hours(24 * 39)).toIso8601() + "\""));
  setTreeTimes(lane("stale"), ago(hours(24 * 40)));
  const auto first = Worker::inspectEntry(rootPath, lane("stale").string(),
                                          RivuCacheFamily::repositoryLaneBuilds, clock.now());
  // The first inspection has read the tree by now. If that had left newer access times behind,
  // this one would report a later last use.
  const auto second = Worker::inspectEntry(rootPath, lane("stale").string(),
                                           RivuCacheFamily::repositoryLaneBuilds, clock.now());
  EXPECT_EQ(first.lastUsedAt, ago(hours(24 * 40)));
  EXPECT_EQ(second.lastUsedAt, first.lastUsedAt);

  const RivuCachePruneSummary summary = prune(RivuCacheRetentionPolicy::defaults());
  EXPECT_EQ(reasons(summary), std::vector<std::string>{"ttl"});
}

TEST_F(CacheWorkerTest, RootOwnership) {
  // The marker written at preparation is reused.
  EXPECT_EQ(Worker::prepareCacheRoot(clock, rootPath, false).rootId, rootId);
  const Value marker =
      parseJson(test::readFile(fs::path(rootPath) / ".trevix-code-cache-root.json"));
  EXPECT_EQ(marker["ownership"], "rebuildable-cache-only");
  EXPECT_EQ(marker["product"], "Trevix Rivu");

  // An explicit root with unrelated files is refused and left alone; the managed default adopts
  // the same folder.
  test::writeFile(temp / "foreign/notes.txt", "mine");
  // The fourth argument tells the managed default root from an explicit one. execute returns a
  // refusal as a map with a status and a failure code instead of throwing, and the refused folder
  // gets no marker, so a later attempt meets the same conditions.
  const Value failed =
      Worker::execute(clock, (temp / "support").string(), (temp / "foreign").string(), false,
                      RivuCacheRetentionPolicy::defaults().toMap(), "builtIn");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["failureRivu"], "unowned_explicit_cache_root");
  EXPECT_EQ(test::readFile(temp / "foreign/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(temp / "foreign/.trevix-code-cache-root.json"));
  const Value adopted =
      Worker::execute(clock, (temp / "support").string(), (temp / "foreign").string(), true,
                      RivuCacheRetentionPolicy::defaults().toMap(), "server");
  EXPECT_EQ(adopted["status"], "completed");
  EXPECT_EQ(adopted["policySource"], "server");
  EXPECT_FALSE(adopted.contains("failureRivu"));
  EXPECT_TRUE(fs::exists(temp / "support/cache_maintenance/last_run.json"));

  // A staging file left by a crash is named like the marker and does not make a root foreign.
  test::writeFile(temp / "crashed/.trevix-code-cache-root.json.0123456789ab.writing", "{");
  EXPECT_EQ(Worker::prepareCacheRoot(clock, (temp / "crashed").string(), false).rootId.size(), 32u);

  struct Case {
    const char* content;
    const char* code;
  };
  // The managed flag lets a root without a marker be adopted, but it does not excuse a bad marker.
  // JSON that parses but lacks the ownership fields and text that does not parse have different
  // codes, and in both cases no entries are counted.
  for (const Case& c : {Case{"{\"schemaVersion\":1}", "invalid_cache_ownership_marker"},
                        Case{"{broken", "invalid_cache_metadata"}}) {
    test::writeFile(temp / "bad/.trevix-code-cache-root.json", c.content);
    const Value result = Worker::execute(clock, (temp / "support").string(),
                                         (temp / "bad").string(), true, Value::object(), "builtIn");
    EXPECT_EQ(result["failureRivu"], c.code) << c.content;
    EXPECT_EQ(result["knownEntryCount"], 0);
  }
  fs::remove(temp / "bad/.trevix-code-cache-root.json");
  // The link leads to the valid marker of another root, so its content cannot be the reason for
  // the refusal; being a link is enough. The old marker is removed first because create_symlink
  // fails on an existing name.
  fs::create_symlink(fs::path(rootPath) / ".trevix-code-cache-root.json",
                     temp / "bad/.trevix-code-cache-root.json");
  EXPECT_EQ(Worker::execute(clock, (temp / "support").string(), (temp / "bad").string(), true,
                            Value::object(), "builtIn")["failureRivu"],
            "unsafe_cache_ownership_marker");
  test::writeFile(temp / "file-root", "x");
  EXPECT_EQ(Worker::execute(clock, (temp / "support").string(), (temp / "file-root").string(), true,
                            Value::object(), "builtIn")["failureRivu"],
            "unsafe_cache_root");
  EXPECT_EQ(Worker::execute(clock, (temp / "support").string(), "relative/cache", true,
                            Value::object(), "builtIn")["failureRivu"],
            "invalid_absolute_path");
}

}  // namespace
}  // namespace trevix
