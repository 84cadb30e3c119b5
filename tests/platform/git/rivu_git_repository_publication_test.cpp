/*
 * Exercises publishing the managed main line, and bringing newer default-branch work into a ticket
 * lane, against Git repositories on disk. The usual path is to build a descriptor, materialize it,
 * point the user checkout's origin at a local server repository, commit competing work, and then
 * call the orchestrator. Assertions read both the returned result (failure code, revision, command
 * labels) and the refs left in the object store, the checkout and the server. The base fixture
 * covers the preparation step; two derived fixtures add the full publication and the lane
 * reconciliation, and reuse its helpers and repositories.
 */
#include "platform/git/git_delivery_fixture.h"
#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"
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
using test::labels;

class PublicationTest : public test::GitDeliveryFixture {
 protected:
  // Waits for the coroutine to finish, so the refs a test reads on its next line are those the
  // preparation left behind.
  Result prepare(const Descriptor& d, const std::string& revision) {
    return await(orchestrator.prepareManagedMainPublication(d, revision));
  }

  // "<parents>|<author and committer>|<author time>|<subject>" of a commit in the object store.
  static std::string describe(const Descriptor& d, const std::string& revision) {
    // %P prints the parents in order, separated by a space, so a merge shows as two revisions and
    // swapping them would fail the comparison. %at is the author time in whole seconds; the
    // committer time is not part of the text.
    return git(d.objectStoreDirectory(),
               {"log", "-1", "--format=%P|%an <%ae>|%cn <%ce>|%at|%s", revision});
  }

  // Builds the text that describe() gives for a merge made by the orchestrator. Author and
  // committer are expected to be the same fixed identity, so a merge that picked up the user's own
  // Git configuration would not match.
  std::string reconciliation(const std::string& parents, const std::string& subject) const {
    const std::string identity = "Trevix Rivu <host-commits@trevix-rivu.app>";
    // Git keeps commit times in seconds while the test clock counts microseconds. Integer division
    // drops the fraction: 1'800'000'000'500'000 becomes 1800000000.
    return parents + "|" + identity + "|" + identity + "|" +
           std::to_string(clock.now().microsecondsSinceEpoch() / 1'000'000) + "|" + subject;
  }
};

TEST_F(PublicationTest, RemoteModeHasNothingToPrepare) {
  const Descriptor d = remoteDescriptor();
  materialize(d);
  const Result result = prepare(d, initialRevision);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.operation(), RivuRepositoryOperation::publishManagedMainLane);
  EXPECT_EQ(result.revision(), initialRevision);
  // An empty command trail shows that remote mode returns the given revision without running a
  // recorded Git command, so no fold can have taken place.
  EXPECT_TRUE(result.commandResults().empty());
}

TEST_F(PublicationTest, NewWorkOnTheCheckoutAndThenTheServerIsFoldedInTurn) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  serveCheckoutOrigin(checkout, server());
  const std::string completed = commitInStore(d, initialRevision, {{"work.txt", "done\n"}});
  // The managed main line already stands on the completed work, which lets the end of the test
  // check that preparing a fold does not move it.
  setManagedDefault(d, completed);

  // Nothing new anywhere: the completed work is published as it is.
  const Result unchanged = prepare(d, completed);
  ASSERT_TRUE(unchanged.succeeded()) << unchanged.failureMessage().value_or("");
  EXPECT_EQ(unchanged.revision(), completed);

  // The user and the team each add a different file, and neither file is part of the completed
  // work. Both folds can therefore merge without a conflict and the test sees the whole sequence.
  const std::string attached = commitIn(checkout, {{"user.txt", "user\n"}}, "User work");
  const std::string origin = commitAndPush("main", {{"team.txt", "team\n"}}, "Team work");
  const Result both = prepare(d, completed);
  ASSERT_TRUE(both.succeeded()) << both.failureMessage().value_or("");
  const std::string folded = *both.revision();
  // The second fold takes the result of the first as its first parent, so the intermediate merge
  // is reached with ^1 although no branch names it.
  const std::string first = git(d.objectStoreDirectory(), {"rev-parse", folded + "^1"});
  // Order matters here: the completed work is the first parent and the checkout's commit the
  // second. The server's commit joins only in the next merge, whose first parent is this one.
  EXPECT_EQ(describe(d, first),
            reconciliation(completed + " " + attached,
                           "Trevix Rivu: reconcile attached source before publication"));
  EXPECT_EQ(
      describe(d, folded),
      reconciliation(first + " " + origin, "Trevix Rivu: reconcile concurrent origin publication"));
  // README.md comes from the initial revision and the other three files from one commit each, so a
  // fold that lost a side would leave a name out of this list.
  EXPECT_EQ(git(d.objectStoreDirectory(), {"ls-tree", "--name-only", folded}),
            "README.md\nteam.txt\nuser.txt\nwork.txt");

  // No branch or lane moved.
  EXPECT_EQ(managedDefault(d), completed);
  EXPECT_EQ(revisionOf(checkout, "HEAD"), attached);
  EXPECT_EQ(revisionOf(server(), "main"), origin);
  // The main lane's folder still has the initial revision checked out, even though the managed
  // default ref was moved to the completed work before the calls.
  EXPECT_EQ(revisionOf(d.mainLane().sourceDirectory(), "HEAD"), initialRevision);
}

TEST_F(PublicationTest, OverlappingNewWorkComesBackWithTheIncomingRevision) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  // With no origin left, the checkout is the one source of new work, so the failure below has to
  // come from the attached stage.
  git(checkout, {"remote", "remove", "origin"});
  // This commit and the user's edit below both replace the content of README.md, so Git cannot
  // merge them without a decision.
  const std::string completed = commitInStore(d, initialRevision, {{"README.md", "ours\n"}});

  const std::string attached = commitIn(checkout, {{"README.md", "user\n"}}, "User edit");
  const Result diverged = prepare(d, completed);
  EXPECT_EQ(diverged.failureCode(), "attached_main_diverged");
  EXPECT_EQ(diverged.failureMessage(),
            "New attached source overlaps the completed work. Trevix will resolve and validate "
            "it in an isolated source lane.");
  // The failed result still carries a revision, and it is the incoming commit rather than the
  // completed one. A caller can take it from here as the side that has to be merged.
  EXPECT_EQ(diverged.revision(), attached);
  // The trail ends at the tree merge: once that reports an overlap, no commit is written and the
  // server stage is not reached.
  EXPECT_EQ(labels(diverged).back(), "repository-merge-publication-tree");

  // The checkout gives way; the server has the overlapping edit now.
  git(checkout, {"reset", "--quiet", "--hard", initialRevision});
  serveCheckoutOrigin(checkout, server());
  const std::string origin = commitAndPush("main", {{"README.md", "team\n"}}, "Team edit");
  const Result conflict = prepare(d, completed);
  EXPECT_EQ(conflict.failureCode(), "main_publication_conflict");
  EXPECT_EQ(conflict.failureMessage(),
            "New origin source overlaps the completed work. Trevix will resolve and validate it "
            "in an isolated source lane.");
  EXPECT_EQ(conflict.revision(), origin);
}

TEST_F(PublicationTest, AServerWithoutTheDefaultBranchAddsNothing) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  // A freshly initialised bare repository has no commits and therefore no main branch to compare
  // with.
  const fs::path empty = temp / "empty.git";
  git(temp.path(), {"init", "--quiet", "--bare", empty.string()});
  serveCheckoutOrigin(checkout, empty);
  const std::string completed = commitInStore(d, initialRevision, {{"work.txt", "done\n"}});

  const Result result = prepare(d, completed);
  ASSERT_TRUE(result.succeeded()) << result.failureMessage().value_or("");
  EXPECT_EQ(result.revision(), completed);
  // The trail ends with the look at the server's default branch. Finding no branch there counts as
  // nothing to fold in, not as a failure.
  EXPECT_EQ(labels(result).back(), "repository-verify-published-main");
}

class ManagedMainPublicationTest : public PublicationTest {
 protected:
  // A resolver for publications that must never meet a conflict.
  static PublicationConflictResolver noConflicts() {
    // The parameters are taken by value so that they live in the coroutine's own frame.
    // ADD_FAILURE marks the test as failed without throwing, and co_return is what makes this body
    // a coroutine, as the return type requires.
    return [](std::string, std::vector<std::string> paths, std::string stage) -> QCoro::Task<void> {
      ADD_FAILURE() << "unexpected " << stage << " conflict in " << paths.size() << " paths";
      co_return;
    };
  }

  Result publish(const Descriptor& d) {
    return await(orchestrator.publishManagedMainLane(d, noConflicts()));
  }

  // Integrates a candidate with `files` on top of the managed main line; returns the revision.
  std::string integrateWork(const Descriptor& d, const Files& files) {
    // The base is read once and used as the candidate's parent, as its declared base and as the
    // current default. All three have to agree for this to be an integration onto an unmoved main
    // line.
    const std::string base = managedDefault(d);
    const std::string candidate = commitInStore(d, base, files, "Ticket work");
    // Each call takes the next number for its integration id, integration-0 and then
    // integration-1, so repeated integrations in one test stay distinct.
    const Result result = await(orchestrator.integrateLocalCandidate(
        {.candidateBaseRevision = base,
         .candidateRevision = candidate,
         .commitMessage = "Trevix Rivu: integrate ticket",
         .integrationTime = clock.now(),
         .currentDefaultRevision = base,
         .descriptor = d,
         .localIntegrationId = "integration-" + std::to_string(m_integrations++)}));
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
    // gets an empty string and its own checks fail too.
    EXPECT_TRUE(result.succeeded()) << result.failureMessage().value_or("");
    return result.revision().value_or("");
  }

 private:
  int m_integrations = 0;
};

TEST_F(ManagedMainPublicationTest, RemoteModePushesToOrigin) {
  const Descriptor d = remoteDescriptor();
  materialize(d);
  const Result result = publish(d);
  ASSERT_TRUE(result.succeeded()) << result.failureMessage().value_or("");
  EXPECT_EQ(result.revision(), initialRevision);
  EXPECT_EQ(result.publishedToRemote(), true);
  // The detached main lane's commit comes from its HEAD file.
  EXPECT_EQ(labels(result), (std::vector<std::string>{"repository-push-managed-main-lane",
                                                      "repository-verify-published-main"}));
}

TEST_F(ManagedMainPublicationTest, ACheckoutWithoutARemoteIsOnlySynchronised) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  git(checkout, {"remote", "remove", "origin"});
  materialize(d);
  const std::string integrated = integrateWork(d, {{"feature.txt", "feature\n"}});

  const Result result = publish(d);
  ASSERT_TRUE(result.succeeded()) << result.failureMessage().value_or("");
  EXPECT_EQ(result.revision(), integrated);
  // Success and publication to a server are reported separately: without a remote the call
  // succeeds, yet this flag stays false.
  EXPECT_EQ(result.publishedToRemote(), false);
  EXPECT_EQ(revisionOf(checkout, "refs/heads/main"), integrated);
  // Reading the file proves that the checkout's working tree was updated as well. Moving only the
  // branch ref would leave the user with feature.txt shown as deleted.
  EXPECT_EQ(test::readFile(checkout / "feature.txt"), "feature\n");
  EXPECT_EQ(revisionOf(server(), "main"), initialRevision);
}

TEST_F(ManagedMainPublicationTest, PublishesToTheServerThenBringsTheCheckoutAlong) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  serveCheckoutOrigin(checkout, server());
  const std::string integrated = integrateWork(d, {{"feature.txt", "feature\n"}});

  const Result result = publish(d);
  ASSERT_TRUE(result.succeeded()) << result.failureMessage().value_or("");
  EXPECT_EQ(result.revision(), integrated);
  EXPECT_EQ(result.publishedToRemote(), true);
  EXPECT_EQ(revisionOf(server(), "main"), integrated);
  EXPECT_EQ(revisionOf(checkout, "refs/heads/main"), integrated);
  // The checkout's remote-tracking ref has to move too, otherwise the user's Git would report main
  // as ahead of an origin that already has the work.
  EXPECT_EQ(revisionOf(checkout, "refs/remotes/origin/main"), integrated);

  // Publishing again changes nothing and still succeeds.
  const Result again = publish(d);
  EXPECT_TRUE(again.succeeded()) << again.failureMessage().value_or("");
  EXPECT_EQ(revisionOf(server(), "main"), integrated);
}

TEST_F(ManagedMainPublicationTest, ARejectedOrUnconfirmedPushLeavesTheCheckoutAlone) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  serveCheckoutOrigin(checkout, server());
  const std::string integrated = integrateWork(d, {{"feature.txt", "feature\n"}});

  // The server gained work the main line lacks: no force, so the push is refused.
  const std::string team = commitAndPush("main", {{"team.txt", "team\n"}});
  const Result rejected = publish(d);
  EXPECT_EQ(rejected.failureCode(), "main_publish_push_failed");
  // The push is the last command in the trail, so neither the verification nor the update of the
  // checkout was started after the refusal.
  EXPECT_EQ(labels(rejected).back(), "repository-push-managed-main-lane");
  EXPECT_EQ(revisionOf(server(), "main"), team);
  EXPECT_EQ(revisionOf(checkout, "refs/heads/main"), initialRevision);

  // The server takes the push but then shows another revision on its default branch.
  git(server(), {"update-ref", "refs/heads/main", initialRevision});
  // post-receive runs after the pushed refs are already stored, so it cannot reject the push. The
  // push reports success while main ends on the team commit.
  test::writeFile(server() / "hooks" / "post-receive",
                  "#!/bin/sh\ngit update-ref refs/heads/main " + team + "\n");
  // Git ignores a hook that is not executable. The add option keeps the permission bits the file
  // already has.
  fs::permissions(server() / "hooks" / "post-receive", fs::perms::owner_exec,
                  fs::perm_options::add);
  const Result unconfirmed = publish(d);
  EXPECT_EQ(unconfirmed.failureCode(), "main_publish_verification_failed");
  EXPECT_EQ(unconfirmed.failureMessage(),
            "The origin did not confirm the integrated revision on its default branch.");
  EXPECT_EQ(revisionOf(checkout, "refs/heads/main"), initialRevision);
  (void)integrated;
}

class AttachedDefaultReconciliationTest : public PublicationTest {
 protected:
  // The managed default is read at the time of the call, so the request names the main line as it
  // stands then and not as it was when the lane was made.
  RivuTicketBranchReconciliation reconcile(const Descriptor& d, const Lane& lane) {
    return await(orchestrator.reconcileAttachedDefault(
        {.mergeCommitMessage = "Trevix Rivu: bring in the default branch",
         .attachedImportManagedDefault = managedDefault(d),
         .descriptor = d,
         .lane = lane}));
  }

  // Call this before adding competing commits: the lane starts at the managed default of that
  // moment, which leaves it something to merge later.
  Lane preparedLane(const Descriptor& d) {
    const Lane lane = ticketLane(d);
    const Result prepared = await(orchestrator.prepareTicketLane(managedDefault(d), d, lane));
    EXPECT_TRUE(prepared.succeeded()) << prepared.failureMessage().value_or("");
    return lane;
  }
};

TEST_F(AttachedDefaultReconciliationTest, MergesTheCheckoutAndThenTheServerIntoTheLane) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  serveCheckoutOrigin(checkout, server());
  const Lane lane = preparedLane(d);

  const std::string attached = commitIn(checkout, {{"user.txt", "user\n"}}, "User work");
  const std::string origin = commitAndPush("main", {{"team.txt", "team\n"}}, "Team work");
  const RivuTicketBranchReconciliation result = reconcile(d, lane);
  EXPECT_EQ(result.failureCode(), std::nullopt) << result.failureMessage().value_or("");
  EXPECT_TRUE(result.conflictPaths().empty());
  // The reported default is the server's commit, the last one brought in, and not the checkout's.
  EXPECT_EQ(result.defaultRevision(), origin);
  const fs::path source = lane.sourceDirectory();
  EXPECT_EQ(test::readFile(source / "user.txt"), "user\n");
  EXPECT_EQ(test::readFile(source / "team.txt"), "team\n");
  EXPECT_EQ(result.commandResults().front().command.label(), "repository-fetch-remote");
  (void)attached;
}

TEST_F(AttachedDefaultReconciliationTest, CheckoutConflictsComeBackWithoutAskingTheServer) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  serveCheckoutOrigin(checkout, server());
  const Lane lane = preparedLane(d);
  // The lane and the checkout now each have their own replacement of README.md, so the first
  // merge, the one with the checkout, already conflicts.
  commitIn(lane.sourceDirectory(), {{"README.md", "lane\n"}}, "Lane edit");
  commitIn(checkout, {{"README.md", "user\n"}}, "User edit");

  const RivuTicketBranchReconciliation result = reconcile(d, lane);
  EXPECT_EQ(result.conflictPaths(), std::vector<std::string>{"README.md"});
  // That label belongs to the query for the server's default branch. Its absence shows that the
  // conflict ended the call before the server's state could add a second set of changes.
  for (const auto& command : result.commandResults()) {
    EXPECT_NE(command.command.label(), "repository-verify-published-main");
  }
}

// The two calls each miss one condition: an attached descriptor with its main lane, then a ticket
// lane of a remote descriptor. Neither descriptor is materialized, so the refusal has to come from
// the arguments, and it is thrown instead of returned as a failed result.
TEST_F(AttachedDefaultReconciliationTest, OnlyAttachedSourceLanesQualify) {
  const Descriptor attached = attachedDescriptor();
  const Descriptor remote = remoteDescriptor();
  EXPECT_THAT(
      [&] {
        await(
            orchestrator.reconcileAttachedDefault({.mergeCommitMessage = "m",
                                                   .attachedImportManagedDefault = initialRevision,
                                                   .descriptor = attached,
                                                   .lane = attached.mainLane()}));
      },
      test::ThrowsCode("attached_source_lane_required",
                       "Attached main imports require an owned local source lane."));
  EXPECT_THAT(
      [&] {
        await(
            orchestrator.reconcileAttachedDefault({.mergeCommitMessage = "m",
                                                   .attachedImportManagedDefault = initialRevision,
                                                   .descriptor = remote,
                                                   .lane = ticketLane(remote)}));
      },
      test::ThrowsCode("attached_source_lane_required"));
}

}  // namespace
}  // namespace trevix
