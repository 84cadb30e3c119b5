/*
 * Checks how source lanes, which are Git worktrees on their own branch, are prepared, inspected
 * and protected. Each fixture test starts with a materialized object store for one Mac, and
 * further descriptors stand in for another Mac that shares only the server with it. Most tests put
 * a lane's folder, branch and remote checkpoint into a chosen state, call the orchestrator, and
 * then read HEAD, refs and files to see what moved. Wrong lane kinds are expected to throw, while
 * lanes in a bad state come back as failed results. The last test covers the rewording of ticket
 * results for source lanes and needs no repository.
 */
#include "platform/git/git_lane_fixture.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/platform_test_helpers.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::git;
using test::readFile;
using test::tryGit;
using test::writeFile;

// Joins code and message for assertion output, as in "code: message". A successful result has
// neither and gives just ": ".
std::string failureOf(const RivuRepositoryOperationResult& result) {
  return result.failureCode().value_or("") + ": " + result.failureMessage().value_or("");
}

class SourceLaneTest : public test::GitLaneFixture {
 protected:
  // Materializing in the constructor gives every test an object store before its body runs, since
  // lanes are added as worktrees of that store.
  SourceLaneTest() : a(remoteDescriptor("mac-a")) { materialize(a); }

  Result prepare(const Descriptor& d, const Lane& lane, const std::string& base) {
    return await(orchestrator.prepareTicketLane(base, d, lane));
  }
  // Reports a failure but still returns the result, so the caller's own checks run and show which
  // revision came back.
  Result prepareOk(const Descriptor& d, const Lane& lane, const std::string& base) {
    Result result = prepare(d, lane, base);
    EXPECT_TRUE(result.succeeded()) << failureOf(result);
    return result;
  }
  // symbolic-ref prints the full ref name, such as refs/heads/trevix/fresh. With --quiet it prints
  // nothing and exits non-zero on a detached HEAD, so a detached lane compares unequal to any
  // branch.
  static std::string branchOf(const Lane& lane) {
    return tryGit(lane.sourceDirectory(), {"symbolic-ref", "--quiet", "HEAD"}).output;
  }

  Descriptor a;  // this Mac, materialised
};

TEST_F(SourceLaneTest, NewLanesStartAtTheLocalBranchTheRemoteCheckpointOrTheBase) {
  // Nothing anywhere: a new branch at the base.
  const Lane fresh = ticketLane(a, "fresh", "ticket-fresh");
  const Result created = prepareOk(a, fresh, initialRevision);
  EXPECT_EQ(created.operation(), RivuRepositoryOperation::prepareTicketLane);
  EXPECT_EQ(created.revision(), initialRevision);
  EXPECT_EQ(branchOf(fresh), "refs/heads/trevix/fresh");

  // Only a remote checkpoint (pushed by someone else): it wins over the given base.
  const std::string pushed =
      commitAndPush("trevix/pushed", {{"work.txt", "pushed work\n"}}, "Checkpoint");
  // The checkpoint was pushed straight to the server, so the object store has to fetch it before
  // the lane is prepared.
  ASSERT_TRUE(await(orchestrator.refreshObjectStore(a)).succeeded());
  const Lane fromRemote = ticketLane(a, "pushed", "ticket-pushed");
  const Result rebuilt = prepareOk(a, fromRemote, initialRevision);
  // The base passed in was the initial revision, so getting the pushed commit back shows that the
  // checkpoint took precedence.
  EXPECT_EQ(rebuilt.revision(), pushed);
  EXPECT_EQ(branchOf(fromRemote), "refs/heads/trevix/pushed");
  EXPECT_EQ(readFile(fs::path(fromRemote.sourceDirectory()) / "work.txt"), "pushed work\n");

  // A local branch without a lane (its worktree folder was removed): the lane stands on it.
  const std::string local = commitIn(fresh.sourceDirectory(), {{"f.txt", "f\n"}});
  // Removing a worktree drops its folder and its registration but keeps its branch, which is the
  // state the next call has to recover from.
  git(a.objectStoreDirectory(), {"worktree", "remove", "--force", fresh.sourceDirectory()});
  const Result reattached = prepareOk(a, fresh, initialRevision);
  EXPECT_EQ(reattached.revision(), local);
  EXPECT_EQ(branchOf(fresh), "refs/heads/trevix/fresh");
}

TEST_F(SourceLaneTest, ExistingLanesFollowAnotherMacsCheckpointsOnlyWhenThatIsSafe) {
  const Lane lane = ticketLane(a);
  const fs::path here = lane.sourceDirectory();
  prepareOk(a, lane, initialRevision);

  // Never pushed: kept at its own HEAD, local changes and all.
  writeFile(here / "scratch.txt", "draft\n");
  const Result unpushed = prepareOk(a, lane, initialRevision);
  EXPECT_EQ(unpushed.revision(), initialRevision);
  EXPECT_EQ(readFile(here / "scratch.txt"), "draft\n");
  // Takes the draft away so that the following steps start from a clean lane.
  fs::remove(here / "scratch.txt");

  // This Mac checkpoints; another Mac resumes the run from that checkpoint and pushes more.
  const std::string first = commitIn(here, {{"one.txt", "1\n"}}, "One");
  pushHead(here, "trevix/ticket-1");
  // The second descriptor has its own object store, so commits pass between the two lanes only by
  // way of the server.
  const Descriptor b = remoteDescriptor("mac-b");
  materialize(b);
  const Lane there = ticketLane(b);
  // This lane has no local branch on the second Mac, so it starts at the pushed checkpoint and not
  // at the base it was given.
  EXPECT_EQ(prepareOk(b, there, initialRevision).revision(), first);
  const std::string second = commitIn(there.sourceDirectory(), {{"two.txt", "2\n"}}, "Two");
  pushHead(there.sourceDirectory(), "trevix/ticket-1");
  // After this fetch the first Mac knows the newer checkpoint, while its lane still stands on the
  // older commit.
  ASSERT_TRUE(await(orchestrator.refreshObjectStore(a)).succeeded());

  // Behind with an untracked file: refused, nothing moves.
  writeFile(here / "notes.txt", "mine\n");
  const Result dirty = prepare(a, lane, initialRevision);
  EXPECT_EQ(dirty.failureCode(), "ticket_lane_has_uncheckpointed_local_changes");
  EXPECT_EQ(dirty.failureMessage(),
            "The remote ticket checkpoint advanced while this lane had local changes; both were "
            "left untouched.");
  EXPECT_EQ(revisionOf(here, "HEAD"), first);
  EXPECT_EQ(readFile(here / "notes.txt"), "mine\n");
  fs::remove(here / "notes.txt");

  // Behind and clean: fast-forwarded to the checkpoint.
  const Result forwarded = prepareOk(a, lane, initialRevision);
  EXPECT_EQ(forwarded.revision(), second);
  EXPECT_EQ(revisionOf(here, "HEAD"), second);
  EXPECT_EQ(readFile(here / "two.txt"), "2\n");
  // The lane has to move by advancing its branch; checking out the commit directly would leave
  // HEAD detached and make later calls refuse the lane.
  EXPECT_EQ(branchOf(lane), "refs/heads/trevix/ticket-1");

  // Ahead of the checkpoint: kept.
  const std::string ahead = commitIn(here, {{"three.txt", "3\n"}}, "Three");
  EXPECT_EQ(prepareOk(a, lane, initialRevision).revision(), ahead);

  // The other Mac pushes on top of `second` as well: the histories diverged.
  commitIn(there.sourceDirectory(), {{"other.txt", "o\n"}}, "Other");
  pushHead(there.sourceDirectory(), "trevix/ticket-1");
  ASSERT_TRUE(await(orchestrator.refreshObjectStore(a)).succeeded());
  const Result diverged = prepare(a, lane, initialRevision);
  EXPECT_EQ(diverged.failureCode(), "ticket_branch_diverged_from_remote_checkpoint");
  EXPECT_EQ(diverged.failureMessage(),
            "The local ticket branch diverged from its remote checkpoint and was left untouched.");
  // Both the lane's HEAD and the branch in the object store are read, since a ref moved behind the
  // worktree's back would also lose the local commit.
  EXPECT_EQ(revisionOf(here, "HEAD"), ahead);
  EXPECT_EQ(revisionOf(a.objectStoreDirectory(), "refs/heads/trevix/ticket-1"), ahead);
  // The synchronisation's commands are part of the preparation's trail.
  EXPECT_EQ(diverged.commandResults().back().command.label(),
            "repository-verify-revision-ancestor");
}

TEST_F(SourceLaneTest, ForeignOrDetachedLanesAreRefusedAndLeftAlone) {
  const Lane lane = ticketLane(a);
  // An ordinary clone at the lane's path looks like a working repository with the right remote,
  // but its Git directory is its own and not the object store's.
  git(temp.path(), {"clone", "--quiet", remoteLocator(), lane.sourceDirectory()});
  const Result foreign = prepare(a, lane, initialRevision);
  EXPECT_EQ(foreign.failureCode(), "ticket_lane_repository_mismatch");
  EXPECT_EQ(foreign.failureMessage(), "The ticket lane belongs to a different Git object store.");
  const Result inspectedForeign = await(orchestrator.inspectTicketLane(a, lane));
  EXPECT_EQ(inspectedForeign.failureCode(), "ticket_lane_repository_mismatch");
  // The foreign folder may hold someone's work, so it must not be cleared away to make room for
  // the lane.
  EXPECT_TRUE(fs::exists(fs::path(lane.sourceDirectory()) / ".git"));

  const Lane detached = ticketLane(a, "detached", "ticket-detached");
  prepareOk(a, detached, initialRevision);
  // Detaching at the same commit keeps the revision correct, so the missing branch is the only
  // thing that can cause the refusal.
  git(detached.sourceDirectory(), {"switch", "--quiet", "--detach", "HEAD"});
  const Result prepared = prepare(a, detached, initialRevision);
  EXPECT_EQ(prepared.failureCode(), "ticket_lane_branch_mismatch");
  EXPECT_EQ(prepared.failureMessage(), "The existing ticket lane is not on its assigned branch.");
  const Result inspected = await(orchestrator.inspectTicketLane(a, detached));
  EXPECT_EQ(inspected.failureCode(), "ticket_lane_branch_mismatch");
  EXPECT_EQ(inspected.failureMessage(), "The ticket lane is not on its assigned ticket branch.");
  // Through the source-lane entry the same failure is worded for source lanes.
  const Result relabelled = await(orchestrator.prepareSourceLane(initialRevision, a, detached));
  EXPECT_EQ(relabelled.operation(), RivuRepositoryOperation::prepareSourceLane);
  EXPECT_EQ(relabelled.failureCode(), "source_lane_branch_mismatch");
  EXPECT_EQ(relabelled.failureMessage(), "The existing source lane is not on its assigned branch.");
  // Both calls meet the lane in the same state, so equal lengths show that the rewording keeps the
  // command trail.
  EXPECT_EQ(relabelled.commandResults().size(), prepared.commandResults().size());
}

TEST_F(SourceLaneTest, InspectionReportsSortedChangedPathsAndChangesNothing) {
  const Lane lane = ticketLane(a);
  // A lane that has not been prepared yet is an ordinary failed result, not an exception, because
  // its kind is valid.
  const Result missing = await(orchestrator.inspectSourceLane(a, lane));
  EXPECT_EQ(missing.operation(), RivuRepositoryOperation::inspectSourceLane);
  EXPECT_EQ(missing.failureCode(), "source_lane_inspection_unavailable");

  prepareOk(a, lane, initialRevision);
  const fs::path here = lane.sourceDirectory();
  // One tracked file is changed and two are new, one of them in a folder with a space in its name.
  // The inspection has to report the nested file itself and not only its folder.
  writeFile(here / "README.md", "changed\n");
  writeFile(here / "A-first.txt", "new\n");
  writeFile(here / "b dir" / "nested.txt", "new\n");
  const std::string statusBefore = git(here, {"status", "--porcelain", "--untracked-files=all"});
  const Result inspected = await(orchestrator.inspectTicketLane(a, lane));
  ASSERT_TRUE(inspected.succeeded()) << failureOf(inspected);
  EXPECT_EQ(inspected.operation(), RivuRepositoryOperation::inspectTicketLane);
  EXPECT_EQ(inspected.revision(), initialRevision);
  // The order is by byte value: A is 65, R is 82 and b is 98, so the upper-case names come first.
  // The path with a space is expected without the quotes that plain porcelain status puts around
  // it.
  EXPECT_EQ(inspected.paths(),
            (std::vector<std::string>{"A-first.txt", "README.md", "b dir/nested.txt"}));
  // Comparing the status text from before and after shows that the inspection neither staged nor
  // removed anything.
  EXPECT_EQ(git(here, {"status", "--porcelain", "--untracked-files=all"}), statusBefore);
}

TEST_F(SourceLaneTest, MainChatLanesGoThroughTheSourceEntriesOnly) {
  // This lane has a delivery generation and no ticket, so it is valid for the source entries and
  // wrong for the ticket ones. The repository's main lane is used below as the kind that the
  // source entries refuse in turn.
  const Lane mainChat(RivuRepositoryLaneDescriptor::Fields{
      .id = "main-chat-project-1",
      .kind = RivuRepositoryLaneKind::mainChat,
      .sourceDirectory = RivuPathSafety::joinAbsolute(a.mainChatLaneRootDirectory(), {"gen-1"}),
      .revisionRef = "refs/heads/trevix/main-chat/gen-1",
      .projectId = "project-1",
      .deliveryGenerationId = "gen-1",
  });
  EXPECT_THAT([&] { await(orchestrator.prepareTicketLane(initialRevision, a, mainChat)); },
              test::ThrowsCode("ticket_lane_required",
                               "Ticket preparation requires a source-only ticket lane."));
  // The refused preparation must stop before it creates a worktree folder.
  EXPECT_FALSE(fs::exists(mainChat.sourceDirectory()));
  EXPECT_THAT([&] { await(orchestrator.inspectTicketLane(a, mainChat)); },
              test::ThrowsCode("ticket_lane_required"));
  EXPECT_THAT([&] { await(orchestrator.prepareSourceLane(initialRevision, a, a.mainLane())); },
              test::ThrowsCode("source_lane_required",
                               "Source-lane preparation requires a ticket or Main Chat lane."));
  EXPECT_THAT([&] { await(orchestrator.inspectSourceLane(a, a.mainLane())); },
              test::ThrowsCode("source_lane_required",
                               "Source-lane inspection requires a source-only lane."));

  const Result prepared = await(orchestrator.prepareSourceLane(initialRevision, a, mainChat));
  ASSERT_TRUE(prepared.succeeded()) << failureOf(prepared);
  EXPECT_EQ(prepared.operation(), RivuRepositoryOperation::prepareSourceLane);
  EXPECT_EQ(prepared.revision(), initialRevision);
  EXPECT_EQ(branchOf(mainChat), "refs/heads/trevix/main-chat/gen-1");
  const Result inspected = await(orchestrator.inspectSourceLane(a, mainChat));
  EXPECT_TRUE(inspected.succeeded()) << failureOf(inspected);
  EXPECT_TRUE(inspected.paths().empty());
}

TEST_F(SourceLaneTest, LaneFoldersDeletedOutsideGitAreAddedAgain) {
  const Lane lane = ticketLane(a);
  const Lane other = ticketLane(a, "other", "ticket-other");
  prepareOk(a, lane, initialRevision);
  prepareOk(a, other, initialRevision);
  const std::string work = commitIn(lane.sourceDirectory(), {{"work.txt", "work\n"}});
  // Deleting the folders directly leaves both worktrees registered in the object store. Git
  // refuses to add a worktree at a path that is missing but still registered, so the stale entry
  // has to be dealt with first.
  fs::remove_all(lane.sourceDirectory());
  fs::remove_all(other.sourceDirectory());

  const Result again = prepareOk(a, lane, initialRevision);
  // The commit lives in the object store and the branch still names it, so losing the folder does
  // not lose checkpointed work.
  EXPECT_EQ(again.revision(), work);
  EXPECT_EQ(branchOf(lane), "refs/heads/trevix/ticket-1");
  EXPECT_EQ(readFile(fs::path(lane.sourceDirectory()) / "work.txt"), "work\n");
  // Only that folder's entry was cleared; the other deleted lane is still registered.
  const std::string listing = git(a.objectStoreDirectory(), {"worktree", "list", "--porcelain"});
  // A general prune would have dropped this entry as well. The newline in the search text makes
  // the whole path match, not just the start of a longer one.
  EXPECT_NE(listing.find("worktree " + other.sourceDirectory() + "\n"), std::string::npos);

  // A warm lane alike.
  const Lane validation = a.validationLane();
  fs::remove_all(validation.sourceDirectory());
  const Result warm = await(orchestrator.prepareWarmLane(a, validation));
  ASSERT_TRUE(warm.succeeded()) << failureOf(warm);
  EXPECT_EQ(warm.revision(), initialRevision);
  EXPECT_EQ(readFile(fs::path(validation.sourceDirectory()) / "README.md"), "hello\n");
}

TEST_F(SourceLaneTest, TheAttachedMainLineIsNeverASourceLanesBranch) {
  // Retiring a lane deletes its branch: a lane on the main line would take the main line along.
  const Descriptor attached = attachedDescriptor("mac-b");
  materialize(attached);
  const std::string managedRef(Descriptor::kLocalDefaultRef);
  const std::string mainLine = revisionOf(attached.objectStoreDirectory(), managedRef);
  const Lane lane = ticketLane(attached, "local-default", "ticket-main");
  // Stops the test if the lane's name no longer produces the managed main ref; the refusals below
  // would then prove nothing about that branch.
  ASSERT_EQ(lane.revisionRef(), managedRef);

  EXPECT_THAT([&] { await(orchestrator.prepareTicketLane(mainLine, attached, lane)); },
              test::ThrowsCode("invalid_source_lane_descriptor",
                               "A source lane's branch can never be the managed main line."));
  EXPECT_FALSE(fs::exists(lane.sourceDirectory()));
  // The revision handed over is the true tip of the main line, so a check of the revision alone
  // would let the deletion through. The branch name has to be what stops it.
  EXPECT_THAT([&] { await(orchestrator.retireTicketLane(attached, mainLine, lane)); },
              test::ThrowsCode("invalid_source_lane_descriptor"));
  EXPECT_EQ(revisionOf(attached.objectStoreDirectory(), managedRef), mainLine);
}

TEST(SourceLaneWording, TicketWordsBecomeSourceWords) {
  using O = RivuGitRepositoryOrchestrator;
  // The two codes have the ticket word at the start and in the middle, so the replacement cannot
  // be limited to a prefix.
  EXPECT_EQ(O::sourceLaneFailureCode("ticket_branch_ancestry_check_failed"),
            "source_branch_ancestry_check_failed");
  EXPECT_EQ(O::sourceLaneFailureCode("checkpoint_ticket_lane_unavailable"),
            "checkpoint_source_lane_unavailable");
  // No failure code stays no failure code, which keeps a successful result successful after
  // relabelling.
  EXPECT_EQ(O::sourceLaneFailureCode(std::nullopt), std::nullopt);
  EXPECT_EQ(O::sourceLaneFailureMessage(std::nullopt), std::nullopt);
  // The word changes only before "lane" or "branch", joined by a space or a hyphen, and keeps its
  // first letter's case. "Ticket branch" becomes "Source branch", while "ticket checkpoint" and
  // the all-capitals phrase stay as they are.
  const struct {
    const char* in;
    const char* out;
  } messages[] = {
      {"The ticket lane belongs to a different Git object store.",
       "The source lane belongs to a different Git object store."},
      {"Ticket lane and ticket branch, ticket-lane; Ticket branch.",
       "Source lane and source branch, source-lane; Source branch."},
      {"The remote ticket checkpoint advanced while this lane had local changes; both were left "
       "untouched.",
       "The remote ticket checkpoint advanced while this lane had local changes; both were left "
       "untouched."},
      {"TICKET LANE stays", "TICKET LANE stays"},
  };
  for (const auto& m : messages) EXPECT_EQ(O::sourceLaneFailureMessage(m.in), m.out);

  const RivuRepositoryOperationResult plain({}, RivuRepositoryOperation::inspectTicketLane,
                                            {.revision = std::string(40, 'a'), .paths = {"x"}});
  // Relabelling returns a new result with the requested operation; revision and paths must come
  // across unchanged.
  const RivuRepositoryOperationResult relabelled =
      O::relabelSourceLaneResult(RivuRepositoryOperation::inspectSourceLane, plain);
  EXPECT_EQ(relabelled.operation(), RivuRepositoryOperation::inspectSourceLane);
  EXPECT_EQ(relabelled.failureCode(), std::nullopt);
  EXPECT_EQ(relabelled.revision(), plain.revision());
  EXPECT_EQ(relabelled.paths(), plain.paths());
}

}  // namespace
}  // namespace trevix
