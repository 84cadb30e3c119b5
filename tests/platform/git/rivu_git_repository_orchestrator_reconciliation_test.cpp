/*
 * Exercises merging a default-branch revision into a ticket lane, and the later retirement of that
 * lane, against real git repositories. The tests prepare history with commits in the lane or on
 * the main line, run one orchestrator call, and compare the returned result with what git reports
 * about the lane. The labels in a result's command trail show which git commands ran, and so
 * whether a step was skipped. Steps within a test depend on their order: they share one lane, and
 * what the orchestrator learnt in an earlier call changes which commands a later call needs.
 */
#include "platform/git/lane_checkpoint_fixture.h"
#include "platform/git/lane_reconciliation.h"

#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using Paths = std::vector<std::string>;
using Reconciliation = RivuTicketBranchReconciliation;

// The merge commit test compares this with the commit's subject, so it has to stay a single line.
constexpr const char* kMessage = "Ticket thread: integrate latest default branch";

// Pairs the two calls that take turns on a lane: a reconciliation starts or reports a merge, and a
// checkpoint concludes one that stopped on conflicts. Both go through the same orchestrator, so
// knowledge gained by one is there for the next.
class ReconciliationTest : public LaneCheckpointFixture {
 protected:
  // Refusals such as a dirty lane come back as a failure code in the result, while invalid
  // arguments throw out of the await.
  Reconciliation reconcile(const std::string& defaultRevision) {
    return await(orchestrator.reconcileTicketBranch({.message = kMessage,
                                                     .defaultRevision = defaultRevision,
                                                     .descriptor = descriptor,
                                                     .lane = lane}));
  }

  // The base must be a revision the lane already contains or, while a merge is pending, the merge
  // head. The resolved paths stay empty unless conflicts were handed back.
  Result checkpoint(const std::string& base, Paths resolved) {
    return await(orchestrator.checkpointTicket({.baseRevision = base,
                                                .descriptor = descriptor,
                                                .launchIdentity = identity,
                                                .lane = lane,
                                                .message = "Ticket thread: resolve",
                                                .push = false,
                                                .resolvedConflictPaths = std::move(resolved)}));
  }

  // The lane and the main line edit the same lines of README.md and b.txt.
  std::string divergeOnTwoFiles() {
    // Neither commit contains the other, so git has to combine them and stops on both files. The
    // returned main line revision is what a test then passes to reconcile.
    commitIn(laneDirectory(), {{"README.md", "lane\n"}, {"b.txt", "lane b\n"}}, "Lane work");
    return advanceMainLine({{"README.md", "main\n"}, {"b.txt", "main b\n"}});
  }

  // Compares whole labels. A misspelt label also gives false, so expecting an absence only means
  // something where the same label is seen to run elsewhere.
  static bool ran(const std::vector<RivuPlatformCommandResult>& trail, const std::string& label) {
    for (const RivuPlatformCommandResult& result : trail) {
      if (result.command.label() == label) return true;
    }
    return false;
  }
};

TEST_F(ReconciliationTest, ALaneThatContainsTheMainLineIsLeftAsItIs) {
  // The lane is now one commit ahead of a main line that has not moved, so the revision given
  // below is an ancestor of its HEAD.
  const std::string head = commitIn(laneDirectory(), {{"a.txt", "a\n"}});

  const Reconciliation result = reconcile(initialRevision);

  EXPECT_FALSE(result.failureCode());
  EXPECT_FALSE(result.requiresWorkerResolution());
  EXPECT_EQ(result.defaultRevision(), initialRevision);
  EXPECT_EQ(result.laneRevision(), head);
  EXPECT_EQ(laneHead(), head);
  // The merge itself finds the main line contained and makes no commit.
  EXPECT_EQ(labelsOf(result.commandResults()),
            (Paths{"repository-read-" + lane.id() + "-state",
                   "repository-merge-default-into-ticket-lane"}));
}

TEST_F(ReconciliationTest, ARevisionThisEngineSawContainedNeedsNoMerge) {
  // A checkpoint made on the main line has it in the lane's history.
  writeFile(laneDirectory() / "a.txt", "a\n");
  // The orchestrator makes this commit itself, unlike those of commitIn, so it can know what the
  // new HEAD contains without asking git.
  const Result checkpointed = checkpoint(initialRevision, {});
  ASSERT_TRUE(checkpointed.succeeded()) << checkpointed.failureMessage().value_or("");
  const Reconciliation contained = reconcile(initialRevision);
  EXPECT_FALSE(contained.failureCode());
  EXPECT_EQ(contained.laneRevision(), checkpointed.checkpoint()->revision());
  EXPECT_EQ(contained.laneRevision(), laneHead());
  // Only the read of the lane's state is left; the merge command is skipped.
  EXPECT_EQ(labelsOf(contained.commandResults()),
            (Paths{"repository-read-" + lane.id() + "-state"}));

  // So has a revision merged here once; a lane whose work goes on keeps it.
  const std::string main = advanceMainLine({{"main.txt", "main\n"}});
  const Reconciliation merged = reconcile(main);
  // The first sight of this revision does need the merge, which gives the absence of the same
  // label further down its meaning.
  ASSERT_TRUE(ran(merged.commandResults(), "repository-merge-default-into-ticket-lane"));
  writeFile(laneDirectory() / "b.txt", "b\n");
  // The merge put this revision into the lane's history, so it is now a valid base for a
  // checkpoint.
  const Result more = checkpoint(main, {});
  ASSERT_TRUE(more.succeeded()) << more.failureMessage().value_or("");
  const Reconciliation again = reconcile(main);
  EXPECT_FALSE(again.failureCode());
  EXPECT_EQ(again.defaultRevision(), main);
  EXPECT_EQ(again.laneRevision(), laneHead());
  EXPECT_FALSE(ran(again.commandResults(), "repository-merge-default-into-ticket-lane"));

  // A lane committed past what this engine saw still asks git through the merge.
  const std::string outside = commitIn(laneDirectory(), {{"c.txt", "c\n"}});
  const Reconciliation unknown = reconcile(main);
  EXPECT_FALSE(unknown.failureCode());
  // Git finds the main line contained and adds no commit, so the lane stays at the commit made
  // behind the orchestrator's back.
  EXPECT_EQ(unknown.laneRevision(), outside);
  EXPECT_TRUE(ran(unknown.commandResults(), "repository-merge-default-into-ticket-lane"));
}

TEST_F(ReconciliationTest, AMainLineRevisionUnknownHereFailsItsAncestry) {
  // Forty hexadecimal digits are a well-formed object id, so the argument check lets this through
  // and the failure comes from git not knowing the commit.
  const Reconciliation result = reconcile(std::string(40, 'a'));

  EXPECT_EQ(result.failureCode(), "ticket_reconciliation_ancestry_failed");
  EXPECT_FALSE(result.failureMessage().value_or("").empty());
  // A failed attempt must leave neither a commit nor a changed file behind.
  EXPECT_EQ(laneHead(), initialRevision);
  EXPECT_EQ(laneStatus(), "");
}

TEST_F(ReconciliationTest, AMergeThatChangesIgnoreRulesIsCheckedForACleanLane) {
  // Label of the extra status command that looks at the whole lane after a merge.
  const std::string complete = "repository-read-" + lane.id() + "-complete-status";
  // An ordinary merge into a clean lane leaves it clean: no second look at the whole lane.
  const Reconciliation plain = reconcile(advanceMainLine({{"main.txt", "main\n"}}));
  ASSERT_FALSE(plain.failureCode()) << plain.failureMessage().value_or("");
  EXPECT_FALSE(ran(plain.commandResults(), complete));

  // Ignore rules that arrive with the merge can turn an ignored file into an untracked one.
  const Reconciliation ignoring = reconcile(advanceMainLine({{".gitignore", "*.log\n"}}));
  ASSERT_FALSE(ignoring.failureCode()) << ignoring.failureMessage().value_or("");
  EXPECT_TRUE(ran(ignoring.commandResults(), complete));
  writeFile(laneDirectory() / "build.log", "ignored until the next merge\n");
  // The new file matches *.log, which the lane ignores at this point, so the next reconciliation
  // still finds the lane clean and goes on to merge.
  const std::string before = laneHead();

  // The incoming rules replace *.log with *.tmp. Once merged, build.log is no longer ignored and
  // shows up as untracked.
  const Reconciliation result = reconcile(advanceMainLine({{".gitignore", "*.tmp\n"}}));

  EXPECT_EQ(result.failureCode(), "ticket_reconciliation_not_clean");
  EXPECT_EQ(result.failureMessage(),
            "Default-branch reconciliation did not leave a clean ticket lane.");
  // The merge commit is not rolled back: the result reports the new HEAD together with the
  // failure.
  EXPECT_NE(result.laneRevision(), before);
  EXPECT_EQ(result.laneRevision(), laneHead());
}

TEST_F(ReconciliationTest, MergesWithAMergeCommitEvenWhenAFastForwardWouldDo) {
  // The lane has no commits of its own, so git could simply move its branch forward to this
  // revision.
  const std::string main = advanceMainLine({{"main.txt", "main\n"}});

  const Reconciliation result = reconcile(main);

  EXPECT_FALSE(result.failureCode()) << result.failureMessage().value_or("");
  EXPECT_TRUE(result.conflictPaths().empty());
  EXPECT_EQ(result.defaultRevision(), main);
  EXPECT_EQ(result.laneRevision(), laneHead());
  // The lane's former HEAD comes first and the main line second. A fast-forward would have left
  // the lane at the main line's own commit instead.
  EXPECT_EQ(parentsOf(laneHead()), (Paths{initialRevision, main}));
  EXPECT_EQ(git(laneDirectory(), {"log", "-1", "--format=%an|%cn|%s"}),
            std::string("Trevix Rivu|Trevix Rivu|") + kMessage);
  // This git command fails on a detached HEAD, so a matching answer also shows that the lane is
  // still on its branch.
  EXPECT_EQ(git(laneDirectory(), {"symbolic-ref", "HEAD"}), lane.revisionRef());
  EXPECT_EQ(laneStatus(), "");

  // Reconciling again finds the main line contained.
  const Reconciliation again = reconcile(main);
  EXPECT_FALSE(again.failureCode());
  EXPECT_EQ(again.laneRevision(), result.laneRevision());
}

TEST_F(ReconciliationTest, ConflictsAreHandedBackAndConcludedByACheckpoint) {
  const std::string main = divergeOnTwoFiles();
  const std::string before = laneHead();

  const Reconciliation conflicted = reconcile(main);

  // Conflicts are not a failure: the code stays empty and the request for resolution is carried
  // separately.
  EXPECT_FALSE(conflicted.failureCode());
  EXPECT_TRUE(conflicted.requiresWorkerResolution());
  EXPECT_EQ(setOf(conflicted.conflictPaths()), (std::set<std::string>{"README.md", "b.txt"}));
  EXPECT_EQ(conflicted.defaultRevision(), main);
  // No commit exists yet, so the lane is still at its old HEAD while MERGE_HEAD names the revision
  // being merged.
  EXPECT_EQ(conflicted.laneRevision(), before);
  EXPECT_EQ(revisionOf(laneDirectory(), "MERGE_HEAD"), main);

  // Asked again, the pending merge is reported as it stands: no new merge starts.
  const Reconciliation pending = reconcile(initialRevision);
  EXPECT_EQ(setOf(pending.conflictPaths()), (std::set<std::string>{"README.md", "b.txt"}));
  // The call passed initialRevision, yet the answer names the revision of the pending merge.
  EXPECT_EQ(pending.defaultRevision(), main);
  EXPECT_EQ(pending.laneRevision(), before);
  EXPECT_FALSE(ran(pending.commandResults(), "repository-merge-default-into-ticket-lane"));

  // The worker resolved one file only: nothing is staged or committed.
  writeFile(laneDirectory() / "README.md", "lane and main\n");
  // Two files are in conflict and only one is named, so the sets differ and the checkpoint is
  // refused. The result lists the full set, not just the file left over.
  const Result partial = checkpoint(conflicted.defaultRevision(), {"README.md"});
  EXPECT_EQ(partial.failureCode(), "checkpoint_unresolved_conflicts");
  EXPECT_EQ(partial.failureMessage(),
            "Only the exact conflicts returned to the Worker can be checkpointed as resolved.");
  EXPECT_EQ(setOf(partial.paths()), (std::set<std::string>{"README.md", "b.txt"}));
  EXPECT_EQ(laneHead(), before);

  // Both resolved: one commit concludes the merge; the base is the merge head, which HEAD did
  // not contain before.
  writeFile(laneDirectory() / "b.txt", "lane b and main b\n");
  // The paths are given in the opposite order to the one the checkpoint reports, so their order
  // must not matter.
  const Result concluded = checkpoint(conflicted.defaultRevision(), {"b.txt", "README.md"});
  ASSERT_TRUE(concluded.succeeded()) << concluded.failureMessage().value_or("");
  EXPECT_TRUE(concluded.checkpoint()->createdCommit());
  // The parents stand in the same order as in a merge that had no conflicts.
  EXPECT_EQ(parentsOf(laneHead()), (Paths{before, main}));
  // Git drops MERGE_HEAD when the merge is committed, and the helper gives an empty string for a
  // revision that does not exist.
  EXPECT_EQ(revisionOf(laneDirectory(), "MERGE_HEAD"), "");
  EXPECT_EQ(concluded.checkpoint()->paths(), (Paths{"README.md", "b.txt"}));
  EXPECT_EQ(laneStatus(), "");

  const Reconciliation after = reconcile(main);
  EXPECT_FALSE(after.failureCode());
  EXPECT_TRUE(after.conflictPaths().empty());
  EXPECT_EQ(after.laneRevision(), laneHead());
}

TEST_F(ReconciliationTest, AResolvedButUncommittedMergeAsksForItsCheckpoint) {
  const std::string main = divergeOnTwoFiles();
  reconcile(main);
  writeFile(laneDirectory() / "README.md", "resolved\n");
  writeFile(laneDirectory() / "b.txt", "resolved b\n");
  // Staging both files clears their conflict entries, but MERGE_HEAD remains: nothing is left to
  // resolve and the merge is still open.
  git(laneDirectory(), {"add", "README.md", "b.txt"});
  // The main line moves on meanwhile, which tells the requested revision apart from the one being
  // merged.
  const std::string newer = advanceMainLine({{"c.txt", "c\n"}});

  const Reconciliation result = reconcile(newer);

  EXPECT_EQ(result.failureCode(), "ticket_reconciliation_checkpoint_required");
  EXPECT_EQ(result.failureMessage(), "Checkpoint the resolved default-branch merge.");
  // The open merge has to be committed before the newer revision can be taken in, so the result
  // names the older one.
  EXPECT_EQ(result.defaultRevision(), main);
  EXPECT_FALSE(result.requiresWorkerResolution());
}

TEST_F(ReconciliationTest, RefusesADirtyOrMisplacedLane) {
  const std::string main = advanceMainLine({{"main.txt", "main\n"}});
  writeFile(laneDirectory() / "scratch.txt", "uncommitted\n");
  const Reconciliation dirty = reconcile(main);
  EXPECT_EQ(dirty.failureCode(), "ticket_reconciliation_lane_dirty");
  EXPECT_EQ(dirty.failureMessage(), "Checkpoint the complete ticket lane before reconciling it.");
  // Here HEAD has been read, so the result carries the lane's real revision.
  EXPECT_EQ(dirty.laneRevision(), initialRevision);
  EXPECT_EQ(laneHead(), initialRevision);
  // With the file gone the lane is clean again, and the next refusal can only come from the
  // detached HEAD.
  std::filesystem::remove(laneDirectory() / "scratch.txt");

  // Before HEAD is judged, both revisions carry the given main line.
  git(laneDirectory(), {"switch", "--quiet", "--detach", "HEAD"});
  const Reconciliation detached = reconcile(main);
  EXPECT_EQ(detached.failureCode(), "ticket_reconciliation_branch_mismatch");
  EXPECT_EQ(detached.failureMessage(), "The ticket lane is not on its assigned branch.");
  EXPECT_EQ(detached.defaultRevision(), main);
  EXPECT_EQ(detached.laneRevision(), main);

  // Run from the object store, because the command deletes the lane's own folder.
  git(store(), {"worktree", "remove", "--force", laneDirectory().string()});
  const Reconciliation missing = reconcile(main);
  EXPECT_EQ(missing.failureCode(), "ticket_reconciliation_lane_unavailable");
  EXPECT_EQ(missing.laneRevision(), main);
  // The first read already fails without a folder, and no further command follows it.
  EXPECT_EQ(missing.commandResults().size(), 1u);
}

// The lane's reads keep what they learnt of its untracked files between runs; a file that
// appears after one still makes the lane dirty, wherever it lands.
TEST_F(ReconciliationTest, AnUntrackedFileAfterAnEarlierReadStillRefusesTheLane) {
  // Gives the lane a tracked nested folder, so that a file can later appear inside a folder git
  // already knows.
  commitIn(laneDirectory(), {{"docs/guide/a.txt", "a\n"}}, "A folder");
  const std::string head = laneHead();
  // Each pass of the loop is refused, so this revision stays unmerged until the last call.
  const std::string main = advanceMainLine({{"main.txt", "main\n"}});
  // Four places an untracked file can land: the lane's root, a tracked folder, new folders below a
  // tracked one, and a new folder at the root.
  const char* const appearing[] = {"top.txt", "docs/guide/b.txt", "docs/new/deeper/c.txt",
                                   "fresh/d.txt"};
  for (const char* path : appearing) {
    SCOPED_TRACE(path);
    // A read of the clean lane first: it refuses nothing and leaves the lane as it was.
    EXPECT_FALSE(reconcile(head).failureCode());
    writeFile(laneDirectory() / path, "untracked\n");
    const Reconciliation dirty = reconcile(main);
    EXPECT_EQ(dirty.failureCode(), "ticket_reconciliation_lane_dirty");
    EXPECT_EQ(laneHead(), head);
    // Only the file is removed. Folders made for it may stay behind empty, which git does not
    // report, so the next pass starts from a clean lane.
    std::filesystem::remove(laneDirectory() / path);
  }
  // The same request succeeds once the files are gone, so the refusals came from them and not from
  // the revision.
  const Reconciliation merged = reconcile(main);
  EXPECT_FALSE(merged.failureCode());
  EXPECT_NE(laneHead(), head);
}

TEST_F(ReconciliationTest, ArgumentsAreCheckedBeforeAnyCommandRuns) {
  struct Case {
    const char* name;
    std::string message;
    std::string revision;
    std::string code;
  };
  // Each row spoils one argument and keeps the other valid, so the code identifies the check that
  // fired. A branch name such as main would resolve in git, but a full object id is demanded.
  const Case cases[] = {
      {"blank message", " \t", initialRevision, "invalid_checkpoint_message"},
      {"reference for a revision", kMessage, "main", "invalid_git_object_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The matcher takes a callable, because the exception surfaces only when the task is awaited.
    EXPECT_THAT(
        [&] {
          await(orchestrator.reconcileTicketBranch({.message = c.message,
                                                    .defaultRevision = c.revision,
                                                    .descriptor = descriptor,
                                                    .lane = lane}));
        },
        test::ThrowsCode<RivuPlatformFoundationException>(c.code));
  }
  // Calls the reconciliation directly with a valid message and revision, so the validation lane
  // alone is the reason for the refusal.
  EXPECT_THAT(
      [&] {
        await(orchestrator.reconciliation().reconcileSourceLane(
            {.message = kMessage,
             .defaultRevision = initialRevision,
             .descriptor = descriptor,
             .lane = descriptor.validationLane()}));
      },
      test::ThrowsCode<RivuPlatformFoundationException>("source_lane_required"));
}

// ---- Retirement -------------------------------------------------------------------------------

class RetirementTest : public LaneCheckpointFixture {
 protected:
  // The expected revision is the one whose removal was authorized; a lane or branch at any other
  // revision must be kept.
  Result retire(const std::string& expected) {
    return await(orchestrator.retireTicketLane(descriptor, expected, lane));
  }

  // Points the lane's branch in the object store at a new commit made elsewhere.
  std::string moveBranchElsewhere() {
    // An empty set of files still has to give a new commit, since the tests need a revision that
    // differs from the lane's.
    const std::string revision = commitIn(temp / "seed", {}, "Elsewhere");
    // The force option lets the branch move even where the new commit does not descend from it.
    // The tests using this remove the worktree first, so the branch is not checked out during the
    // push.
    git(temp / "seed",
        {"push", "--quiet", "--force", store().string(), "HEAD:" + lane.revisionRef()});
    return revision;
  }
};

TEST_F(RetirementTest, RemovesTheWorktreeThenTheBranchAndCanBeRepeated) {
  const std::string head = commitIn(laneDirectory(), {{".gitignore", "*.log\n"}});
  // An ignored file does not count as work: it must not block retirement, and it disappears with
  // the folder.
  writeFile(laneDirectory() / "build.log", "ignored output\n");

  const Result first = retire(head);

  ASSERT_TRUE(first.succeeded()) << first.failureMessage().value_or("");
  EXPECT_EQ(first.operation(), RivuRepositoryOperation::retireTicketLane);
  EXPECT_EQ(first.revision(), head);
  EXPECT_FALSE(std::filesystem::exists(laneDirectory()));
  // An empty string stands for a branch that no longer exists.
  EXPECT_EQ(branchRevision(), "");
  const std::string& id = lane.id();
  // The lane's own files locate it; the branch's tip is the HEAD the status read, so it is
  // deleted at once (compare-and-delete).
  EXPECT_EQ(labelsOf(first.commandResults()),
            (Paths{"repository-read-" + id + "-state", "repository-remove-" + id + "-worktree",
                   "repository-delete-" + id + "-branch"}));

  // With worktree and branch both gone, a retry with the same revision still succeeds, so a caller
  // can repeat a retirement whose outcome it did not learn.
  const Result second = retire(head);
  ASSERT_TRUE(second.succeeded()) << second.failureMessage().value_or("");
  EXPECT_EQ(second.revision(), head);
  EXPECT_EQ(second.commandResults().size(), 2u);
}

TEST_F(RetirementTest, LeavesALaneWithWorkOrAnotherRevisionIntact) {
  writeFile(laneDirectory() / "untracked.txt", "work\n");
  // The revision matches here, so the untracked file is the only obstacle.
  const Result dirty = retire(initialRevision);
  EXPECT_EQ(dirty.failureCode(), "ticket_lane_retirement_dirty");
  EXPECT_EQ(dirty.failureMessage(), "The ticket lane has non-ignored changes and was left intact.");
  EXPECT_TRUE(std::filesystem::exists(laneDirectory() / "untracked.txt"));
  EXPECT_EQ(branchRevision(), initialRevision);

  // Committing that same file makes the lane clean but moves its HEAD, so now only the revision
  // check can refuse.
  const std::string moved = commitIn(laneDirectory(), {{"untracked.txt", "work\n"}});
  const Result advanced = retire(initialRevision);
  EXPECT_EQ(advanced.failureCode(), "ticket_lane_retirement_revision_mismatch");
  EXPECT_EQ(advanced.failureMessage(),
            "The ticket lane advanced after its retirement was authorized.");
  // The actual revision is returned, not the expected one, so the caller can see where the lane
  // went.
  EXPECT_EQ(advanced.revision(), moved);
  EXPECT_TRUE(std::filesystem::exists(laneDirectory()));
  EXPECT_EQ(branchRevision(), moved);
}

TEST_F(RetirementTest, AGoneFolderLeavesOnlyTheBranchToCompareAndDelete) {
  // Removing a worktree leaves its branch in the object store, so the branch is all that remains
  // to retire.
  git(store(), {"worktree", "remove", "--force", laneDirectory().string()});
  const std::string other = moveBranchElsewhere();

  const Result mismatch = retire(initialRevision);
  EXPECT_EQ(mismatch.failureCode(), "ticket_branch_retirement_revision_mismatch");
  EXPECT_EQ(mismatch.failureMessage(),
            "The ticket branch advanced after its retirement was authorized.");
  EXPECT_EQ(mismatch.revision(), other);
  EXPECT_EQ(branchRevision(), other);

  // Passing the revision the branch now has satisfies the comparison, and the branch is deleted.
  const Result retired = retire(other);
  EXPECT_TRUE(retired.succeeded()) << retired.failureMessage().value_or("");
  EXPECT_EQ(branchRevision(), "");
}

// Moves the branch the moment before git is asked to delete it.
class RacingRunner final : public RivuPlatformCommandRunner {
 public:
  // The inner runner is held by reference and must outlive this object; the callback and the label
  // are owned.
  RacingRunner(RivuPlatformCommandRunner& inner, std::function<void()> race, std::string label)
      : m_inner(inner), m_race(std::move(race)), m_label(std::move(label)) {}

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    // This is a plain function, not a coroutine, so the callback runs as soon as run is called and
    // before the inner runner gets the command. The label is read before the command is moved
    // away.
    if (command.label() == m_label) m_race();
    return m_inner.run(std::move(command));
  }

 private:
  RivuPlatformCommandRunner& m_inner;
  std::function<void()> m_race;
  std::string m_label;
};

TEST_F(RetirementTest, ABranchThatMovesBeforeTheDeleteIsKept) {
  std::string moved;
  // The callback writes to a local by reference, so that local is declared first and outlives the
  // runner.
  RacingRunner moving(
      runner, [&] { moved = moveBranchElsewhere(); }, "repository-delete-" + lane.id() + "-branch");
  const RivuGitRepositoryOrchestrator racingOrchestrator(moving, clock,
                                                         RivuRepositoryIntegrationLock());
  // Without the folder, retirement takes the path that deals with the branch alone.
  git(store(), {"worktree", "remove", "--force", laneDirectory().string()});

  const Result result =
      await(racingOrchestrator.retireTicketLane(descriptor, initialRevision, lane));

  // The branch still matched when it was read, so this is not the mismatch code: the delete itself
  // failed.
  EXPECT_EQ(result.failureCode(), "ticket_branch_retirement_failed");
  // An empty value would mean the label never matched and no race took place.
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(branchRevision(), moved);
}

TEST_F(RetirementTest, RequiresATicketLane) {
  // The main lane is refused by an exception, and the matcher's second argument checks its message
  // as well.
  EXPECT_THAT(
      [&] {
        await(orchestrator.retireTicketLane(descriptor, initialRevision, descriptor.mainLane()));
      },
      test::ThrowsCode<RivuPlatformFoundationException>(
          "ticket_lane_required", "Ticket retirement requires an exact source-only ticket lane."));
}

}  // namespace
}  // namespace trevix::test
