/*
 * Drives the synchronisation of a user's own checkout to a target commit on real git. Depending on
 * the checkout, a run moves just the branch reference, fast-forwards a clean worktree, or captures
 * the edits, merges them with the target and installs the result. Tests publish a target,
 * synchronise, and then compare HEAD, index, files and the journals of the recovery folder:
 * recovery.json while work is pending, completed.json afterwards, and previous.json for a recovery
 * that was restarted. Recorded command labels show which route was taken. The parameterised suites
 * interrupt a run at successive steps and demand that a rerun finishes it.
 */
#include "platform/git/rivu_attached_checkout_synchronizer.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/value.h"
#include "platform/git/attached_checkout_fixture.h"
#include "platform/git/rivu_attached_checkout_recovery.h"
#include "platform/git/rivu_attached_checkout_recovery_transaction.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::checkoutGit;
using test::readFile;
using test::runCheckoutGit;
using test::runTask;
using test::writeFile;
using Trail = std::vector<RivuPlatformCommandResult>;
using Mode = test::ResolverStandIn::Mode;

const std::string kA = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";

std::vector<std::string> labelsOf(const Trail& trail) {
  std::vector<std::string> labels;
  for (const RivuPlatformCommandResult& result : trail) labels.push_back(result.command.label());
  return labels;
}

// Gives each test its own checkout and resolver. Apart from the resolver's call log, what one sync
// leaves for the next is on disk, in the repository and the recovery folder.
class AttachedCheckoutTest : public ::testing::Test {
 protected:
  explicit AttachedCheckoutTest(test::AttachedCheckoutFixture::Options options = {}) : f(options) {}

  // Builds a new lock and orchestrator for each call, so a second call resumes from the retained
  // files as a restarted host would, not from memory. A null `through` uses the fixture's own
  // runner; tests pass a recording one to count or interrupt commands.
  Trail sync(const std::string& target, bool published = false,
             RivuPlatformCommandRunner* through = nullptr) {
    RivuRepositoryIntegrationLock lock;
    RivuGitRepositoryOrchestrator orchestrator(through ? *through : f.runner, f.clock, lock);
    return runTask(orchestrator.synchronizeAttachedCheckout(f.descriptor, published,
                                                            resolver.callback(), target),
                   std::chrono::seconds(120));
  }

  // A synchronisation, as a call that a test expects to be refused.
  auto syncing(std::string target, RivuPlatformCommandRunner* through = nullptr) {
    // The target is captured by value because the callable runs later, inside the matcher.
    return [this, target, through] { sync(target, false, through); };
  }

  static auto refusedWith(std::string code) {
    return test::ThrowsCode<RivuPlatformFoundationException>(std::move(code));
  }
  static auto refusedWith(std::string code, std::string message) {
    return test::ThrowsCode<RivuPlatformFoundationException>(std::move(code), std::move(message));
  }

  // Each worktree has its own recovery folder, named after its path, so two worktrees on one
  // branch keep separate journals.
  std::string folderOf(const fs::path& worktree) const {
    return RivuAttachedCheckoutRecovery::checkoutRecoveryDirectory(worktree.string(),
                                                                   f.recoveryBase());
  }
  Value journal(const fs::path& worktree, const char* name) const {
    return parseJson(readFile(fs::path(folderOf(worktree)) / name));
  }
  std::string file(const std::string& path) const { return readFile(f.checkout / path); }

  test::AttachedCheckoutFixture f;
  test::ResolverStandIn resolver;
};

// ---- Parsing ------------------------------------------------------------------------------------

TEST(AttachedCheckoutParsing, DefaultWorktreesFollowTheListing) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes: each field ends in one, and an empty field ends a
  // record. Of the five records, /b is detached, /c is on "main-2", which must not match as a
  // prefix, and the last has no worktree line and so no path to report. That leaves /a and "/d e",
  // whose space has to survive and whose extra "locked" field must not get in the way.
  const std::string listing =
      "worktree /a\0HEAD 1111\0branch refs/heads/main\0\0"s
      "worktree /b\0HEAD 2222\0detached\0\0"s
      "worktree /c\0HEAD 3333\0branch refs/heads/main-2\0\0"s
      "worktree /d e\0HEAD 4444\0branch refs/heads/main\0locked\0\0"s
      "HEAD 5555\0branch refs/heads/main\0\0"s;
  EXPECT_EQ(RivuAttachedCheckoutSynchronizer::defaultWorktrees(listing, "refs/heads/main"),
            (std::vector<std::string>{"/a", "/d e"}));
  EXPECT_TRUE(RivuAttachedCheckoutSynchronizer::defaultWorktrees("", "refs/heads/main").empty());
}

TEST(AttachedCheckoutParsing, MergeBaseOptionNeedsGit240) {
  struct Case {
    const char* output;
    bool supported;
  };
  // The major number decides before the minor one: 3.0.0 passes although 0 is below 40, and 1.99.9
  // fails although 99 is above it. Text that lacks the "git version" prefix counts as unsupported,
  // even when the number in it would do.
  const Case cases[] = {{"git version 2.39.5\n", false},
                        {"git version 2.40.0", true},
                        {"git version 2.45.1 (Apple Git-154)", true},
                        {"git version 3.0.0", true},
                        {"git version 1.99.9", false},
                        {"version 2.41", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(RivuAttachedCheckoutRecoveryTransaction::supportsMergeTreeMergeBase(c.output),
              c.supported);
  }
}

TEST(AttachedCheckoutParsing, MergeKeyHashesStageAndRevisions) {
  // The key covers the stage and all three revisions, so a merge with another base or side gets a
  // key of its own, and the result of one merge cannot be taken for that of another.
  EXPECT_EQ(RivuAttachedCheckoutRecoveryTransaction::mergeKey(
                {.stage = "index", .base = "b", .ours = "o", .theirs = "t"}),
            sha256Hex("index\nb\no\nt"));
  EXPECT_EQ(RivuAttachedCheckoutRecovery::checkoutRecoveryDirectory("/u/app", "/r/attached"),
            "/r/attached/" + sha256Hex("/u/app"));
}

// ---- Synchronisation ----------------------------------------------------------------------------

TEST_F(AttachedCheckoutTest, RemoteModeRunsNothing) {
  // Takes the paths, ids and lanes from the attached descriptor and turns usesLocalDefaultBranch
  // off, so that the empty trail below comes from the mode and not from a missing folder.
  RivuRepositoryMaterializationDescriptor::Fields fields{
      .workspaceId = f.descriptor.workspaceId(),
      .repositoryId = f.descriptor.repositoryId(),
      .remoteLocator = "https://example.com/app.git",
      .remoteName = "origin",
      .defaultBranchName = "main",
      .applicationSupportRootDirectory = f.descriptor.applicationSupportRootDirectory(),
      .sourceWorkspaceRootDirectory = f.descriptor.sourceWorkspaceRootDirectory(),
      .cacheRootDirectory = f.descriptor.cacheRootDirectory(),
      .temporaryRootDirectory = f.descriptor.temporaryRootDirectory(),
      .repositoryRootDirectory = f.descriptor.repositoryRootDirectory(),
      .objectStoreDirectory = f.descriptor.objectStoreDirectory(),
      .ticketLaneRootDirectory = f.descriptor.ticketLaneRootDirectory(),
      .mainLane = f.descriptor.mainLane(),
      .validationLane = f.descriptor.validationLane(),
      .usesLocalDefaultBranch = false,
  };
  test::RecordingRunner recording(f.runner);
  RivuAttachedCheckoutSynchronizer synchronizer(recording, f.clock);
  const Trail trail = runTask(synchronizer.synchronize(
      RivuRepositoryMaterializationDescriptor(fields), true, resolver.callback(), f.base));
  // Both are checked because the trail is what the synchroniser reports, while the recorder sees
  // what was really run.
  EXPECT_TRUE(trail.empty());
  EXPECT_TRUE(recording.labels.empty());
}

TEST_F(AttachedCheckoutTest, ABranchCheckedOutNowhereMovesByFastForwardOnly) {
  // Leaving main for "feature" means that no worktree has main checked out, so its reference can
  // move without touching an index or a file. HEAD and a.txt are therefore still at the base
  // afterwards.
  checkoutGit(f.checkout, {"switch", "-q", "-c", "feature"});
  const std::string target = f.publish({{"a.txt", "one\n" + kA.substr(2)}});
  const Trail trail = sync(target);
  EXPECT_EQ(
      labelsOf(trail),
      (std::vector<std::string>{
          "repository-attached-main-fetch", "repository-attached-main-worktrees",
          "repository-attached-main-ancestry", "repository-attached-main-advance-reference"}));
  EXPECT_EQ(checkoutGit(f.checkout, {"rev-parse", "refs/heads/main"}), target);
  EXPECT_EQ(f.head(f.checkout), f.base);
  EXPECT_EQ(file("a.txt"), kA);

  // A branch with commits the target lacks is never moved.
  checkoutGit(f.checkout, {"commit", "-q", "--allow-empty", "-m", "local"});
  const std::string local = f.head(f.checkout);
  // main now points to a commit whose parent is the base, while the next target is published
  // elsewhere and does not contain it. Neither side holds the other, so moving main would drop the
  // local commit.
  checkoutGit(f.checkout, {"update-ref", "refs/heads/main", local});
  const std::string next = f.publish({{"b.txt", "b2\n"}});
  EXPECT_THAT(syncing(next), refusedWith("attached_main_diverged",
                                         "The attached default branch advanced during delivery. "
                                         "Trevix must reconcile its changes before retrying "
                                         "publication."));
  EXPECT_EQ(checkoutGit(f.checkout, {"rev-parse", "refs/heads/main"}), local);
}

TEST_F(AttachedCheckoutTest, ABranchThatContainsTheTargetIsLeftWhereItIs) {
  // The branch's ref file names its tip; git judges only what that file does not settle.
  const std::vector<std::string> looked{"repository-attached-main-fetch",
                                        "repository-attached-main-worktrees"};
  // main's ref file already holds the id of the target, so the run ends after listing the
  // worktrees.
  EXPECT_EQ(labelsOf(sync(f.base)), looked);

  // The tip now differs from the target, and three more git queries are needed to establish that
  // main already contains it. None of them changes anything.
  checkoutGit(f.checkout, {"commit", "-q", "--allow-empty", "-m", "local"});
  const std::string ahead = f.head(f.checkout);
  std::vector<std::string> judged = looked;
  judged.insert(judged.end(),
                {"repository-attached-main-ancestry", "repository-attached-main-contains",
                 "repository-attached-main-verify"});
  EXPECT_EQ(labelsOf(sync(f.base)), judged);

  // A branch whose ref file is not a plain commit id is read by git.
  checkoutGit(f.checkout, {"branch", "-q", "keep", ahead});
  checkoutGit(f.checkout, {"switch", "-q", "keep"});
  // main becomes a symbolic reference to "keep", so its file yields no commit id and one extra
  // revision query appears. It resolves to the same commit as before, which is why the remaining
  // steps do not change.
  writeFile(f.checkout / ".git" / "refs" / "heads" / "main", "ref: refs/heads/keep\n");
  std::vector<std::string> asked = looked;
  asked.insert(asked.end(),
               {"repository-attached-main-revision", "repository-attached-main-ancestry",
                "repository-attached-main-contains", "repository-attached-main-verify"});
  EXPECT_EQ(labelsOf(sync(f.base)), asked);
  EXPECT_EQ(checkoutGit(f.checkout, {"rev-parse", "refs/heads/main"}), ahead);
  // No worktree had to be moved in these runs, so not even an empty recovery folder may appear.
  EXPECT_FALSE(fs::exists(f.recoveryBase()));
}

TEST_F(AttachedCheckoutTest, ACleanWorktreeMovesToTheTargetAndKeepsUntrackedFiles) {
  writeFile(f.checkout / "notes.md", "mine\n");
  // The target covers a change, an addition and, through nullopt, a deletion, while notes.md is
  // unknown to it and must come through untouched.
  const std::string target =
      f.publish({{"a.txt", "one\n" + kA.substr(2)}, {"new.txt", "new\n"}, {"b.txt", std::nullopt}});
  const std::vector<std::string> labels = labelsOf(sync(target));
  // Under the index lock HEAD and its branch are read from the checkout's files.
  EXPECT_THAT(labels, ::testing::Contains("repository-attached-recovery-fast-forward"));
  EXPECT_THAT(labels,
              ::testing::Not(::testing::Contains("repository-attached-recovery-locked-state")));
  EXPECT_EQ(f.head(f.checkout), target);
  // HEAD must still name the branch; a checkout detached at the same commit would pass the
  // comparison above.
  EXPECT_EQ(checkoutGit(f.checkout, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}), "?? notes.md");
  EXPECT_EQ(file("a.txt"), "one\n" + kA.substr(2));
  EXPECT_EQ(file("new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(f.checkout / "b.txt"));
  EXPECT_EQ(file("notes.md"), "mine\n");
  // completed.json without recovery.json is the finished state, in which nothing is reported as
  // pending any more.
  EXPECT_TRUE(fs::exists(fs::path(folderOf(f.checkout)) / "completed.json"));
  EXPECT_FALSE(fs::exists(fs::path(folderOf(f.checkout)) / "recovery.json"));
  EXPECT_FALSE(
      RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(f.descriptor));
  EXPECT_FALSE(fs::exists(f.checkout / ".git" / "index.lock"));
}

TEST_F(AttachedCheckoutTest, StagedAndUnstagedEditsSurviveTheMove) {
  std::string staged = kA;
  staged.replace(staged.find("10\n"), 3, "ten\n");
  writeFile(f.checkout / "a.txt", staged);
  checkoutGit(f.checkout, {"add", "a.txt"});
  std::string working = staged;
  working.replace(working.find("5\n"), 2, "five\n");
  writeFile(f.checkout / "a.txt", working);
  writeFile(f.checkout / "b.txt", "b edited\n");
  writeFile(f.checkout / "debug.log", "ignored\n");

  const std::string target =
      f.publish({{"a.txt", "one\n" + kA.substr(2)}, {"c.txt", "c target\n"}});
  sync(target);
  EXPECT_EQ(f.head(f.checkout), target);
  // substr(2) removes the old "1\n" from the user's version. The index then reads one, 2 to 9,
  // ten, and the file has the same lines with five in the place of 5.
  EXPECT_EQ(f.indexFile(f.checkout, "a.txt"), "one\n" + staged.substr(2));
  EXPECT_EQ(file("a.txt"), "one\n" + working.substr(2));
  EXPECT_EQ(f.indexFile(f.checkout, "b.txt"), "b\n");
  EXPECT_EQ(file("b.txt"), "b edited\n");
  EXPECT_EQ(file("c.txt"), "c target\n");
  EXPECT_EQ(f.indexFile(f.checkout, "c.txt"), "c target\n");
  EXPECT_EQ(file("debug.log"), "ignored\n");
  // "MM" shows a staged and an unstaged difference in a.txt, so the two layers were not folded
  // together. b.txt stays unstaged, and c.txt is absent because index and file both match the
  // target.
  EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}), "MM a.txt\n M b.txt");

  // Without "merge-tree --merge-base" (git before 2.40) each merge relies on its base being the
  // only common ancestor of its two sides; the retained commits are built that way.
  const Value done = journal(f.checkout, "completed.json");
  const std::string indexCommit = done["indexCommit"].get<std::string>();
  const std::string workingCommit = done["workingCommit"].get<std::string>();
  // The --all option prints each best common ancestor on a line of its own, so equality with the
  // one base id also proves that there is no second one.
  EXPECT_EQ(checkoutGit(f.checkout, {"merge-base", "--all", target, indexCommit}), f.base);
  // The journal names the merged index by its tree, not by its commit, so the commit is looked up
  // among the pinned references: it is the one with that tree whose first parent is the captured
  // index commit.
  std::string mergedIndex;
  const std::string pins = checkoutGit(
      f.checkout, {"for-each-ref", "--format=%(objectname)", "refs/trevix/attached-recovery/"});
  for (std::size_t start = 0; start < pins.size();) {
    std::size_t end = pins.find('\n', start);
    if (end == std::string::npos) end = pins.size();
    const std::string pin = pins.substr(start, end - start);
    start = end + 1;
    if (checkoutGit(f.checkout, {"rev-parse", pin + "^{tree}"}) ==
            done["indexAfter"].get<std::string>() &&
        checkoutGit(f.checkout, {"rev-parse", pin + "^"}) == indexCommit) {
      mergedIndex = pin;
    }
  }
  ASSERT_FALSE(mergedIndex.empty());
  // The captured working state descends from the captured index, and so does the merged index.
  // Their one common ancestor is therefore the index commit, which is the base that the second
  // merge needs.
  EXPECT_EQ(checkoutGit(f.checkout, {"merge-base", "--all", mergedIndex, workingCommit}),
            indexCommit);
  // The retained commits are reproducible: same tree and parent, same commit.
  EXPECT_EQ(
      checkoutGit(f.checkout,
                  {"log", "-1", "--format=%an <%ae> %aI|%cn <%ce> %cI|%s", indexCommit}),
      "Trevix Rivu <host-commits@trevix-rivu.app> 2000-01-01T00:00:00+00:00|Trevix Rivu "
      "<host-commits@trevix-rivu.app> 2000-01-01T00:00:00+00:00|Trevix retained checkout work");
}

TEST_F(AttachedCheckoutTest, EditsMadeWhileARecoveryWaitsAreFoldedIn) {
  // The edit to c.txt stays unstaged, so the index can be merged without a conflict and the clash
  // arises in the worktree stage.
  writeFile(f.checkout / "c.txt", "c user\n");
  const std::string target =
      f.publish({{"a.txt", "one\n" + kA.substr(2)}, {"c.txt", "c target\n"}});
  resolver.mode = Mode::Throw;
  EXPECT_THAT(syncing(target), refusedWith("attached_main_sync_conflict_recovery_pending"));
  const Value waiting = journal(f.checkout, "recovery.json");
  // The recovery stopped between its two stages: the merged index is recorded and the merged
  // worktree is not, which is the state that the later edits have to be folded into.
  ASSERT_TRUE(waiting.contains("indexAfter"));
  ASSERT_FALSE(waiting.contains("workingAfter"));

  // The user stages one more edit and changes a file while the recovery waits.
  writeFile(f.checkout / "b.txt", "b staged later\n");
  checkoutGit(f.checkout, {"add", "b.txt"});
  std::string edited = kA;
  edited.replace(edited.find("9\n"), 2, "nine\n");
  writeFile(f.checkout / "a.txt", edited);

  resolver.mode = Mode::Resolve;
  // The recorder is created for the second run, so the counts below leave out the commands of the
  // first.
  test::RecordingRunner recording(f.runner);
  sync(target, false, &recording);
  EXPECT_EQ(recording.count("repository-attached-recovery-merge-index"), 1);
  EXPECT_EQ(recording.count("repository-attached-recovery-merge-worktree"), 2);
  EXPECT_EQ(f.head(f.checkout), target);
  EXPECT_EQ(f.indexFile(f.checkout, "b.txt"), "b staged later\n");
  EXPECT_EQ(file("b.txt"), "b staged later\n");
  EXPECT_EQ(f.indexFile(f.checkout, "a.txt"), "one\n" + kA.substr(2));
  EXPECT_EQ(file("a.txt"), "one\n" + edited.substr(2));
  EXPECT_EQ(file("c.txt"), "resolved\n");
  EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}), " M a.txt\nM  b.txt\n M c.txt");
}

TEST_F(AttachedCheckoutTest, AnIgnoredFileInTheWayIsRetainedAndResolvedNotOverwritten) {
  // The path is ignored by git and does not show up in status, yet the target tracks a file there.
  // Checking out the target without looking at ignored files would overwrite it.
  writeFile(f.checkout / "build" / "out.txt", "user build\n");
  const std::string target = f.publish({{"build/out.txt", "target build\n"}});
  resolver.resolutions["build/out.txt"] = "merged build\n";
  sync(target);
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].stage, "worktree");
  EXPECT_EQ(resolver.calls[0].paths, std::vector<std::string>{"build/out.txt"});
  EXPECT_EQ(f.head(f.checkout), target);
  EXPECT_EQ(f.indexFile(f.checkout, "build/out.txt"), "target build\n");
  EXPECT_EQ(file("build/out.txt"), "merged build\n");
  const Value done = journal(f.checkout, "completed.json");
  // The user's own bytes stay reachable through the captured working commit, even though the file
  // now holds the merged text. checkoutGit trims the final newline, hence "user build" without
  // one.
  EXPECT_EQ(checkoutGit(f.checkout,
                        {"show", done["workingCommit"].get<std::string>() + ":build/out.txt"}),
            "user build");
}

TEST_F(AttachedCheckoutTest, TwoWorktreesOnTheBranchAreBothCapturedFirstAndBothKeepTheirEdits) {
  const fs::path second = f.temp / "home" / "projects" / "app-second";
  // Git refuses to check out one branch in two worktrees unless -f is given.
  checkoutGit(f.checkout, {"worktree", "add", "-q", "-f", second.string(), "main"});
  writeFile(f.checkout / "b.txt", "b first\n");
  writeFile(second / "c.txt", "c second\n");
  checkoutGit(second, {"add", "c.txt"});
  const std::string target = f.publish({{"a.txt", "one\n" + kA.substr(2)}});
  test::RecordingRunner recording(f.runner);
  sync(target, false, &recording);
  // Both captures come before the first index is replaced.
  const auto& labels = recording.labels;
  // The two HEADs name the same branch, so moving it for one worktree moves the other's HEAD as
  // well. A capture made after that would take the target's changes for edits by the user, so both
  // snapshots must precede the first label of the install phase.
  const auto firstInstall =
      std::find(labels.begin(), labels.end(), "repository-attached-recovery-locked-branch");
  EXPECT_EQ(std::count(labels.begin(), firstInstall, "repository-attached-recovery-snapshot-head"),
            2);
  for (const fs::path& worktree : {f.checkout, second}) {
    EXPECT_EQ(f.head(worktree), target);
    EXPECT_EQ(readFile(worktree / "a.txt"), "one\n" + kA.substr(2));
  }
  EXPECT_EQ(file("b.txt"), "b first\n");
  EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}), " M b.txt");
  EXPECT_EQ(f.indexFile(second, "c.txt"), "c second\n");
  EXPECT_EQ(checkoutGit(second, {"status", "--porcelain"}), "M  c.txt");
}

TEST_F(AttachedCheckoutTest, ConflictsAreResolvedOnceAndMarkersStopTheRun) {
  writeFile(f.checkout / "c.txt", "c user\n");
  const std::string target = f.publish({{"c.txt", "c target\n"}});
  test::RecordingRunner recording(f.runner);

  // The resolver returns normally here but leaves conflict markers in the file, so its success
  // alone must not be enough to go on.
  resolver.mode = Mode::LeaveMarkers;
  EXPECT_THAT(syncing(target, &recording),
              refusedWith("attached_main_sync_pending",
                          "The retained worktree edits still contain merge markers."));
  EXPECT_TRUE(
      RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(f.descriptor));
  // A refused merge happens in a scratch worktree, so the user's file and HEAD are as they were
  // before the run.
  EXPECT_EQ(file("c.txt"), "c user\n");
  EXPECT_EQ(f.head(f.checkout), f.base);

  resolver.mode = Mode::Throw;
  EXPECT_THAT(syncing(target, &recording),
              refusedWith("attached_main_sync_conflict_recovery_pending"));

  resolver.mode = Mode::Resolve;
  resolver.resolutions["c.txt"] = "c merged\n";
  sync(target, false, &recording);
  // The three calls are the run with markers, the one that threw and the one that resolved. They
  // share one directory, so what an earlier attempt left there is still present for the next.
  EXPECT_EQ(resolver.calls.size(), 3u);
  for (const auto& call : resolver.calls) {
    EXPECT_EQ(call.stage, "worktree");
    EXPECT_EQ(call.paths, std::vector<std::string>{"c.txt"});
    EXPECT_EQ(call.directory, resolver.calls[0].directory);
  }
  // The merge was started once and resumed in its scratch worktree afterwards.
  EXPECT_EQ(recording.count("repository-attached-recovery-prepare-worktree-conflicts"), 1);
  EXPECT_EQ(recording.count("repository-attached-recovery-create-worktree-lane"), 1);
  EXPECT_EQ(f.head(f.checkout), target);
  EXPECT_EQ(file("c.txt"), "c merged\n");
  EXPECT_EQ(f.indexFile(f.checkout, "c.txt"), "c target\n");

  // A settled merge is never resolved again.
  const std::string next = f.publish({{"a.txt", "one\n" + kA.substr(2)}});
  sync(next, false, &recording);
  EXPECT_EQ(resolver.calls.size(), 3u);
  EXPECT_EQ(file("c.txt"), "c merged\n");
}

TEST_F(AttachedCheckoutTest, ARetainedRecoveryFinishesWithItsOwnTargetFirst) {
  writeFile(f.checkout / "c.txt", "c user\n");
  const std::string first = f.publish({{"c.txt", "c target\n"}});
  resolver.mode = Mode::Throw;
  EXPECT_THAT(syncing(first), refusedWith("attached_main_sync_conflict_recovery_pending"));

  const std::string second = f.publish({{"b.txt", "b second\n"}});
  resolver.mode = Mode::Resolve;
  // The pending recovery belongs to `first`, while this call asks for `second`. Switching targets
  // midway would throw away the merge that waits for its resolution, so the old one is finished
  // before the new one starts.
  sync(second);
  EXPECT_EQ(f.head(f.checkout), second);
  EXPECT_EQ(file("b.txt"), "b second\n");
  EXPECT_EQ(file("c.txt"), "resolved\n");
  const Value done = journal(f.checkout, "completed.json");
  EXPECT_EQ(done["target"], second);
  // The last recovery started from `first`, so the checkout went from the base to `first` and from
  // there to `second`, and did not jump straight to the end.
  EXPECT_EQ(done["head"], first);
}

TEST_F(AttachedCheckoutTest, ALocalCommitDuringAPendingRecoveryRestartsOrStopsIt) {
  writeFile(f.checkout / "c.txt", "c user\n");
  const std::string first = f.publish({{"c.txt", "c target\n"}});
  resolver.mode = Mode::Throw;
  EXPECT_THAT(syncing(first), refusedWith("attached_main_sync_conflict_recovery_pending"));

  // The user commits a new file; the host has imported it into the next target.
  writeFile(f.checkout / "user.txt", "user\n");
  // Just user.txt is committed and c.txt remains an unstaged edit, so the restarted recovery still
  // has work to carry over.
  checkoutGit(f.checkout, {"add", "user.txt"});
  checkoutGit(f.checkout, {"commit", "-q", "-m", "user work"});
  const std::string userCommit = f.head(f.checkout);
  checkoutGit(f.scratch, {"fetch", "-q", f.checkout.string(), userCommit});
  // The merge makes the user's commit an ancestor of whatever is published next. That allows a
  // restart: moving the branch to such a target loses no commit.
  checkoutGit(f.scratch, {"merge", "-q", "--no-edit", userCommit});
  const std::string merged = f.publish({{"d.txt", "d\n"}});

  resolver.mode = Mode::Resolve;
  sync(merged);
  EXPECT_EQ(f.head(f.checkout), merged);
  const Value previous = journal(f.checkout, "previous.json");
  // The two heads show the restart. The abandoned recovery, which began at the base, is kept as
  // previous.json, and the one that completed began at the user's commit.
  EXPECT_EQ(previous["head"], f.base);
  EXPECT_EQ(journal(f.checkout, "completed.json")["head"], userCommit);
  EXPECT_EQ(file("c.txt"), "resolved\n");
  EXPECT_EQ(file("user.txt"), "user\n");

  // A commit the target lacks stops the retained recovery.
  writeFile(f.checkout / "a.txt", "local\n");
  const std::string next = f.publish({{"a.txt", "target\n"}});
  resolver.mode = Mode::Throw;
  EXPECT_THAT(syncing(next), refusedWith("attached_main_sync_conflict_recovery_pending"));
  // An empty commit changes no file but moves the branch to a commit that is not in the target, so
  // the refusal must come from the history and not from the content.
  checkoutGit(f.checkout, {"commit", "-q", "--allow-empty", "-m", "not imported"});
  EXPECT_THAT(syncing(next),
              refusedWith("attached_main_diverged",
                          "New committed work on the attached branch requires source "
                          "reconciliation before checkout recovery resumes."));
  EXPECT_TRUE(fs::exists(fs::path(folderOf(f.checkout)) / "recovery.json"));
}

TEST_F(AttachedCheckoutTest, ASwitchedBranchStopsTheRecoveryAndKeepsItsWork) {
  writeFile(f.checkout / "c.txt", "c user\n");
  const std::string target = f.publish({{"c.txt", "c target\n"}});
  resolver.mode = Mode::Throw;
  EXPECT_THAT(syncing(target), refusedWith("attached_main_sync_conflict_recovery_pending"));
  // Creating a branch with switch keeps the edits in the worktree and leaves main at the base, so
  // the commit is the same and just the branch name under HEAD differs.
  checkoutGit(f.checkout, {"switch", "-q", "-c", "elsewhere"});
  EXPECT_THAT(syncing(target),
              refusedWith("attached_main_sync_pending",
                          "The attached checkout changed branches during recovery. "
                          "Its original work remains retained."));
  const Value retained = journal(f.checkout, "recovery.json");
  // The edit is read from the captured commit and not from the worktree, which shows that it would
  // survive even if the user now discarded the file.
  EXPECT_EQ(
      checkoutGit(f.checkout, {"show", retained["workingCommit"].get<std::string>() + ":c.txt"}),
      "c user");
  EXPECT_EQ(checkoutGit(f.checkout, {"rev-parse", "refs/heads/main"}), f.base);
}

TEST_F(AttachedCheckoutTest, AStaleIndexLockOfADeadRecoveryIsClearedFirst) {
  writeFile(f.checkout / "c.txt", "c user\n");
  const std::string target = f.publish({{"c.txt", "c target\n"}});
  resolver.mode = Mode::Throw;
  EXPECT_THAT(syncing(target), refusedWith("attached_main_sync_conflict_recovery_pending"));
  // A recovery that died while holding the index left its lock behind.
  Value content = Value::object();
  // The journal path has to be this checkout's own recovery.json, or the lock would belong to
  // another recovery and be left alone. The pid lies far above those that the system hands out, so
  // no running process can match it.
  content["owner"] = "trevix-attached-recovery";
  content["journal"] = folderOf(f.checkout) + "/recovery.json";
  content["pid"] = 999999999;
  content["birth"] = "Thu Jan  1 00:00:00 2026";
  content["created"] = "2026-01-01T00:00:00.000Z";
  writeFile(f.checkout / ".git" / "index.lock", toJson(content));
  resolver.mode = Mode::Resolve;
  sync(target);
  EXPECT_EQ(f.head(f.checkout), target);
  EXPECT_FALSE(fs::exists(f.checkout / ".git" / "index.lock"));

  // A lock of a running git command is never taken away.
  const std::string next = f.publish({{"b.txt", "b next\n"}});
  // This text is not a record of a recovery, so its owner cannot be shown to be gone and the file
  // must stay. The run is refused even though the worktree would otherwise be ready to move.
  writeFile(f.checkout / ".git" / "index.lock", "DIRC");
  EXPECT_THAT(syncing(next), refusedWith("attached_main_sync_pending",
                                         "Another Git operation holds the checkout index. Trevix "
                                         "will continue when that operation releases it."));
  EXPECT_EQ(readFile(f.checkout / ".git" / "index.lock"), "DIRC");
}

TEST_F(AttachedCheckoutTest, ACleanWorktreeFastForwardsWithoutRetainingAnything) {
  writeFile(f.checkout / "notes.md", "mine\n");
  // An ignored build output must not make the worktree count as edited; the short route is still
  // expected with it present.
  writeFile(f.checkout / "build" / "out.bin", "built\n");
  const std::string target =
      f.publish({{"a.txt", "one\n" + kA.substr(2)}, {"new.txt", "new\n"}, {"b.txt", std::nullopt}});
  const std::vector<std::string> labels = labelsOf(sync(target));
  const auto ran = [&labels](const std::string& step) {
    return std::count(labels.begin(), labels.end(), "repository-attached-recovery-" + step);
  };
  EXPECT_EQ(ran("fast-forward"), 1);
  // Counts cannot be negative, so a sum of 0 means that none of these three capture steps ran.
  EXPECT_EQ(ran("snapshot-files") + ran("retain-original-index") + ran("working-patch"), 0);
  EXPECT_EQ(f.head(f.checkout), target);
  EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}), "?? notes.md");
  EXPECT_EQ(file("a.txt"), "one\n" + kA.substr(2));
  EXPECT_EQ(file("new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(f.checkout / "b.txt"));
  EXPECT_EQ(file("build/out.bin"), "built\n");
  const Value completed = journal(f.checkout, "completed.json");
  // The short route writes a journal too, with the commit it started from and its target, which is
  // what lets an interrupted fast-forward be resumed.
  EXPECT_EQ(completed["head"], f.base);
  EXPECT_EQ(completed["target"], target);
  EXPECT_FALSE(
      RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(f.descriptor));
  EXPECT_FALSE(fs::exists(f.checkout / ".git" / "index.lock"));
}

// A file the target changes is edited after the worktree was found clean: git refuses the
// fast-forward, and the full recovery takes over from its journal and keeps the edit.
TEST_F(AttachedCheckoutTest, AnEditJustBeforeTheFastForwardIsKept) {
  const std::string target = f.publish({{"a.txt", "one\n" + kA.substr(2)}});
  std::string edited = kA;
  edited.replace(edited.find("10\n"), 3, "ten\n");
  test::RecordingRunner recording(f.runner);
  // The hook writes the edit right before git runs the fast-forward, after the check for a clean
  // worktree has passed. Git is then the one to notice that a.txt no longer matches the index.
  recording.before = [&](const RivuPlatformCommand& command) {
    if (command.label() == "repository-attached-recovery-fast-forward") {
      writeFile(f.checkout / "a.txt", edited);
    }
  };
  sync(target, false, &recording);
  EXPECT_EQ(recording.count("repository-attached-recovery-fast-forward"), 1);
  EXPECT_EQ(f.head(f.checkout), target);
  EXPECT_EQ(f.indexFile(f.checkout, "a.txt"), "one\n" + kA.substr(2));
  EXPECT_EQ(file("a.txt"), "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n");
  EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}), " M a.txt");
  EXPECT_FALSE(
      RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(f.descriptor));
}

// ---- Crash resumption ---------------------------------------------------------------------------

// A clean worktree that fast-forwards stops before or right after each of its steps, the user
// edits a file the target leaves alone, and a rerun ends on the target with the edit kept.
class AttachedCheckoutFastForwardCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(AttachedCheckoutFastForwardCrashTest, EveryInterruptedStepResumesAndKeepsLaterEdits) {
  // The starting state is built once and copied for each round, so the rounds differ in nothing
  // but the step at which they are interrupted.
  test::AttachedCheckoutFixture prepared;
  writeFile(prepared.checkout / "notes.md", "notes\n");
  const std::string target = prepared.publish(
      {{"a.txt", "one\n" + kA.substr(2)}, {"new.txt", "new\n"}, {"c.txt", std::nullopt}});
  const auto sync = [&target](test::AttachedCheckoutFixture& f, RivuPlatformCommandRunner& runner) {
    RivuRepositoryIntegrationLock lock;
    RivuGitRepositoryOrchestrator orchestrator(runner, f.clock, lock);
    test::ResolverStandIn resolver;
    try {
      runTask(orchestrator.synchronizeAttachedCheckout(f.descriptor, false, resolver.callback(),
                                                       target),
              std::chrono::seconds(60));
    } catch (const std::runtime_error& error) {
      // Just the recorder's own failure counts as an interruption. Other errors are passed on, so
      // that a real refusal cannot be mistaken for a crash and hidden by the rerun.
      if (std::string(error.what()) != "simulated crash") throw;
      return false;
    }
    return true;
  };
  int crashes = 0;
  // The number of steps is not written down here. The loop moves the crash one step further each
  // round, until a round has fewer steps than that and completes.
  for (int crashAt = 1;; ++crashAt) {
    SCOPED_TRACE("crash at recovery step " + std::to_string(crashAt));
    test::AttachedCheckoutFixture f({.copyOf = &prepared});
    test::RecordingRunner crashing(f.runner);
    crashing.crashAt = crashAt;
    crashing.crashAfterRunning = GetParam();
    const bool completed = sync(f, crashing);
    if (completed) {
      EXPECT_EQ(crashing.count("repository-attached-recovery-fast-forward"), 1);
    } else {
      ++crashes;
      // A lock taken just before the crash outlives its process, which this one plays.
      const fs::path lockFile = f.checkout / ".git" / "index.lock";
      if (fs::exists(lockFile)) {
        // The lock names this test's process, which still runs, and would therefore count as held
        // in the rerun. Giving it a pid that does not exist makes it look as it would after a real
        // crash. The owner is checked first, so that a lock of git itself is not rewritten
        // unnoticed.
        Value lock = parseJson(readFile(lockFile));
        ASSERT_EQ(lock["owner"], "trevix-attached-recovery");
        lock["pid"] = 999999999;
        // The lock may share its bytes with the recovery's journal through a hard link. Removing
        // the name first puts the changed record into a new file.
        fs::remove(lockFile);
        writeFile(lockFile, toJson(lock));
      }
      // The target does not touch b.txt, so the edit cannot conflict, but the worktree is no
      // longer clean when the rerun begins.
      writeFile(f.checkout / "b.txt", "b user\n");
      test::RecordingRunner rerun(f.runner);
      ASSERT_TRUE(sync(f, rerun));
    }
    EXPECT_EQ(f.head(f.checkout), target);
    EXPECT_EQ(f.indexFile(f.checkout, "a.txt"), "one\n" + kA.substr(2));
    EXPECT_EQ(readFile(f.checkout / "a.txt"), "one\n" + kA.substr(2));
    EXPECT_EQ(readFile(f.checkout / "new.txt"), "new\n");
    EXPECT_FALSE(fs::exists(f.checkout / "c.txt"));
    EXPECT_EQ(readFile(f.checkout / "notes.md"), "notes\n");
    EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}),
              completed ? "?? notes.md" : " M b.txt\n?? notes.md");
    EXPECT_FALSE(fs::exists(f.checkout / ".git" / "index.lock"));
    EXPECT_FALSE(
        RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(f.descriptor));
    if (completed || HasFailure()) break;
  }
  // Guards against a loop that ends early: if the crash never fired, the first round would
  // complete and the test would prove nothing.
  EXPECT_GE(crashes, 7);
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfter, AttachedCheckoutFastForwardCrashTest, ::testing::Bool());

// Staged, unstaged, untracked, ignored and conflicting edits against a target that changes the
// same files; every recovery step in turn fails like a crash, and a rerun must end in exactly the
// state of an uninterrupted run, with one resolver call and one patch. The steps are spread over
// shards so that each stays short.
constexpr int kCrashShards = 24;

class AttachedCheckoutCrashTest : public ::testing::TestWithParam<int> {
 protected:
  void prepare(test::AttachedCheckoutFixture& f) {
    std::string staged = kA;
    staged.replace(staged.find("10\n"), 3, "ten\n");
    writeFile(f.checkout / "a.txt", staged);
    checkoutGit(f.checkout, {"add", "a.txt"});
    std::string working = staged;
    working.replace(working.find("5\n"), 2, "five\n");
    writeFile(f.checkout / "a.txt", working);
    writeFile(f.checkout / "c.txt", "c user\n");
    writeFile(f.checkout / "notes.md", "notes\n");
    writeFile(f.checkout / "debug.log", "log\n");
    target = f.publish(
        {{"a.txt", "one\n" + kA.substr(2)}, {"c.txt", "c target\n"}, {"new.txt", "new\n"}});
  }

  // Whether the run completed; a simulated crash returns false.
  bool run(test::AttachedCheckoutFixture& f, test::ResolverStandIn& resolver,
           RivuPlatformCommandRunner& runner) {
    RivuRepositoryIntegrationLock lock;
    RivuGitRepositoryOrchestrator orchestrator(runner, f.clock, lock);
    try {
      runTask(orchestrator.synchronizeAttachedCheckout(f.descriptor, false, resolver.callback(),
                                                       target),
              std::chrono::seconds(60));
    } catch (const std::runtime_error& error) {
      // A refusal by the synchroniser is passed on and fails the test; just the planned
      // interruption is reported as false.
      if (std::string(error.what()) != "simulated crash") throw;
      return false;
    }
    return true;
  }

  void expectFinished(test::AttachedCheckoutFixture& f) {
    EXPECT_EQ(f.head(f.checkout), target);
    // The index lacks "five", which was never staged, while the file below has it. If a rerun
    // mixed up the two layers, these two lines would tell.
    EXPECT_EQ(f.indexFile(f.checkout, "a.txt"), "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n");
    EXPECT_EQ(readFile(f.checkout / "a.txt"), "one\n2\n3\n4\nfive\n6\n7\n8\n9\nten\n");
    EXPECT_EQ(f.indexFile(f.checkout, "c.txt"), "c target\n");
    EXPECT_EQ(readFile(f.checkout / "c.txt"), "c resolved\n");
    EXPECT_EQ(readFile(f.checkout / "new.txt"), "new\n");
    EXPECT_EQ(readFile(f.checkout / "notes.md"), "notes\n");
    EXPECT_EQ(readFile(f.checkout / "debug.log"), "log\n");
    EXPECT_EQ(checkoutGit(f.checkout, {"status", "--porcelain"}),
              "MM a.txt\n M c.txt\n?? notes.md");
    EXPECT_FALSE(fs::exists(f.checkout / ".git" / "index.lock"));
    EXPECT_FALSE(
        RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(f.descriptor));
  }

  std::string target;
};

TEST_P(AttachedCheckoutCrashTest, EveryInterruptedStepResumesWithoutLossOrRepetition) {
  test::AttachedCheckoutFixture prepared;
  prepare(prepared);
  int crashes = 0;
  // Shard n starts at step n + 1 and advances by 24, so shard 0 crashes at 1, 25, 49 and shard 23
  // at 24, 48, 72, until a run completes. Together the shards reach each step once, without
  // overlap.
  for (int crashAt = GetParam() + 1;; crashAt += kCrashShards) {
    SCOPED_TRACE("crash at recovery step " + std::to_string(crashAt));
    test::AttachedCheckoutFixture f({.copyOf = &prepared});
    // One resolver serves both the interrupted run and the rerun, so its single expected call
    // covers the two together, wherever the crash fell.
    test::ResolverStandIn resolver;
    resolver.resolutions["c.txt"] = "c resolved\n";
    test::RecordingRunner crashing(f.runner);
    crashing.crashAt = crashAt;
    const bool completed = run(f, resolver, crashing);
    test::RecordingRunner rerun(f.runner);
    if (!completed) {
      ++crashes;
      ASSERT_TRUE(run(f, resolver, rerun));
    }
    expectFinished(f);
    EXPECT_EQ(resolver.calls.size(), 1u);
    // The counts of both runs are added, so a total of 1 means that the step was neither left out
    // nor repeated. A patch applied twice would hit lines that it had already changed.
    EXPECT_EQ(crashing.count("repository-attached-recovery-apply-working-patch") +
                  rerun.count("repository-attached-recovery-apply-working-patch"),
              1);
    EXPECT_EQ(crashing.count("repository-attached-recovery-prepare-worktree-conflicts") +
                  rerun.count("repository-attached-recovery-prepare-worktree-conflicts"),
              1);
    // The loop also stops at the first failure, since later rounds would most likely repeat it at
    // considerable cost.
    if (completed || HasFailure()) break;
  }
  // The recovery has more than twice as many steps as there are shards.
  EXPECT_GE(crashes, 2);
}

INSTANTIATE_TEST_SUITE_P(Shards, AttachedCheckoutCrashTest, ::testing::Range(0, kCrashShards));

// ---- Tracking reference after a confirmed push --------------------------------------------------

class AttachedCheckoutWithServerTest : public AttachedCheckoutTest {
 protected:
  // Starts the fixture with its git daemon, so that the checkout's origin can be asked for its
  // branches.
  AttachedCheckoutWithServerTest() : AttachedCheckoutTest({.withDaemon = true}) {}
};

TEST_F(AttachedCheckoutWithServerTest, TheTrackingReferenceFollowsOnlyAConfirmedPush) {
  const std::string tracking = "refs/remotes/origin/main";
  ASSERT_EQ(checkoutGit(f.checkout, {"rev-parse", tracking}), f.base);
  const std::string target = f.publish({{"a.txt", "one\n" + kA.substr(2)}});
  // Publication pushed the target to the server.
  checkoutGit(f.descriptor.objectStoreDirectory(),
              {"push", "-q", f.daemon->url("app.git"), target + ":refs/heads/main"});
  EXPECT_EQ(checkoutGit(f.checkout, {"ls-remote", "origin", "refs/heads/main"}),
            target + "\trefs/heads/main");

  // The server already has the target, but this call does not report the push as confirmed. The
  // branch moves, and the tracking reference must stay at the base.
  sync(target, false);
  EXPECT_EQ(f.head(f.checkout), target);
  EXPECT_EQ(checkoutGit(f.checkout, {"rev-parse", tracking}), f.base);

  // The checkout is already at the target, so this run has nothing but the tracking reference left
  // to advance.
  const Trail trail = sync(target, true);
  EXPECT_EQ(checkoutGit(f.checkout, {"rev-parse", tracking}), target);
  EXPECT_EQ(labelsOf(trail).back(), "repository-attached-main-advance-tracking");

  // A tracking reference that is not behind the target is left alone.
  checkoutGit(f.checkout, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
  const std::string ahead = f.head(f.checkout);
  // The commit was made just to get a descendant of the target. The soft reset takes the branch
  // back to the target, and the tracking reference is then set to that descendant, so advancing it
  // to the target would move it backwards.
  checkoutGit(f.checkout, {"reset", "-q", "--soft", target});
  checkoutGit(f.checkout, {"update-ref", tracking, ahead});
  sync(target, true);
  EXPECT_EQ(checkoutGit(f.checkout, {"rev-parse", tracking}), ahead);
}

}  // namespace
}  // namespace trevix
