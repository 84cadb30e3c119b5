// Prunes and leases of two processes on one cache root, meeting only through the file system.

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "platform/cache/cache_test_support.h"
#include "platform/cache/rivu_cache_activity_lease.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Worker = RivuCacheRetentionWorker;
using namespace std::chrono_literals;

// Fixture for one cache root that this process uses through the worker and a `cache_peer` process
// uses on its own. Moving the manual clock shifts time for this process alone, so expiries written
// by the peer are met by advancing the clock here instead of waiting.
class CacheCrossProcessTest : public ::testing::Test {
 protected:
  CacheCrossProcessTest() : clock(test::realNow()) {
    fs::create_directories(temp / "cache");
    root = canonicalPath(temp / "cache").string();
    // Kept for prune(), which passes the id along with the root it belongs to.
    rootId = Worker::prepareCacheRoot(clock, root, false).rootId;
  }

  std::string preview(const std::string& name) const {
    return root + "/agent_previews/build_cache/" + name;
  }
  // Prunes in this process by the default limits at the clock's present time. An entry last used
  // 400 days ago is old enough to be removed under them.
  RivuCachePruneSummary prune() {
    return Worker::pruneOwnedFamilies(clock, RivuCacheRetentionPolicy::defaults(),
                                      {.root = root,
                                       .rootId = rootId,
                                       .runId = "r",
                                       .policySource = "builtIn",
                                       .startedAt = clock.now()});
  }

  test::TempDir temp;
  ManualClock clock;
  std::string root;
  std::string rootId;
};

TEST_F(CacheCrossProcessTest, AGateHeldByAnotherProcessKeepsPrunesAndLeasesAway) {
  test::makeEntry(preview("held"), 10, clock.now() - 24h * 400);
  test::Peer peer({"hold-gate", preview("held"), "activity"});
  // Waiting for this line makes sure that the gate is in place before this side tries for it.
  ASSERT_EQ(peer.readLine(), "held") << peer.standardError();

  // The foreign gate is met in three ways: a single try fails at once, a prune passes the entry
  // over, and a lease waits on the clock before it gives up.
  EXPECT_FALSE(Worker::tryAcquireOperationGate(clock, preview("held"), "prune"));
  EXPECT_TRUE(prune().removedEntries.empty());
  EXPECT_THAT(
      [&] {
        test::driveWithClock(
            clock, RivuCacheActivityLease::acquire(clock, root, false, preview("held")), 25ms);
      },
      test::ThrowsCode(::testing::_, "Cache activity gate is busy."));

  // The end of its input tells the peer to release the gate and exit. The same old entry can then
  // be pruned, so it was the gate that had kept it.
  peer.closeInput();
  ASSERT_EQ(peer.waitForExit(), 0);
  EXPECT_FALSE(fs::exists(preview("held") + ".trevix-code-operation-gate"));
  EXPECT_EQ(prune().removedEntries.size(), 1u);
}

TEST_F(CacheCrossProcessTest, AGateOfAProcessThatDiedIsBrokenAfterItsTime) {
  test::makeEntry(preview("orphan"), 10, clock.now() - 24h * 400);
  {
    test::Peer peer({"hold-gate", preview("orphan"), "activity"});
    ASSERT_EQ(peer.readLine(), "held");
    peer.kill();  // no release: the gate stays behind
  }
  const std::string gate = preview("orphan") + ".trevix-code-operation-gate";
  // The dead holder's owner file is still there with its expiry, and the gate is respected up to
  // that time.
  ASSERT_TRUE(fs::exists(gate + "/owner.json"));

  // 110 s is less than the gate's 120 s, so it still counts. With the next 30 s the clock stands
  // at 140 s, which allows for a peer that took its gate up to 20 s after this clock was set.
  clock.advance(110s);
  EXPECT_FALSE(Worker::tryAcquireOperationGate(clock, preview("orphan"), "prune"));
  EXPECT_TRUE(fs::exists(gate));
  EXPECT_TRUE(prune().removedEntries.empty());

  clock.advance(30s);  // past the owner's 120 s, with room for a slow start
  EXPECT_TRUE(prune().removedEntries.empty());  // a prune breaks it but does not wait
  EXPECT_FALSE(fs::exists(gate));
  EXPECT_EQ(prune().removedEntries.size(), 1u);
}

TEST_F(CacheCrossProcessTest, TwoPrunersRemoveEachEntryExactlyOnce) {
  constexpr int kEntries = 40;
  for (int i = 0; i < kEntries; ++i) {
    test::makeEntry(preview("e" + std::to_string(i)), 1000, clock.now() - 24h * 400);
  }
  // The policy travels as text on the command line, so that both processes prune by the same
  // limits.
  const std::string policy = toJson(RivuCacheRetentionPolicy::defaults().toMap());
  // Nothing is read from the peer before the prune here begins, so the two can overlap. Separate
  // support folders keep their audit files apart.
  test::Peer peer({"prune", (temp / "peer-support").string(), root, "0", policy});
  const Value ours = Worker::execute(clock, (temp / "support").string(), root, false,
                                     RivuCacheRetentionPolicy::defaults().toMap(), "builtIn");
  const std::string theirsLine = peer.readLine(60s);
  ASSERT_EQ(peer.waitForExit(), 0) << peer.standardError();
  const Value theirs = parseJson(theirsLine);

  EXPECT_EQ(ours["status"], "completed");
  EXPECT_EQ(theirs["status"], "completed");
  // An id seen before makes the insert report false. With the total of 40 checked below, the two
  // summaries must share out the entries without overlap or gap.
  std::set<std::string> ids;
  for (const Value* summary : {&ours, &theirs}) {
    for (const Value& removal : (*summary)["removedEntries"]) {
      EXPECT_TRUE(ids.insert(removal["entryId"].get<std::string>()).second) << "removed twice";
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEntries));
  // Nothing is left but the emptied family folder: no gate, no marker, no staging file.
  EXPECT_TRUE(fs::is_empty(root + "/agent_previews/build_cache"));
}

TEST_F(CacheCrossProcessTest, ALeaseHeldByAnotherProcessProtectsTheEntry) {
  test::makeEntry(preview("in-use"), 10, clock.now() - 24h * 400);
  test::Peer peer({"lease", root, preview("in-use")});
  ASSERT_EQ(peer.readLine(), "leased") << peer.standardError();

  // The entry is 400 days old by its file times, so what keeps it is the peer's lease, seen
  // through the files alone.
  RivuCachePruneSummary summary = prune();
  EXPECT_TRUE(summary.removedEntries.empty());
  EXPECT_EQ(summary.activeEntryCount, 1);

  peer.closeInput();
  EXPECT_EQ(peer.readLine(), "released");
  ASSERT_EQ(peer.waitForExit(), 0) << peer.standardError();
  // The peer's release stamped the last use, so the entry now counts as recent instead of active
  // and is kept for that reason.
  summary = prune();
  EXPECT_TRUE(summary.removedEntries.empty());
  EXPECT_EQ(summary.recentEntryCount, 1);
  EXPECT_TRUE(Worker::readEntryMetadata(preview("in-use") + "/.trevix-code-cache-entry.json"));
}

}  // namespace
}  // namespace trevix
