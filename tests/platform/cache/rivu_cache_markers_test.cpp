/*
 * Pins down the control files by which prunes and leases keep out of each other's way, and the
 * audit history that runs leave behind. The marker tests write gates and markers by hand with
 * chosen expiry times, let the worker read, claim or release them, and look at what remains on
 * disk. A gate and a prune marker each belong to a token and lapse after a set time, so a holder
 * that vanishes blocks the others for a limited while. Worker calls that take a `now` are tested
 * at several times without moving the clock.
 */
#include "platform/cache/rivu_cache_retention_worker.h"

#include "base/clock.h"
#include "base/files.h"
#include "platform/cache/cache_test_support.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Worker = RivuCacheRetentionWorker;
using namespace std::chrono_literals;

// A token of 32 hex digits for files written by hand, and for a caller that does not hold the
// gate.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Fixture with one existing entry folder. Its gate and its prune marker lie beside the entry, not
// inside it, so removing the entry does not take them along.
class CacheMarkersTest : public ::testing::Test {
 protected:
  CacheMarkersTest() : clock(test::realNow()) {
    entry = (temp / "entries/e1").string();
    fs::create_directories(entry);
  }

  std::string gate() const { return entry + ".trevix-code-operation-gate"; }
  std::string marker() const { return entry + ".trevix-code-pruning.json"; }
  // A gate is a folder with an owner file in it, and the expiry in that file decides how long it
  // holds.
  void writeGate(Instant expiresAt) {
    test::writeFile(gate() + "/owner.json",
                    test::controlJson(R"("purpose":"activity","token":")" + kToken +
                                      R"(","expiresAt":")" + expiresAt.toIso8601() + "\""));
  }
  void writeMarker(Instant expiresAt) {
    test::writeFile(marker(),
                    test::controlJson(R"("purpose":"prune","token":")" + kToken +
                                      R"(","expiresAt":")" + expiresAt.toIso8601() + "\""));
  }
  // Unlike a single try, this waits on the clock in steps of 25 ms and comes back empty if the
  // gate cannot be had within two seconds.
  std::optional<CacheOperationGate> acquireWaiting() {
    return test::driveWithClock(clock, Worker::acquireOperationGate(clock, entry, "activity", true),
                                25ms);
  }

  test::TempDir temp;
  ManualClock clock;
  std::string entry;
};

TEST_F(CacheMarkersTest, GateIsExclusiveAndOnlyItsTokenReleasesIt) {
  const auto first = Worker::tryAcquireOperationGate(clock, entry, "prune");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->directory, gate());
  const auto owner = Worker::readControlMarker(gate() + "/owner.json");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->token, first->token);
  EXPECT_EQ(owner->expiresAt, clock.now() + 120s);
  EXPECT_EQ(parseJson(test::readFile(gate() + "/owner.json"))["purpose"], "prune");
  EXPECT_FALSE(Worker::tryAcquireOperationGate(clock, entry, "prune"));

  // A foreign token must change nothing. Otherwise a holder whose gate had lapsed and been taken
  // by someone else could remove the gate of its successor.
  Worker::releaseOperationGate({gate(), kToken});  // not the holder
  EXPECT_TRUE(fs::exists(gate()));
  Worker::releaseOperationGate(*first);
  EXPECT_FALSE(fs::exists(gate()));
  EXPECT_TRUE(Worker::tryAcquireOperationGate(clock, entry, "prune"));
}

TEST_F(CacheMarkersTest, AnExpiredGateIsBrokenForTheNextTry) {
  writeGate(clock.now() - 1s);
  // A prune does not wait: it breaks the gate and gives up this time.
  EXPECT_FALSE(Worker::tryAcquireOperationGate(clock, entry, "prune"));
  EXPECT_FALSE(fs::exists(gate()));
  EXPECT_TRUE(Worker::tryAcquireOperationGate(clock, entry, "prune"));

  // The try above took the gate, so it is cleared before an expired one is put in its place.
  fs::remove_all(gate());
  writeGate(clock.now() - 1s);
  const Instant start = clock.now();
  // The first try breaks the expired gate, one pause of 25 ms follows, and the second try takes
  // it.
  EXPECT_TRUE(acquireWaiting());
  EXPECT_EQ(clock.now() - start, Duration(25ms));  // on its next try
}

TEST_F(CacheMarkersTest, AWaitingAcquirerGetsAGateThatExpiresWithinItsTwoSeconds) {
  // Valid for one more second: a single try fails and leaves the gate alone, while a waiting
  // acquirer is still there when it lapses.
  writeGate(clock.now() + 1s);
  EXPECT_FALSE(Worker::tryAcquireOperationGate(clock, entry, "prune"));
  EXPECT_TRUE(fs::exists(gate()));
  const Instant start = clock.now();
  EXPECT_TRUE(acquireWaiting());
  EXPECT_GE(clock.now() - start, Duration(1s));

  fs::remove_all(gate());
  // Three seconds outlast the wait of two, so the acquirer gives up and leaves the valid gate as
  // it was. The upper bound of 2100 ms leaves room for up to four steps of 25 ms.
  writeGate(clock.now() + 3s);
  const Instant again = clock.now();
  EXPECT_FALSE(acquireWaiting());
  EXPECT_GE(clock.now() - again, Duration(2s));
  EXPECT_LT(clock.now() - again, Duration(2100ms));
  EXPECT_TRUE(fs::exists(gate() + "/owner.json"));
}

TEST_F(CacheMarkersTest, AGateLeftWithoutValidContentLapsesByItsOwnTime) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;
  };
  // None of these three states yields an expiry, so the age of the gate has to be taken from its
  // file times.
  for (const Case& c : {Case{"no owner file", std::nullopt}, Case{"empty owner file", ""},
                        Case{"truncated owner file", "{\"schemaVersion\":1,\"prod"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(gate());
    fs::create_directory(gate());
    if (c.owner) test::writeFile(gate() + "/owner.json", *c.owner);
    // File times follow the real time, but each round moves the clock by 121 s. Without this line
    // the gate of the second round would look 121 s old at once and be broken at the first try.
    test::setTreeTimes(gate(), clock.now());
    EXPECT_FALSE(Worker::tryAcquireOperationGate(clock, entry, "prune"));
    EXPECT_TRUE(fs::exists(gate()));  // may still be a writer between its two steps
    // One second past the 120 s for which a gate holds. The next try then breaks it, and the one
    // after that takes it.
    clock.advance(121s);
    EXPECT_FALSE(Worker::tryAcquireOperationGate(clock, entry, "prune"));
    EXPECT_FALSE(fs::exists(gate()));
    const auto taken = Worker::tryAcquireOperationGate(clock, entry, "prune");
    ASSERT_TRUE(taken);
    Worker::releaseOperationGate(*taken);
  }
}

TEST_F(CacheMarkersTest, PruneMarkerClaimAndRelease) {
  const Instant now = clock.now();
  ASSERT_TRUE(Worker::claimPruneMarker(entry, now, kToken));
  const auto claimed = Worker::readControlMarker(marker());
  ASSERT_TRUE(claimed);
  // A prune claims an entry for 15 minutes, much longer than the 120 s of a gate.
  EXPECT_EQ(claimed->expiresAt, now + 900s);
  EXPECT_EQ(parseJson(test::readFile(marker()))["purpose"], "prune");
  // While the claim is in force, a second pruner with a token of its own is turned away.
  EXPECT_FALSE(Worker::claimPruneMarker(entry, now, "ffffffffffffffffffffffffffffffff"));
  EXPECT_TRUE(Worker::hasActivePruneMarker(entry, now));

  // As with the gate, a release with another token is ignored, so a pruner cannot lift a claim it
  // does not hold.
  Worker::releasePruneMarker(entry, "ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(fs::exists(marker()));
  Worker::releasePruneMarker(entry, kToken);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(Worker::hasActivePruneMarker(entry, now));
  // Nothing is left beside the entry but the entry itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "entries"), fs::directory_iterator{}), 1);

  // An expired marker is replaced by the next claim.
  writeMarker(now - 1s);
  // The claim does its own clearing here; nobody has to look at the expired marker first.
  EXPECT_TRUE(Worker::claimPruneMarker(entry, now, "ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(Worker::readControlMarker(marker())->token, "ffffffffffffffffffffffffffffffff");
}

TEST_F(CacheMarkersTest, LeasesSeePruneMarkers) {
  const Instant now = clock.now();
  writeMarker(now - 1s);
  EXPECT_FALSE(Worker::hasActivePruneMarker(entry, now));
  EXPECT_FALSE(fs::exists(marker()));  // the stale marker went with the look

  writeMarker(now + 1s);
  EXPECT_TRUE(Worker::hasActivePruneMarker(entry, now));

  fs::remove(marker());
  // A folder in the marker's place cannot be read as a marker. It counts as active, which keeps
  // leases away, and it makes a claim fail too.
  fs::create_directory(marker());
  EXPECT_TRUE(Worker::hasActivePruneMarker(entry, now));
  EXPECT_FALSE(Worker::claimPruneMarker(entry, now, kToken));
  fs::remove(marker());

  // A marker whose writer ended half-way keeps everyone away only for the marker's validity.
  test::writeFile(marker(), "");
  // An empty marker has no expiry, so its file time counts instead. Set to `now`, it holds for 900
  // s: it blocks at `now` and is cleared by the look at exactly `now + 900s`.
  test::setItemTimes(marker(), now);
  EXPECT_TRUE(Worker::hasActivePruneMarker(entry, now));
  EXPECT_FALSE(Worker::claimPruneMarker(entry, now, kToken));
  EXPECT_FALSE(Worker::hasActivePruneMarker(entry, now + 900s));
  EXPECT_FALSE(fs::exists(marker()));
  test::writeFile(marker(), "{");
  test::setItemTimes(marker(), now);
  // Cut-off JSON is treated like the empty file. At 901 s its time is over, and the claim replaces
  // it without an earlier look.
  EXPECT_TRUE(Worker::claimPruneMarker(entry, now + 901s, kToken));
}

TEST_F(CacheMarkersTest, ActivityMarkersAndFolders) {
  const Instant now = clock.now();
  struct Case {
    std::string content;
    CacheActivityState state;
  };
  // Builds a lease marker that expires `in` after `now`; a negative value puts the expiry in the
  // past.
  auto expiring = [&](Duration in) {
    return test::controlJson(R"("leaseId":"l","expiresAt":")" + (now + in).toIso8601() + "\"");
  };
  // An expiry too far ahead makes a marker invalid instead of long-lived: 48 h is accepted, one
  // microsecond more is not. Without that limit a wrong date could protect an entry for years. A
  // marker that has merely run out is kept apart from these as not in force.
  const std::vector<Case> cases = {
      {expiring(47h), CacheActivityState::inForce},
      {expiring(49h), CacheActivityState::invalid},
      {expiring(-1s), CacheActivityState::notInForce},
      // The edges: in force until its exact expiry, and at most 48 hours ahead.
      {expiring(0s), CacheActivityState::notInForce},
      {expiring(1us), CacheActivityState::inForce},
      {expiring(48h), CacheActivityState::inForce},
      {expiring(48h + 1us), CacheActivityState::invalid},
      {R"({"schemaVersion":1,"product":"Other","expiresAt":"2030-01-01T00:00:00Z"})",
       CacheActivityState::invalid},
      {R"({"schemaVersion":1,"product":"Trevix Rivu"})", CacheActivityState::invalid},
      {"not json", CacheActivityState::invalid},
  };
  for (const Case& c : cases) {
    test::writeFile(temp / "marker.json", c.content);
    EXPECT_EQ(Worker::readActivityMarker((temp / "marker.json").string(), now), c.state)
        << c.content;
  }
  fs::remove(temp / "marker.json");
  // The link leads nowhere, so a check that follows links would find no file at all. The marker
  // must be judged by the link itself.
  fs::create_symlink(temp / "nowhere", temp / "marker.json");
  EXPECT_EQ(Worker::readActivityMarker((temp / "marker.json").string(), now),
            CacheActivityState::invalid);

  const fs::path folder = temp / "active";
  // One marker in force is enough to make the folder active, even beside an expired one.
  test::writeFile(folder / "a.json", expiring(1h));
  test::writeFile(folder / "b.json", expiring(-1h));
  auto inspect = [&] { return Worker::inspectActivityDirectory(folder.string(), now); };
  EXPECT_TRUE(inspect().isActive);
  EXPECT_FALSE(inspect().isUnsafe);
  fs::remove(folder / "a.json");
  EXPECT_FALSE(inspect().isActive);
  // A subfolder makes the lease folder unsafe, and so does a link, even one that leads to a
  // regular marker in the same folder.
  fs::create_directory(folder / "sub");
  EXPECT_TRUE(inspect().isUnsafe);
  fs::remove(folder / "sub");
  fs::create_symlink(folder / "b.json", folder / "link.json");
  EXPECT_TRUE(inspect().isUnsafe);
}

TEST_F(CacheMarkersTest, EntryMetadataNeedsRegenerableTrueAndATime) {
  const fs::path file = temp / "meta.json";
  test::writeFile(
      file,
      test::controlJson(R"("regenerable":true,"lastAccessedAt":"2026-01-02T03:04:05.000006Z")"));
  ASSERT_TRUE(Worker::readEntryMetadata(file.string()));
  // The time has to survive to the microsecond; rounding it while reading would lose the last
  // digits.
  EXPECT_EQ(Worker::readEntryMetadata(file.string())->toIso8601(), "2026-01-02T03:04:05.000006Z");
  // The flag must be the JSON boolean: with the text `true` in its place the file gives no last
  // use.
  test::writeFile(file, test::controlJson(R"("regenerable":"true","lastAccessedAt":"2026-01-02")"));
  EXPECT_FALSE(Worker::readEntryMetadata(file.string()));
  // Leading blanks leave the JSON itself valid; what they change is the length, to more than 20000
  // characters.
  test::writeFile(file,
                  std::string(20000, ' ') +
                      test::controlJson(R"("regenerable":true,"lastAccessedAt":"2026-01-02")"));
  EXPECT_FALSE(Worker::readEntryMetadata(file.string()));  // above the size limit
}

// Fixture for `last_run.json` and `audit.jsonl` below a support folder. It does not create that
// folder, so in the first test the worker has to make it.
class CacheAuditTest : public ::testing::Test {
 protected:
  // The times are fixed and lie five seconds apart, so two summaries differ by their run id alone
  // and their JSON can be compared as text.
  RivuCachePruneSummary summary(const std::string& runId) {
    RivuCachePruneSummary s;
    s.runId = runId;
    s.startedAt = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);
    s.completedAt = s.startedAt + 5s;
    s.status = "completed";
    s.policySource = "builtIn";
    return s;
  }
  std::string support() const { return (temp / "support").string(); }
  fs::path folder() const { return temp / "support/cache_maintenance"; }
  // Blank lines are returned as well, so a count of these lines also shows whether the worker
  // dropped them.
  std::vector<std::string> auditLines() const {
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(folder() / "audit.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir temp;
};

TEST_F(CacheAuditTest, KeepsTheNewestHundredRunsAndTheLastOne) {
  Worker::persistAuditSummary(support(), summary("r0"));
  EXPECT_EQ(test::readFile(folder() / "last_run.json"), toJson(summary("r0").toMap()) + "\n");
  EXPECT_EQ(auditLines().size(), 1u);

  // The prepared history holds 100 runs, each followed by a blank line. With `new` there are 101
  // runs, so `old1` falls out and `old2` comes first. The blank lines neither count as runs nor
  // survive the rewriting.
  std::string hundred;
  for (int i = 1; i <= 100; ++i)
    hundred += toJson(summary("old" + std::to_string(i)).toMap()) + "\n\n";
  test::writeFile(folder() / "audit.jsonl", hundred);
  Worker::persistAuditSummary(support(), summary("new"));
  const std::vector<std::string> lines = auditLines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(parseJson(lines.front())["runId"], "old2");
  EXPECT_EQ(parseJson(lines.back())["runId"], "new");
  EXPECT_EQ(test::readFile(folder() / "audit.jsonl").back(), '\n');
}

TEST_F(CacheAuditTest, AnOversizedHistoryStartsOver) {
  fs::create_directories(folder());
  // One byte more than 2 MiB, which is 2097152. The old content is given up, and the new run
  // becomes the first line of a fresh history.
  test::writeFile(folder() / "audit.jsonl", std::string(2'097'153, 'x'));
  Worker::persistAuditSummary(support(), summary("only"));
  ASSERT_EQ(auditLines().size(), 1u);
  EXPECT_EQ(parseJson(auditLines()[0])["runId"], "only");
}

TEST_F(CacheAuditTest, RefusesLinksAndOddItems) {
  test::TempDir elsewhere;
  test::writeFile(elsewhere.path() / "target.jsonl", "keep\n");
  fs::create_directories(folder());
  // Writing through this link would change a file outside the support folder, so the run is
  // refused and the target keeps its text.
  fs::create_symlink(elsewhere.path() / "target.jsonl", folder() / "audit.jsonl");
  EXPECT_THAT([&] { Worker::persistAuditSummary(support(), summary("r")); },
              test::ThrowsCode<RivuPlatformFoundationException>("unsafe_audit_file",
                                                                "The cache audit file is unsafe."));
  EXPECT_EQ(test::readFile(elsewhere.path() / "target.jsonl"), "keep\n");

  // A folder occupies the name `file.writing` beside the target, and the write to `file` is
  // refused.
  fs::create_directory(temp / "file.writing");
  EXPECT_THROW(Worker::writeAtomically("x", (temp / "file").string()),
               RivuPlatformFoundationException);

  // A file in the place of a folder is refused at both levels, each with its own code: first the
  // support folder itself, then `cache_maintenance` inside it.
  test::writeFile(temp / "support-file", "x");
  EXPECT_THAT([&] { Worker::persistAuditSummary((temp / "support-file").string(), summary("r")); },
              test::ThrowsCode<RivuPlatformFoundationException>("unsafe_audit_root"));
  fs::create_directories(temp / "support2");
  test::writeFile(temp / "support2/cache_maintenance", "x");
  EXPECT_THAT([&] { Worker::persistAuditSummary((temp / "support2").string(), summary("r")); },
              test::ThrowsCode<RivuPlatformFoundationException>("unsafe_audit_directory"));
}

}  // namespace
}  // namespace trevix
