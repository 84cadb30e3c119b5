#include "base/async/timeout.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/git/rivu_git_hub_credential_fallback_runner.h"
#include "platform/platform_test_helpers.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::git;
using test::readFile;
using test::writeFile;
using test::labels;
using test::ran;

class MaterializationTest : public test::GitLaneFixture {};

TEST_F(MaterializationTest, RemoteModeClonesOnceAndKeepsTheMainLaneOnTheServersMainLine) {
  const Descriptor d = remoteDescriptor();
  const Result first = materialize(d);
  EXPECT_EQ(first.operation(), RivuRepositoryOperation::materializeRepository);
  EXPECT_EQ(first.revision(), initialRevision);
  // A fresh store: cloned without a probe first, with the server's branches and remote already
  // set, so neither a locator check nor a fetch follows; folders are made, and the main line's
  // commit (packed by the clone) and the new lane's HEAD read in-process.
  EXPECT_EQ(labels(first), (std::vector<std::string>{"repository-clone-object-store",
                                                     "repository-add-main-worktree"}));
  EXPECT_EQ(git(d.objectStoreDirectory(), {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_TRUE(fs::is_directory(*d.validationLane().cacheDirectory()));
  EXPECT_TRUE(fs::is_directory(d.mainChatStateRootDirectory()));

  // Build outputs and a tracked edit in the lane; the server moves on.
  const fs::path lane = d.mainLane().sourceDirectory();
  writeFile(lane / "build" / "app.o", "object");
  writeFile(lane / "README.md", "edited in the lane\n");
  const std::string next = commitAndPush("main", {{"src/main.c", "int main;\n"}});

  const Result second = materialize(d);
  EXPECT_EQ(second.revision(), next);
  EXPECT_FALSE(ran(second, "repository-clone-object-store"));
  EXPECT_TRUE(ran(second, "repository-restore-main-lane"));
  // The existing lane's store and commit come from its own files: no probe, no revision read.
  EXPECT_FALSE(ran(second, "repository-probe-main-lane"));
  EXPECT_FALSE(ran(second, "repository-read-main-revision"));
  EXPECT_EQ(readFile(lane / "build" / "app.o"), "object");
  EXPECT_EQ(readFile(lane / "README.md"), "hello\n");
  EXPECT_EQ(readFile(lane / "src" / "main.c"), "int main;\n");
  // Detached, never on a branch.
  EXPECT_NE(test::tryGit(lane, {"symbolic-ref", "--quiet", "HEAD"}).exitCode, 0);
  EXPECT_TRUE(ran(second, "repository-refresh-main-lane"));

  // Nothing changed: the lane's tracked files are still checked, but a lane already at the main
  // line is not switched again; a tracked edit is still put back.
  writeFile(lane / "README.md", "edited again\n");
  const Result unchanged = materialize(d);
  EXPECT_EQ(unchanged.revision(), next);
  EXPECT_TRUE(ran(unchanged, "repository-read-main-status"));
  EXPECT_TRUE(ran(unchanged, "repository-restore-main-lane"));
  EXPECT_FALSE(ran(unchanged, "repository-refresh-main-lane"));
  EXPECT_EQ(readFile(lane / "README.md"), "hello\n");
  EXPECT_EQ(readFile(lane / "build" / "app.o"), "object");

  const Result refreshed = await(orchestrator.refreshObjectStore(d));
  EXPECT_TRUE(refreshed.succeeded());
  EXPECT_EQ(refreshed.operation(), RivuRepositoryOperation::refreshObjectStore);
  EXPECT_EQ(refreshed.revision(), next);
  // The fetch wrote the ref that names the main line's commit.
  EXPECT_EQ(labels(refreshed), (std::vector<std::string>{"repository-fetch-remote"}));
}

TEST_F(MaterializationTest, AnObjectStoreThatIsNotBareOrBelongsElsewhereIsLeftAlone) {
  const Descriptor d = remoteDescriptor();
  // The git folder of someone's non-bare repository sits where the store belongs.
  fs::create_directories(fs::path(d.objectStoreDirectory()).parent_path());
  git(temp.path(), {"init", "--quiet", "--separate-git-dir", d.objectStoreDirectory(),
                    (temp / "work").string()});
  writeFile(fs::path(d.objectStoreDirectory()) / "notes.txt", "mine");
  const Result notBare = await(orchestrator.materializeRepository(d));
  EXPECT_EQ(notBare.failureCode(), "repository_object_store_invalid");
  EXPECT_EQ(notBare.failureMessage(),
            "The managed Git object store is unavailable or is not bare.");
  EXPECT_FALSE(ran(notBare, "repository-clone-object-store"));
  EXPECT_EQ(readFile(fs::path(d.objectStoreDirectory()) / "notes.txt"), "mine");

  // Another Mac's store cloned from one server, then re-attached to another.
  const Descriptor b = remoteDescriptor("mac-b");
  materialize(b);
  const fs::path otherServer = temp / "other.git";
  git(temp.path(), {"clone", "--quiet", "--bare", remoteLocator(), otherServer.string()});
  const Descriptor moved =
      Descriptor::create("main", otherServer.string(), "repository", false, workspaceRoot("mac-b"));
  const Result mismatch = await(orchestrator.materializeRepository(moved));
  EXPECT_EQ(mismatch.failureCode(), "repository_remote_mismatch");
  EXPECT_EQ(mismatch.failureMessage(),
            "The managed object store belongs to a different Git remote.");
  EXPECT_EQ(git(b.objectStoreDirectory(), {"remote", "get-url", "origin"}), remoteLocator());
}

TEST_F(MaterializationTest, ConcurrentMaterialisationsOfOneRepositoryCloneItsStoreOnce) {
  // Projects of one repository materialise it at once: some in this engine, some in another
  // (its own lock table, as another process has; the lock file is what they share).
  RivuGitRepositoryOrchestrator otherEngine{runner, clock, RivuRepositoryIntegrationLock()};
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "remote");
    const Descriptor d = attached ? attachedDescriptor() : remoteDescriptor();
    std::vector<QCoro::Task<Result>> tasks;
    for (int index = 0; index < 6; ++index) {
      tasks.push_back((index % 2 == 0 ? orchestrator : otherEngine).materializeRepository(d));
    }
    const std::vector<Result> results = await(whenAll(std::move(tasks)));
    int clones = 0;
    for (const Result& result : results) {
      EXPECT_TRUE(result.succeeded())
          << result.failureCode().value_or("") << ": " << result.failureMessage().value_or("");
      EXPECT_EQ(result.revision(), initialRevision);
      clones += ran(result, "repository-clone-object-store") ? 1 : 0;
    }
    EXPECT_EQ(clones, 1);
    EXPECT_EQ(git(d.objectStoreDirectory(), {"rev-parse", "--is-bare-repository"}), "true");
    fs::remove_all(temp / "mac-a");
  }
}

TEST_F(MaterializationTest, FetchFailuresCarryTheCallersOperation) {
  const Descriptor d = remoteDescriptor();
  materialize(d);
  fs::rename(server(), temp / "server-gone.git");
  const Result direct = await(orchestrator.refreshObjectStore(d));
  EXPECT_FALSE(direct.succeeded());
  EXPECT_EQ(direct.operation(), RivuRepositoryOperation::refreshObjectStore);
  EXPECT_EQ(direct.failureCode(), "repository_fetch_failed");
  EXPECT_FALSE(direct.failureMessage().value_or("").empty());

  const Result nested = await(orchestrator.materializeRepository(d));
  EXPECT_EQ(nested.operation(), RivuRepositoryOperation::materializeRepository);
  EXPECT_EQ(nested.failureCode(), "repository_fetch_failed");
  EXPECT_EQ(nested.failureMessage(), direct.failureMessage());
  // The whole trail: everything before the fetch, and the failed fetch last.
  EXPECT_EQ(labels(nested).back(), "repository-fetch-remote");
  EXPECT_EQ(labels(nested).front(), "repository-probe-object-store");
}

TEST_F(MaterializationTest, AttachedModeImportsTheCheckoutAndOnlyEverMovesForward) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  const std::string managedRef(Descriptor::kLocalDefaultRef);

  // First run: the managed branch is created at the checkout's default revision.
  const Result first = materialize(d);
  EXPECT_EQ(first.revision(), initialRevision);
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), managedRef), initialRevision);
  EXPECT_TRUE(ran(first, "repository-initialize-local-default-reference"));
  // Attached mode never fetches in the refresh: the only fetch is the import, and right after
  // the clone not even that.
  const std::vector<std::string> firstLabels = labels(first);
  EXPECT_EQ(std::count(firstLabels.begin(), firstLabels.end(), "repository-fetch-remote"), 0);

  // Checkout ahead: the managed branch advances by compare-and-swap.
  const std::string ahead = commitIn(checkout, {{"a.txt", "a\n"}}, "Ahead");
  const Result advanced = materialize(d);
  EXPECT_EQ(advanced.revision(), ahead);
  EXPECT_TRUE(ran(advanced, "repository-advance-local-default-reference"));
  const std::vector<std::string> advancedLabels = labels(advanced);
  EXPECT_EQ(std::count(advancedLabels.begin(), advancedLabels.end(), "repository-fetch-remote"), 1);
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), managedRef), ahead);

  // Checkout rewound (behind), then diverged: the managed branch keeps its revision.
  git(checkout, {"reset", "--quiet", "--hard", initialRevision});
  const Result behind = materialize(d);
  EXPECT_EQ(behind.revision(), ahead);
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), managedRef), ahead);
  const std::string diverged = commitIn(checkout, {{"b.txt", "b\n"}}, "Diverged");
  const Result apart = materialize(d);
  EXPECT_EQ(apart.revision(), ahead);
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), managedRef), ahead);
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), d.upstreamRevisionRef()), diverged);
  EXPECT_FALSE(ran(apart, "repository-advance-local-default-reference"));

  const Result refreshed = await(orchestrator.refreshObjectStore(d));
  EXPECT_EQ(labels(refreshed), std::vector<std::string>{});
  EXPECT_EQ(refreshed.revision(), ahead);
}

TEST_F(MaterializationTest, TheMainLineTipIsReadFromTheRefFilesAsGitWouldReadThem) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  const std::string managedRef(Descriptor::kLocalDefaultRef);
  const fs::path store = d.objectStoreDirectory();
  materialize(d);
  const std::string ahead = commitIn(checkout, {{"a.txt", "a\n"}}, "Ahead");
  materialize(d);
  const fs::path loose = store / managedRef;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool askGit;
  };
  const Case cases[] = {
      {"a loose ref", [] {}, false},
      {"a packed ref", [&] { git(store, {"pack-refs", "--all"}); }, false},
      {"a loose ref over an older packed line",
       [&] {
         git(store, {"pack-refs", "--all"});
         git(store, {"update-ref", managedRef, initialRevision});
         git(store, {"pack-refs", "--all"});
         git(store, {"update-ref", managedRef, ahead});
       },
       false},
      {"a symbolic ref", [&] { git(store, {"symbolic-ref", managedRef, "refs/heads/other"}); },
       true},
      {"a ref file git cannot read", [&] { writeFile(loose, "not an id\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    git(store, {"update-ref", "refs/heads/other", ahead});
    c.arrange();
    const Result refreshed = await(orchestrator.refreshObjectStore(d));
    if (c.askGit) {
      EXPECT_EQ(labels(refreshed), std::vector<std::string>{"repository-resolve-revision"});
      EXPECT_EQ(refreshed.revision().has_value(),
                !revisionOf(store, managedRef).empty());
    } else {
      EXPECT_EQ(labels(refreshed), std::vector<std::string>{});
      EXPECT_EQ(refreshed.revision(), ahead);
      EXPECT_EQ(revisionOf(store, managedRef), ahead);
    }
    fs::remove(loose);
    git(store, {"update-ref", "--no-deref", managedRef, ahead});
  }
}

TEST_F(MaterializationTest, WarmLanesRefuseForeignWorktreesAndReportUnrestorableChanges) {
  const Descriptor d = remoteDescriptor();
  materialize(d);

  // The validation lane folder holds a clone of the server: another repository.
  const RivuRepositoryLaneDescriptor& validation = d.validationLane();
  git(temp.path(), {"clone", "--quiet", remoteLocator(), validation.sourceDirectory()});
  writeFile(fs::path(validation.sourceDirectory()) / "README.md", "theirs\n");
  const Result foreign = await(orchestrator.prepareWarmLane(d, validation));
  EXPECT_EQ(foreign.operation(), RivuRepositoryOperation::prepareWarmLane);
  EXPECT_EQ(foreign.failureCode(), "warm_lane_repository_mismatch");
  EXPECT_EQ(foreign.failureMessage(), "The warm lane belongs to a different Git object store.");
  EXPECT_EQ(readFile(fs::path(validation.sourceDirectory()) / "README.md"), "theirs\n");

  // A held index lock makes the restore fail: the tracked edit stays and is reported.
  const fs::path lane = d.mainLane().sourceDirectory();
  writeFile(lane / "README.md", "edited\n");
  const fs::path indexLock =
      fs::path(git(lane, {"rev-parse", "--absolute-git-dir"})) / "index.lock";
  writeFile(indexLock, "");
  const Result dirty = await(orchestrator.prepareWarmLane(d, d.mainLane()));
  EXPECT_EQ(dirty.failureCode(), "warm_lane_dirty");
  EXPECT_EQ(dirty.failureMessage(),
            "The warm lane has tracked changes that could not be restored.");
  EXPECT_EQ(labels(dirty).back(), "repository-read-main-status");
  fs::remove(indexLock);

  // An untracked file in the way of the incoming main line stops the switch; it is kept.
  writeFile(lane / "README.md", "hello\n");
  writeFile(lane / "generated.txt", "local build output\n");
  commitAndPush("main", {{"generated.txt", "committed\n"}});
  const Result blocked = await(orchestrator.materializeRepository(d));
  EXPECT_EQ(blocked.failureCode(), "warm_lane_refresh_failed");
  EXPECT_EQ(readFile(lane / "generated.txt"), "local build output\n");
}

TEST_F(MaterializationTest, SourceLanesAreNeverWarmLanes) {
  const Descriptor d = remoteDescriptor();
  materialize(d);
  EXPECT_THAT(
      [&] { await(orchestrator.prepareWarmLane(d, ticketLane(d))); },
      test::ThrowsCode("source_lane_is_not_warm_lane",
                       "Ticket and Main Chat worktrees cannot be prepared as warm build lanes."));
}

TEST_F(MaterializationTest, RemoteRunnersRunCommandsThroughTheirLayers) {
  auto reader = orchestrator.remoteReadRunner();
  auto credential = orchestrator.remoteCredentialRunner();
  const RivuPlatformCommand version("git-version", "/usr/bin/git", {"--version"});
  EXPECT_TRUE(await(reader->run(version)).succeeded());
  EXPECT_TRUE(await(credential->run(version)).succeeded());
}

}  // namespace
}  // namespace trevix
