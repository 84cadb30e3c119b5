/*
 * Tests how the orchestrator turns the state of a lane's work tree into a checkpoint: a commit on
 * the lane's branch, or its present HEAD when there is nothing to commit. Tests build real Git
 * state in the fixture's lane, call the orchestrator, then compare its result with what Git itself
 * reports for the lane, the store and the server. Two kinds of paths recur: those on the result
 * are the changes that this call found or committed, while those on the checkpoint span everything
 * since the base revision. A refusal found in the lane's state comes back as a failed result with
 * a code, but a bad argument is thrown as an exception. The expected scope ties a checkpoint to an
 * earlier inspection, so it has to match the lane's changes at the moment of the call.
 */
#include "platform/git/lane_checkpoint_fixture.h"

#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using Paths = std::vector<std::string>;

// Adds shorthand for a ticket checkpoint of the fixture's own lane. Tests that need another lane,
// message or identity, or a source-lane checkpoint, call the orchestrator directly.
class LaneCheckpointTest : public LaneCheckpointFixture {
 protected:
  // The scope is optional: an empty list states that no change is expected, while nullopt states
  // no expectation. An empty base stands for the fixture's initial revision, so an empty base
  // cannot be passed on to the orchestrator through this helper.
  Result checkpoint(std::optional<Paths> expectedScope, bool push = false,
                    Paths resolvedConflictPaths = {}, std::string base = {}) {
    return await(
        orchestrator.checkpointTicket({.baseRevision = base.empty() ? initialRevision : base,
                                       .descriptor = descriptor,
                                       .launchIdentity = identity,
                                       .lane = lane,
                                       .message = "Ticket thread name",
                                       .expectedScope = std::move(expectedScope),
                                       .push = push,
                                       .resolvedConflictPaths = std::move(resolvedConflictPaths)}));
  }

  // Text for assertion messages. Both parts have fallbacks because a result that succeeded carries
  // no failure code or message to print.
  static std::string describe(const Result& result) {
    return result.failureCode().value_or("(none)") + ": " + result.failureMessage().value_or("");
  }
};

// The full path of a checkpoint with a push: every field of the record is compared with its
// source, then the lane, the server and the list of commands that ran.
TEST_F(LaneCheckpointTest, CommitsExactlyTheInspectedScopeAndPushesTheBranch) {
  // One edit to a tracked file and one new file in a new folder, so the scope has to cover both
  // modified and untracked paths.
  writeFile(laneDirectory() / "README.md", "hello, lane\n");
  writeFile(laneDirectory() / "notes/new.txt", "new\n");
  // Read before the call because createdAt is later compared for equality with this instant, not
  // merely for being close to it.
  const Instant startedAt = clock.now();

  // The scope is given out of order on purpose: notes/new.txt comes first here, yet the result
  // lists README.md first. The comparison is by content, and reported paths come back sorted.
  const Result result = checkpoint(Paths{"notes/new.txt", "README.md"}, /*push=*/true);

  ASSERT_TRUE(result.succeeded()) << describe(result);
  EXPECT_EQ(result.operation(), RivuRepositoryOperation::checkpointTicket);
  ASSERT_TRUE(result.checkpoint());
  const RivuRepositoryCheckpoint& made = *result.checkpoint();
  EXPECT_EQ(result.revision(), laneHead());
  EXPECT_EQ(made.revision(), laneHead());
  EXPECT_NE(made.revision(), initialRevision);
  // Exactly one parent, the base, so the two changed files went into a single commit.
  EXPECT_EQ(parentsOf(made.revision()), Paths{initialRevision});
  // Both lists agree only because the base is also the parent of the new commit. They differ once
  // the lane holds earlier commits, as in CheckpointPathsSpanEveryCommitSinceTheBase.
  EXPECT_EQ(made.paths(), (Paths{"README.md", "notes/new.txt"}));
  EXPECT_EQ(result.paths(), (Paths{"README.md", "notes/new.txt"}));
  EXPECT_TRUE(made.createdCommit());
  EXPECT_EQ(made.baseRevision(), initialRevision);
  EXPECT_EQ(made.laneKind(), "ticket");
  EXPECT_EQ(made.laneId(), lane.id());
  EXPECT_EQ(made.ticketId(), "ticket-1");
  // A ticket lane's checkpoint names its ticket and leaves the project empty; the main chat lane
  // further down shows the reverse.
  EXPECT_FALSE(made.projectId());
  EXPECT_EQ(made.revisionRef(), "refs/heads/trevix/ticket-1");
  EXPECT_EQ(made.workspaceId(), descriptor.workspaceId());
  EXPECT_EQ(made.repositoryId(), descriptor.repositoryId());
  EXPECT_EQ(made.hostId(), identity.hostId());
  EXPECT_EQ(made.hostSessionId(), identity.sessionId());
  EXPECT_TRUE(RivuIdentifierGenerator::isUuidV4(made.id()));
  EXPECT_EQ(made.createdAt(), startedAt);
  EXPECT_EQ(made.pushedAt(), clock.now());

  EXPECT_EQ(laneStatus(), "");
  // Read from the server and not from the result, so a push that was merely reported would fail
  // here.
  EXPECT_EQ(serverBranchRevision(), made.revision());
  // Checks author, committer and subject together: the commit carries the host's fixed identity,
  // and the message given by the caller becomes its subject.
  EXPECT_EQ(git(laneDirectory(), {"log", "-1", "--format=%an <%ae>|%cn|%s"}),
            "Trevix Rivu <host-commits@trevix-rivu.app>|Trevix Rivu|Ticket thread name");
  // Labels that contain the lane's id are put together at run time, for example "repository-read-"
  // + id + "-state".
  const std::string l = "repository-";
  const std::string& id = lane.id();
  // The lane's own files say it is a worktree of the store on its branch; one status gives the
  // scope, the conflicts and HEAD (the base itself here, so no ancestry test); staging exactly
  // the paths it reported leaves nothing to read back, and no file here can need a whitespace
  // repair; the commit's own outcome, not another status, says the lane is clean; the new
  // commit comes from the branch's ref, and its paths are what was staged onto the base.
  EXPECT_EQ(labelsOf(result.commandResults()),
            (Paths{l + "read-" + id + "-state", "repository-stage-entire-ticket-lane",
                   "repository-commit-ticket-checkpoint", l + "push-" + id + "-checkpoint"}));
}

// Runs prepare, inspect and checkpoint in sequence on a second lane, handing the inspected paths
// on unchanged. The output of an inspection must therefore be usable as the expected scope without
// sorting or rewriting it.
TEST_F(LaneCheckpointTest, APreparedLaneIsCheckpointedExactlyAsInspected) {
  const Lane prepared = ticketLane(descriptor, "ticket-2", "ticket-2");
  // Preparing has to come first: it creates the lane's work tree at the initial revision, and the
  // writes below go into that folder.
  const Result ready = await(orchestrator.prepareTicketLane(initialRevision, descriptor, prepared));
  ASSERT_TRUE(ready.succeeded()) << describe(ready);
  const std::filesystem::path folder = prepared.sourceDirectory();
  writeFile(folder / "README.md", "edited\n");
  writeFile(folder / "docs/guide.md", "guide\n");

  const Result inspected = await(orchestrator.inspectTicketLane(descriptor, prepared));
  ASSERT_TRUE(inspected.succeeded()) << describe(inspected);
  const Result made = await(orchestrator.checkpointTicket({.baseRevision = initialRevision,
                                                           .descriptor = descriptor,
                                                           .launchIdentity = identity,
                                                           .lane = prepared,
                                                           .message = "Ticket two",
                                                           .expectedScope = inspected.paths(),
                                                           .push = false}));
  ASSERT_TRUE(made.succeeded()) << describe(made);
  EXPECT_EQ(made.paths(), inspected.paths());
  EXPECT_EQ(made.checkpoint()->paths(), (Paths{"README.md", "docs/guide.md"}));

  // Inspected, then changed: the next checkpoint refuses and commits nothing.
  writeFile(folder / "docs/guide.md", "guide, revised\n");
  // This inspection sees docs/guide.md alone, as README.md was committed by the checkpoint above.
  // The file written next is therefore missing from the scope handed over.
  const Result again = await(orchestrator.inspectTicketLane(descriptor, prepared));
  writeFile(folder / "docs/late.md", "late\n");
  const Result refusedLate = await(orchestrator.checkpointTicket({.baseRevision = initialRevision,
                                                                  .descriptor = descriptor,
                                                                  .launchIdentity = identity,
                                                                  .lane = prepared,
                                                                  .message = "Ticket two",
                                                                  .expectedScope = again.paths(),
                                                                  .push = false}));
  EXPECT_EQ(refusedLate.failureCode(), "checkpoint_scope_changed");
  // A refusal reports the scope found now, not the one expected: docs/late.md is listed, so the
  // caller can see what was added.
  EXPECT_EQ(refusedLate.paths(), (Paths{"docs/guide.md", "docs/late.md"}));
  // HEAD is still the first checkpoint, which shows that the refusal came before any commit.
  EXPECT_EQ(revisionOf(folder, "HEAD"), *made.revision());
}

// Shows where the two path lists part. One commit made by hand adds a.txt, then a deletion and a
// new file are left for the checkpoint.
TEST_F(LaneCheckpointTest, CheckpointPathsSpanEveryCommitSinceTheBase) {
  const std::string first = commitIn(laneDirectory(), {{"a.txt", "a\n"}});
  // This deletion is already in the index while b.txt is untracked. Both belong to the scope, so
  // staged and unstaged changes count alike.
  git(laneDirectory(), {"rm", "--quiet", "README.md"});
  writeFile(laneDirectory() / "b.txt", "b\n");

  const Result result = checkpoint(Paths{"README.md", "b.txt"});

  ASSERT_TRUE(result.succeeded()) << describe(result);
  // The checkpoint goes on top of the commit made by hand and does not squash it into a new commit
  // on the base.
  EXPECT_EQ(parentsOf(*result.revision()), Paths{first});
  EXPECT_EQ(result.paths(), (Paths{"README.md", "b.txt"}));
  // The result above leaves out a.txt, which this call did not commit, but the checkpoint includes
  // it because it changed since the base. README.md is listed although it was deleted.
  EXPECT_EQ(result.checkpoint()->paths(), (Paths{"README.md", "a.txt", "b.txt"}));
  EXPECT_FALSE(std::filesystem::exists(laneDirectory() / "README.md"));
  EXPECT_EQ(laneStatus(), "");
}

// The ancestry test is skipped only where the engine can already tell that the base lies in the
// lane's history. The labels of the commands that ran show whether it was made.
TEST_F(LaneCheckpointTest, ALaterCheckpointTrustsTheHistoryItMadeButTestsAnyOther) {
  writeFile(laneDirectory() / "a.txt", "a\n");
  const Result first = checkpoint(Paths{"a.txt"});
  ASSERT_TRUE(first.succeeded()) << describe(first);
  const std::string ancestry = "repository-verify-checkpoint-base";

  // On top of the checkpoint this engine made from the base: no ancestry test.
  writeFile(laneDirectory() / "b.txt", "b\n");
  const Result second = checkpoint(Paths{"b.txt"});
  ASSERT_TRUE(second.succeeded()) << describe(second);
  EXPECT_THAT(labelsOf(second.commandResults()), testing::Not(testing::Contains(ancestry)));
  // The base stays the initial revision across the checkpoints, so the second one lists the file
  // of the first as well.
  EXPECT_EQ(second.checkpoint()->paths(), (Paths{"a.txt", "b.txt"}));

  // A commit made in the lane behind the engine's back is tested again.
  commitIn(laneDirectory(), {{"c.txt", "c\n"}});
  writeFile(laneDirectory() / "d.txt", "d\n");
  const Result third = checkpoint(Paths{"d.txt"});
  ASSERT_TRUE(third.succeeded()) << describe(third);
  EXPECT_THAT(labelsOf(third.commandResults()), testing::Contains(ancestry));
  // c.txt came from the commit made by hand and still counts, as it lies between the base and
  // HEAD.
  EXPECT_EQ(third.checkpoint()->paths(), (Paths{"a.txt", "b.txt", "c.txt", "d.txt"}));
}

// Covers a scope that grew and one that shrank after the inspection. Neither may lead to a commit,
// since the caller agreed to the paths it saw.
TEST_F(LaneCheckpointTest, ALaneThatChangedAfterInspectionIsNotCommitted) {
  writeFile(laneDirectory() / "README.md", "inspected\n");
  const Paths inspected{"README.md"};
  writeFile(laneDirectory() / "late.txt", "written after the inspection\n");

  const Result result = checkpoint(inspected);

  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.failureCode(), "checkpoint_scope_changed");
  EXPECT_EQ(result.failureMessage(),
            "The exclusive ticket lane changed after inspection; checkpoint it again from the "
            "complete current state.");
  EXPECT_EQ(result.paths(), (Paths{"README.md", "late.txt"}));
  EXPECT_FALSE(result.checkpoint());
  EXPECT_EQ(laneHead(), initialRevision);
  // Nothing is left in the index either, so a refused call can be repeated without first undoing a
  // partial staging.
  EXPECT_EQ(git(laneDirectory(), {"diff", "--cached", "--name-only"}), "");
  // The state read is the last command, so the scope was compared before staging began. Moving the
  // comparison after staging would break this check and the empty index above.
  EXPECT_EQ(result.commandResults().back().command.label(),
            "repository-read-" + lane.id() + "-state");

  // A file that disappeared since the inspection is a change of scope too.
  std::filesystem::remove(laneDirectory() / "late.txt");
  std::filesystem::remove(laneDirectory() / "README.md");
  // Removing README.md alone would leave a deletion, which is still a change to that path.
  // Restoring it from the index makes the lane clean, so the expected {README.md} meets an empty
  // scope.
  git(laneDirectory(), {"checkout", "--quiet", "--", "README.md"});
  const Result emptied = checkpoint(inspected);
  EXPECT_EQ(emptied.failureCode(), "checkpoint_scope_changed");
  EXPECT_TRUE(emptied.paths().empty());
}

// With nothing to commit, a checkpoint still succeeds and records the current HEAD. An empty scope
// and no scope at all give the same outcome on a clean lane.
TEST_F(LaneCheckpointTest, ACleanLaneIsCheckpointedAtItsHeadWithoutACommit) {
  const std::string head = commitIn(laneDirectory(), {{"a.txt", "a\n"}});

  const Result first = checkpoint(Paths{});
  const Result second = checkpoint(std::nullopt);

  for (const Result* result : {&first, &second}) {
    ASSERT_TRUE(result->succeeded()) << describe(*result);
    EXPECT_EQ(result->revision(), head);
    EXPECT_FALSE(result->checkpoint()->createdCommit());
    // a.txt was committed by hand before the call, so it belongs to the checkpoint's span since
    // the base while the result's own paths are empty.
    EXPECT_EQ(result->checkpoint()->paths(), Paths{"a.txt"});
    EXPECT_TRUE(result->paths().empty());
  }
  // Each call makes a record of its own, even when revision and paths are the same, so an id
  // cannot stand for a revision.
  EXPECT_NE(first.checkpoint()->id(), second.checkpoint()->id());
  EXPECT_EQ(laneHead(), head);
}

// The commit and the push are separate steps: a failed push is reported as a failure but does not
// roll the commit back, and a later call can push it without committing again.
TEST_F(LaneCheckpointTest, AFailedPushKeepsTheLocalCheckpointAndALaterOnePushesIt) {
  writeFile(laneDirectory() / "a.txt", "a\n");
  // Moving the server's repository aside makes the push fail while leaving the local store and
  // lane intact.
  const std::filesystem::path away = temp / "server-away.git";
  std::filesystem::rename(server(), away);

  const Result failed = checkpoint(Paths{"a.txt"}, /*push=*/true);

  // Put back before the first assertion, because the server is read below and the second
  // checkpoint has to reach it.
  std::filesystem::rename(away, server());
  EXPECT_EQ(failed.failureCode(), "checkpoint_push_failed");
  EXPECT_FALSE(failed.failureMessage().value_or("").empty());
  // A failed result can carry a checkpoint. Callers that drop it on failure would lose the record
  // of a commit that now exists on the branch.
  ASSERT_TRUE(failed.checkpoint());
  EXPECT_FALSE(failed.checkpoint()->pushedAt());
  EXPECT_TRUE(failed.checkpoint()->createdCommit());
  EXPECT_EQ(failed.revision(), laneHead());
  EXPECT_EQ(failed.paths(), Paths{"a.txt"});
  EXPECT_EQ(serverBranchRevision(), "");

  // The clock moves on so that the push time checked below belongs to the second call and not to
  // the time of the first commit.
  clock.advance(std::chrono::seconds(5));
  // The expected scope is now empty because a.txt is already committed; passing a.txt again would
  // be a change of scope.
  const Result retried = checkpoint(Paths{}, /*push=*/true);

  ASSERT_TRUE(retried.succeeded()) << describe(retried);
  // The second call reuses the earlier commit, so pushing it does not depend on there being
  // something new to commit.
  EXPECT_FALSE(retried.checkpoint()->createdCommit());
  EXPECT_EQ(retried.revision(), failed.revision());
  EXPECT_EQ(retried.checkpoint()->pushedAt(), clock.now());
  EXPECT_EQ(serverBranchRevision(), *failed.revision());
}

TEST_F(LaneCheckpointTest, AChangeStagedAndThenUndoneInTheWorkTreeIsNoChange) {
  // Staged, then put back as in HEAD: only its content tells that nothing changed.
  writeFile(laneDirectory() / "README.md", "staged\n");
  // From here the index differs from HEAD, and after the next write the work tree differs from the
  // index. A status that only asks whether a path is listed would count README.md as changed.
  git(laneDirectory(), {"add", "README.md"});
  writeFile(laneDirectory() / "README.md", "hello\n");
  writeFile(laneDirectory() / "a.txt", "a\n");

  const Result inspected = await(orchestrator.inspectTicketLane(descriptor, lane));
  ASSERT_TRUE(inspected.succeeded()) << describe(inspected);
  // README.md is left out because its work tree content equals HEAD again; a.txt is the only real
  // change.
  EXPECT_EQ(inspected.paths(), Paths{"a.txt"});
  const Result result = checkpoint(inspected.paths());

  ASSERT_TRUE(result.succeeded()) << describe(result);
  EXPECT_EQ(result.checkpoint()->paths(), Paths{"a.txt"});
  // An empty status also means that the staged version of README.md is gone from the index;
  // otherwise it would still show as a change.
  EXPECT_EQ(laneStatus(), "");
}

TEST_F(LaneCheckpointTest, ReshapedPathsAreCheckpointedAsTheWorkTreeHoldsThem) {
  // A tracked folder now a symbolic link (its file lies beyond the link, which git will not
  // stage by name) and a tracked file now a folder.
  commitIn(laneDirectory(), {{"lib/a.txt", "a\n"}, {"notes", "n\n"}});
  // The order matters: the folder has to be gone before a link can take its name, just as the file
  // notes has to go before a folder of that name is written.
  std::filesystem::remove_all(laneDirectory() / "lib");
  writeFile(laneDirectory() / "real/a.txt", "a\n");
  // The link's target is relative, so it resolves to real inside the lane and lib/a.txt can still
  // be opened through the link although Git no longer tracks it there.
  std::filesystem::create_directory_symlink("real", laneDirectory() / "lib");
  std::filesystem::remove(laneDirectory() / "notes");
  writeFile(laneDirectory() / "notes/today.txt", "t\n");

  const Result inspected = await(orchestrator.inspectTicketLane(descriptor, lane));
  ASSERT_TRUE(inspected.succeeded()) << describe(inspected);
  const Result result = checkpoint(inspected.paths());

  ASSERT_TRUE(result.succeeded()) << describe(result);
  // Both sides of each change are in the scope: lib/a.txt and notes as paths that vanish, and lib,
  // notes/today.txt and real/a.txt as paths that appear.
  EXPECT_EQ(result.paths(), (Paths{"lib", "lib/a.txt", "notes", "notes/today.txt", "real/a.txt"}));
  // Mode 120000 marks a symbolic link and 100644 a regular file. The tree holds lib as a link with
  // no lib/a.txt below it, so the vanished paths were removed and not carried over.
  EXPECT_EQ(git(laneDirectory(), {"ls-tree", "-r", "--format=%(objectmode) %(path)", "HEAD"}),
            "100644 README.md\n120000 lib\n100644 notes/today.txt\n100644 real/a.txt");
  EXPECT_EQ(laneStatus(), "");
}

TEST_F(LaneCheckpointTest, ASubmoduleWithEditsInsideLeavesTheLaneUnclean) {
  // Staging takes a submodule's new commit but never the edits inside it.
  const std::filesystem::path library = temp / "library";
  std::filesystem::create_directories(library);
  git(library, {"init", "--quiet", "--initial-branch=main"});
  commitIn(library, {{"lib.txt", "one\n"}}, "Library");
  // Git refuses by default to clone a submodule over the file transport, so the setting is allowed
  // for this one command.
  git(laneDirectory(),
      {"-c", "protocol.file.allow=always", "submodule", "--quiet", "add", library.string(), "lib"});
  // No files are written here; the commit takes what the submodule command staged. It serves as
  // the base, so that lib is the only path changed later.
  const std::string base = commitIn(laneDirectory(), {}, "Add the library");
  const std::filesystem::path inside = laneDirectory() / "lib";
  // Two changes in the same submodule: a new commit, which the lane can record as a new pointer,
  // and then an edit left uncommitted, which it cannot.
  commitIn(inside, {{"lib.txt", "two\n"}}, "Library moves on");
  writeFile(inside / "lib.txt", "edited inside\n");

  // The scope matches, so the call gets past that comparison and fails only after its commit, when
  // the lane still does not read clean.
  const Result result = checkpoint(Paths{"lib"}, false, {}, base);

  EXPECT_EQ(result.failureCode(), "checkpoint_lane_not_clean");
  EXPECT_EQ(result.failureMessage(),
            "Checkpointing did not leave the exclusive source lane clean.");
  EXPECT_EQ(result.paths(), Paths{"lib"});
  // The commit stays, as the failure of a checkpoint never undoes one.
  EXPECT_NE(laneHead(), base);
  // The uncommitted edit survives. The checkpoint reports it and does not discard it to reach a
  // clean state.
  EXPECT_EQ(readFile(inside / "lib.txt"), "edited inside\n");
}

TEST_F(LaneCheckpointTest, TheRepositorysCommitHooksNeverRun) {
  // "--no-verify" alone skips only two of them; the lane's commit runs with hooks off.
  const std::filesystem::path ran = temp / "hooks-that-ran";
  // A linked worktree uses the hooks of the repository it belongs to, so they are installed in the
  // store and not in the lane.
  std::filesystem::create_directories(store() / "hooks");
  // Of these, "--no-verify" skips pre-commit and commit-msg. The other two would still run, and
  // they are what tells the two ways of skipping hooks apart.
  for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"}) {
    const std::filesystem::path file = store() / "hooks" / hook;
    writeFile(file, "#!/bin/sh\necho " + std::string(hook) + " >> '" + ran.string() + "'\n");
    // Git ignores hooks that are not executable, so without this the test would pass whatever the
    // orchestrator does.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  writeFile(laneDirectory() / "a.txt", "a\n");

  const Result result = checkpoint(Paths{"a.txt"});

  ASSERT_TRUE(result.succeeded()) << describe(result);
  EXPECT_TRUE(result.checkpoint()->createdCommit());
  // Each hook appends its name to this file, so its absence means that not one of the four ran.
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_EQ(git(laneDirectory(), {"log", "-1", "--format=%B"}), "Ticket thread name");
}

TEST_F(LaneCheckpointTest, TheBaseMustBeInTheLaneHistory) {
  // A commit on the main line, made after the lane branched off. It exists in the repository but
  // is not in the lane's history.
  const std::string elsewhere = advanceMainLine({{"main.txt", "main\n"}});
  writeFile(laneDirectory() / "a.txt", "a\n");

  const Result result = checkpoint(Paths{"a.txt"}, false, {}, elsewhere);

  EXPECT_EQ(result.failureCode(), "checkpoint_base_is_not_ancestor");
  EXPECT_EQ(result.failureMessage(),
            "The ticket branch does not descend from its recorded base revision or contain it as "
            "the exact pending merge parent.");
  // The lane has a change with a matching scope, so the unmoved HEAD shows that the base is
  // checked before the commit.
  EXPECT_EQ(laneHead(), initialRevision);
}

TEST_F(LaneCheckpointTest, RepairsBlankLinesAtTheEndOfDartFiles) {
  commitIn(laneDirectory(), {{"lib/main.dart", "void main() {}\n"}});
  // Used as the base in both calls below, so that the commit which adds lib/main.dart stays out of
  // the checkpoints' paths.
  const std::string head = laneHead();

  // A change that is only a blank line at the end is repaired away, and nothing is committed.
  writeFile(laneDirectory() / "lib/main.dart", "void main() {}\n\n");
  // The expected scope names the file as found before the repair. Scope is compared first and the
  // repair follows, so the result can list fewer paths than were expected.
  const Result unchanged = checkpoint(Paths{"lib/main.dart"}, false, {}, head);
  ASSERT_TRUE(unchanged.succeeded()) << describe(unchanged);
  EXPECT_FALSE(unchanged.checkpoint()->createdCommit());
  EXPECT_TRUE(unchanged.paths().empty());
  EXPECT_EQ(laneHead(), head);
  // The repair rewrites the file in the work tree, not just its staged copy; otherwise the lane
  // would still differ from HEAD.
  EXPECT_EQ(readFile(laneDirectory() / "lib/main.dart"), "void main() {}\n");

  // With a real change beside it, the repaired file is committed without its blank lines.
  writeFile(laneDirectory() / "lib/widget.dart", "class Widget {}\r\n\r\n\r\n");
  writeFile(laneDirectory() / "lib/main.dart", "void main() {}\n\n");
  const Result repaired = checkpoint(Paths{"lib/main.dart", "lib/widget.dart"}, false, {}, head);
  ASSERT_TRUE(repaired.succeeded()) << describe(repaired);
  EXPECT_TRUE(repaired.checkpoint()->createdCommit());
  // lib/main.dart was in the expected scope but equals HEAD again once repaired, so only the
  // widget is part of the commit.
  EXPECT_EQ(repaired.paths(), Paths{"lib/widget.dart"});
  EXPECT_EQ(repaired.checkpoint()->paths(), Paths{"lib/widget.dart"});
  // The repair keeps the file's CRLF endings: three line ends become one, "\r\n", and reading it
  // through the fixture drops the final "\n", which leaves the "\r".
  EXPECT_EQ(git(laneDirectory(), {"show", "HEAD:lib/widget.dart"}), "class Widget {}\r");
  EXPECT_EQ(laneStatus(), "");
}

// Limits the repair to blank lines at the end of Dart files. Trailing spaces in either file, and
// the blank line at the end of the text file, are committed as written.
TEST_F(LaneCheckpointTest, OtherWhitespaceProblemsDoNotStopTheCheckpoint) {
  writeFile(laneDirectory() / "notes.txt", "trailing   \n\n");
  writeFile(laneDirectory() / "lib/notes.dart", "var a = 1;   \n");

  const Result result = checkpoint(Paths{"lib/notes.dart", "notes.txt"});

  ASSERT_TRUE(result.succeeded()) << describe(result);
  EXPECT_EQ(git(laneDirectory(), {"show", "HEAD:notes.txt"}), "trailing   ");
  EXPECT_EQ(git(laneDirectory(), {"show", "HEAD:lib/notes.dart"}), "var a = 1;   ");
  // Without this flag the loop would pass silently if the whitespace check had not run at all.
  bool checked = false;
  for (const RivuPlatformCommandResult& command : result.commandResults()) {
    if (command.command.label() != "repository-check-staged-ticket-checkpoint") continue;
    checked = true;
    // The check does report the whitespace problems through its exit code, and the checkpoint
    // succeeds all the same. A nonzero exit of this command must not be treated as a failure.
    EXPECT_EQ(command.exitCode, 2);
  }
  EXPECT_TRUE(checked);
  // Read straight from disk because the Git output above ends at the trailing spaces and so does
  // not show the blank line.
  EXPECT_EQ(readFile(laneDirectory() / "notes.txt"), "trailing   \n\n");
}

TEST_F(LaneCheckpointTest, AFileStagedAsNewThenDeletedIsNotCommitted) {
  writeFile(laneDirectory() / "gone.txt", "staged, then deleted\n");
  git(laneDirectory(), {"add", "gone.txt"});
  // The file now exists in the index but neither in HEAD nor in the work tree. Compared with HEAD
  // nothing changed, so it is not part of the scope.
  std::filesystem::remove(laneDirectory() / "gone.txt");
  writeFile(laneDirectory() / "kept.txt", "kept\n");

  const Result result = checkpoint(Paths{"kept.txt"});

  ASSERT_TRUE(result.succeeded()) << describe(result);
  EXPECT_EQ(result.checkpoint()->paths(), Paths{"kept.txt"});
  // Committing the index as it stood would have added gone.txt. Its absence here and the clean
  // status after it show that the stale entry was dropped.
  EXPECT_EQ(git(laneDirectory(), {"ls-tree", "-r", "--name-only", "HEAD"}), "README.md\nkept.txt");
  EXPECT_EQ(laneStatus(), "");
}

// Uses the source-lane entry point with a lane that has a project and a generation but no ticket,
// and checks that the record carries those fields over.
TEST_F(LaneCheckpointTest, AMainChatLaneIsCheckpointedAsASourceLane) {
  const Lane mainChat(Lane::Fields{
      .id = "main-chat-project",
      .kind = RivuRepositoryLaneKind::mainChat,
      .sourceDirectory = descriptor.mainChatLaneRootDirectory() + "/project",
      .revisionRef = "refs/heads/trevix/main-chat/project/generation",
      .cacheDirectory = std::nullopt,
      .ticketId = std::nullopt,
      .projectId = "project",
      .deliveryGenerationId = "generation",
  });
  std::filesystem::create_directories(descriptor.mainChatLaneRootDirectory());
  // The worktree is added by hand on the branch that revisionRef names, here without the
  // "refs/heads/" prefix. If the two differed, the checkpoint would be refused as a branch
  // mismatch.
  git(store(), {"worktree", "add", "--quiet", "-b", "trevix/main-chat/project/generation",
                mainChat.sourceDirectory(), initialRevision});
  writeFile(std::filesystem::path(mainChat.sourceDirectory()) / "chat.txt", "chat\n");

  // No expected scope is given, so chat.txt is committed as it is found in the lane.
  const Result result = await(orchestrator.checkpointSourceLane({.baseRevision = initialRevision,
                                                                 .descriptor = descriptor,
                                                                 .launchIdentity = identity,
                                                                 .lane = mainChat,
                                                                 .message = "Main Chat change",
                                                                 .push = false}));

  ASSERT_TRUE(result.succeeded()) << describe(result);
  EXPECT_EQ(result.operation(), RivuRepositoryOperation::checkpointSourceLane);
  const RivuRepositoryCheckpoint& made = *result.checkpoint();
  EXPECT_EQ(made.laneKind(), "mainChat");
  EXPECT_FALSE(made.ticketId());
  EXPECT_EQ(made.projectId(), "project");
  EXPECT_EQ(made.deliveryGenerationId(), "generation");
  EXPECT_EQ(made.paths(), Paths{"chat.txt"});
  // Read through the store, which shares its branches with the worktree, so the commit has
  // advanced the lane's branch and not just a detached HEAD.
  EXPECT_EQ(revisionOf(store(), mainChat.revisionRef()), made.revision());
}

// A file whose line endings the repository's attributes convert is committed in its converted
// form; the lane must read clean right after, not modified against what was just committed.
TEST_F(LaneCheckpointTest, FilesTheAttributesConvertReadCleanAfterTheirCheckpoint) {
  // One attribute rule, one file it applies to, the bytes written to the work tree and the text
  // expected in the commit.
  struct ConvertedCase {
    const char* attributes;
    const char* path;
    const char* content;
    const char* committed;  // as the fixture reads it, without its last line break
  };
  // The first two cases write CRLF and commit LF: "one\r\ntwo\r\n" is stored as "one\ntwo\n". The
  // last asks for CRLF in the work tree but holds LF there, which must read clean too.
  const std::vector<ConvertedCase> cases = {
      {"*.txt text eol=lf\n", "notes/crlf.txt", "one\r\ntwo\r\n", "one\ntwo"},
      {"* text=auto\n", "auto.md", "auto\r\nlines\r\n", "auto\nlines"},
      {"*.bat text eol=crlf\n", "run.bat", "echo one\necho two\n", "echo one\necho two"},
  };
  const std::string base = initialRevision;
  std::string attributeLines;  // each case adds its line, so earlier files keep their conversion
  for (const ConvertedCase& converted : cases) {
    SCOPED_TRACE(converted.attributes);
    attributeLines += converted.attributes;
    writeFile(laneDirectory() / ".gitattributes", attributeLines);
    // The attributes get a checkpoint of their own first, so that the next scope holds just the
    // converted file.
    const Result attributes = checkpoint(Paths{".gitattributes"}, false, {}, base);
    ASSERT_TRUE(attributes.succeeded()) << describe(attributes);
    ASSERT_EQ(laneStatus(), "");

    writeFile(laneDirectory() / converted.path, converted.content);
    const Result made = checkpoint(Paths{converted.path}, false, {}, base);
    ASSERT_TRUE(made.succeeded()) << describe(made);
    EXPECT_EQ(git(laneDirectory(), {"show", "HEAD:" + std::string(converted.path)}),
              converted.committed);
    EXPECT_EQ(laneStatus(), "");
    // Also once the index is older than the file: git then trusts the file's stat.
    git(laneDirectory(), {"update-index", "--really-refresh"});
    EXPECT_EQ(laneStatus(), "");
    // An empty scope is the strict test here: were the converted file still seen as modified, the
    // call would fail with a changed scope instead of returning the same revision.
    const Result again = checkpoint(Paths{}, false, {}, base);
    ASSERT_TRUE(again.succeeded()) << describe(again);
    EXPECT_EQ(again.revision(), made.revision());
  }
}

TEST_F(LaneCheckpointTest, RefusesALaneThatIsNotOnItsBranchOrNotThere) {
  // HEAD keeps the same commit but no longer names a branch. The refusal therefore rests on the
  // branch and not on the revision.
  git(laneDirectory(), {"switch", "--quiet", "--detach", "HEAD"});
  const Result detached = checkpoint(Paths{});
  EXPECT_EQ(detached.failureCode(), "checkpoint_ticket_lane_branch_mismatch");
  EXPECT_EQ(detached.failureMessage(), "The checkpoint lane is not on its assigned ticket branch.");

  // Source-lane wording of the same refusal.
  const Result source = await(orchestrator.checkpointSourceLane({.baseRevision = initialRevision,
                                                                 .descriptor = descriptor,
                                                                 .launchIdentity = identity,
                                                                 .lane = lane,
                                                                 .message = "Repair",
                                                                 .push = false}));
  // A ticket lane is accepted by the source-lane entry point. The operation and the failure's
  // wording follow the method called, not the kind of lane.
  EXPECT_EQ(source.operation(), RivuRepositoryOperation::checkpointSourceLane);
  EXPECT_EQ(source.failureCode(), "checkpoint_source_lane_branch_mismatch");
  EXPECT_EQ(source.failureMessage(), "The checkpoint lane is not on its assigned source branch.");

  // Removes the lane's folder, so the next call has no work tree to look at.
  git(store(), {"worktree", "remove", "--force", laneDirectory().string()});
  const Result missing = await(orchestrator.checkpointSourceLane({.baseRevision = initialRevision,
                                                                  .descriptor = descriptor,
                                                                  .launchIdentity = identity,
                                                                  .lane = lane,
                                                                  .message = "Repair",
                                                                  .push = false}));
  EXPECT_EQ(missing.failureCode(), "checkpoint_source_lane_unavailable");
  // One command is enough to find that the lane is gone; nothing further is tried in a folder that
  // does not exist.
  EXPECT_EQ(missing.commandResults().size(), 1u);
  EXPECT_FALSE(missing.failureMessage().value_or("").empty());
}

TEST_F(LaneCheckpointTest, ALaneWhoseBranchRefIsPackedIsLocatedByGit) {
  // Packing moves the branch from a file of its own into the shared packed-refs file, so the
  // lane's branch can no longer be resolved by reading a loose ref.
  git(store(), {"pack-refs", "--all"});
  writeFile(laneDirectory() / "packed.txt", "packed\n");
  const Result made = checkpoint(Paths{"packed.txt"});
  ASSERT_TRUE(made.succeeded()) << describe(made);
  // Git is asked to locate the lane first. In the test with loose refs at the top, the state read
  // is the first command and no such probe appears.
  EXPECT_EQ(labelsOf(made.commandResults()).front(), "repository-probe-" + lane.id() + "-lane");
  EXPECT_EQ(made.checkpoint()->paths(), Paths{"packed.txt"});
  EXPECT_EQ(revisionOf(store(), lane.revisionRef()), made.revision());
}

TEST_F(LaneCheckpointTest, RefusesALaneOfAnotherRepository) {
  // The clone needs the lane's exact path. With the same folder and the same branch name, the
  // object store is the one thing left that gives the other repository away.
  git(store(), {"worktree", "remove", "--force", laneDirectory().string()});
  git(temp.path(), {"clone", "--quiet", remoteLocator(), laneDirectory().string()});
  git(laneDirectory(), {"switch", "--quiet", "-c", "trevix/ticket-1"});

  const Result result = checkpoint(Paths{});

  EXPECT_EQ(result.failureCode(), "checkpoint_ticket_lane_repository_mismatch");
  EXPECT_EQ(result.failureMessage(),
            "The checkpoint lane belongs to a different Git object store.");
}

// Arguments that are wrong whatever the lane holds are thrown as exceptions with a code, unlike
// the refusals above, which are returned as results.
TEST_F(LaneCheckpointTest, ArgumentsAreCheckedBeforeAnyCommandRuns) {
  // Each case spoils one argument and keeps the others valid, so the expected code can only come
  // from that one.
  struct Case {
    const char* name;
    std::string hostId;
    std::string sessionId;
    std::string message;
    std::string base;
    Paths expected;
    std::string code;
  };
  // One valid id serves as both host and session wherever the identity is not the point of the
  // case.
  const std::string host = RivuIdentifierGenerator::uuidV4();
  // The long message is 4099 characters with its two outer spaces and 4097 after trimming, one
  // over the limit. The short base is a valid prefix of a real revision, so abbreviated ids are
  // refused even when they could be resolved.
  const Case cases[] = {
      {"session id not a UUID v4",
       host,
       "not-a-uuid",
       "m",
       initialRevision,
       {},
       "checkpoint_host_identity_invalid"},
      {"host id of version 1",
       "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       host,
       "m",
       initialRevision,
       {},
       "checkpoint_host_identity_invalid"},
      {"blank message", host, host, "  \n ", initialRevision, {}, "invalid_checkpoint_message"},
      {"message of 4097 characters",
       host,
       host,
       " " + std::string(4097, 'x') + " ",
       initialRevision,
       {},
       "invalid_checkpoint_message"},
      {"short base", host, host, "m", initialRevision.substr(0, 12), {}, "invalid_git_object_id"},
      {"escaping scope path",
       host,
       host,
       "m",
       initialRevision,
       {"../outside"},
       "invalid_path_segment"},
  };
  // Leaves a real change in the lane. Should one of the bad calls commit it, the scope {a.txt} of
  // the accepted call at the end would no longer match.
  writeFile(laneDirectory() / "a.txt", "a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RivuHostLaunchIdentity given(c.hostId, c.sessionId, RivuIdentifierGenerator::hostProof());
    // The await is inside the lambda, so the exception is caught whether it is thrown by the call
    // itself or while waiting for its result.
    EXPECT_THAT(
        [&] {
          await(orchestrator.checkpointTicket({.baseRevision = c.base,
                                               .descriptor = descriptor,
                                               .launchIdentity = given,
                                               .lane = lane,
                                               .message = c.message,
                                               .expectedScope = c.expected,
                                               .push = false}));
        },
        test::ThrowsCode<RivuPlatformFoundationException>(c.code));
  }
  // 4096 characters after trimming are accepted.
  const Result longest =
      await(orchestrator.checkpointTicket({.baseRevision = initialRevision,
                                           .descriptor = descriptor,
                                           .launchIdentity = identity,
                                           .lane = lane,
                                           .message = " " + std::string(4096, 'x') + " ",
                                           .expectedScope = Paths{"a.txt"},
                                           .push = false}));
  EXPECT_TRUE(longest.succeeded()) << describe(longest);
  // The clean status confirms that the accepted call really committed a.txt, which the refused
  // calls had left in place.
  EXPECT_EQ(laneStatus(), "");

  // No worktree is created for this lane, and the error is still about its kind, so the kind is
  // checked without the folder having to exist.
  const Lane mainChat(Lane::Fields{
      .id = "main-chat",
      .kind = RivuRepositoryLaneKind::mainChat,
      .sourceDirectory = descriptor.mainChatLaneRootDirectory() + "/project/generation",
      .revisionRef = "refs/heads/trevix/main-chat/project/generation",
      .cacheDirectory = std::nullopt,
      .ticketId = std::nullopt,
      .projectId = "project",
      .deliveryGenerationId = "generation",
  });
  EXPECT_THAT(
      [&] {
        await(orchestrator.checkpointTicket({.baseRevision = initialRevision,
                                             .descriptor = descriptor,
                                             .launchIdentity = identity,
                                             .lane = mainChat,
                                             .message = "m",
                                             .push = false}));
      },
      test::ThrowsCode<RivuPlatformFoundationException>(
          "checkpoint_ticket_lane_required", "Ticket checkpoints require a ticket lane."));
  // The source-lane entry point is the wider one, accepting ticket and main chat lanes in the
  // tests above, but the repository's main lane is refused.
  EXPECT_THAT(
      [&] {
        await(orchestrator.checkpointSourceLane({.baseRevision = initialRevision,
                                                 .descriptor = descriptor,
                                                 .launchIdentity = identity,
                                                 .lane = descriptor.mainLane(),
                                                 .message = "m",
                                                 .push = false}));
      },
      test::ThrowsCode<RivuPlatformFoundationException>("checkpoint_source_lane_required"));
}

}  // namespace
}  // namespace trevix::test
