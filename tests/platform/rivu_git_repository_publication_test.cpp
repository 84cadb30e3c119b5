/*
 * Runs the step that works out which revision to publish, against real git repositories: an object
 * store, a user's checkout and a server. A test commits completed work to the store, may add
 * competing commits in the checkout or on the server, and calls prepare(). The outcome is the
 * given revision, a chain of merge commits on top of it, or a failure that carries the incoming
 * revision. Merge commits are checked by comparing describe(), read from the store, with the text
 * reconciliation() builds.
 */
#include "platform/git_delivery_fixture.h"
#include "platform/platform_test_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::git;

// Keeps the order of the command results, so back() names the last command recorded before the
// operation ended.
std::vector<std::string> labels(const RivuRepositoryOperationResult& result) {
  std::vector<std::string> out;
  for (const auto& command : result.commandResults()) out.push_back(command.command.label());
  return out;
}

class PublicationTest : public test::GitDeliveryFixture {
 protected:
  Result prepare(const Descriptor& d, const std::string& revision) {
    return await(orchestrator.prepareManagedMainPublication(d, revision));
  }

  // "<parents>|<author and committer>|<author time>|<subject>" of a commit in the object store.
  static std::string describe(const Descriptor& d, const std::string& revision) {
    return git(d.objectStoreDirectory(),
               {"log", "-1", "--format=%P|%an <%ae>|%cn <%ce>|%at|%s", revision});
  }

  // Gives the text describe() must return for a merge commit. Author and committer are the same
  // identity, and the time must come from the fixture's clock. %at prints whole seconds, hence the
  // division of the microseconds, which drops the fraction.
  std::string reconciliation(const std::string& parents, const std::string& subject) const {
    const std::string identity = "Trevix Rivu <host-commits@trevix-rivu.app>";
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
  // Success here means the given revision came back without one recorded command.
  EXPECT_TRUE(result.commandResults().empty());
}

TEST_F(PublicationTest, NewWorkOnTheCheckoutAndThenTheServerIsFoldedInTurn) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  serveCheckoutOrigin(checkout, server());
  const std::string completed = commitInStore(d, initialRevision, {{"work.txt", "done\n"}});
  setManagedDefault(d, completed);

  // Nothing new anywhere: the completed work is published as it is.
  const Result unchanged = prepare(d, completed);
  ASSERT_TRUE(unchanged.succeeded()) << unchanged.failureMessage().value_or("");
  EXPECT_EQ(unchanged.revision(), completed);

  // The user's commit and the team's commit each add a file of their own, so neither overlaps
  // work.txt and both can be merged without a conflict.
  const std::string attached = commitIn(checkout, {{"user.txt", "user\n"}}, "User work");
  const std::string origin = commitAndPush("main", {{"team.txt", "team\n"}}, "Team work");
  const Result both = prepare(d, completed);
  ASSERT_TRUE(both.succeeded()) << both.failureMessage().value_or("");
  const std::string folded = *both.revision();
  // The checkout is folded in before the server, which makes two merges: first = merge(completed,
  // attached), then folded = merge(first, origin). The first parent of the result is therefore the
  // earlier merge.
  const std::string first = git(d.objectStoreDirectory(), {"rev-parse", folded + "^1"});
  EXPECT_EQ(describe(d, first),
            reconciliation(completed + " " + attached,
                           "Trevix Rivu: reconcile attached source before publication"));
  EXPECT_EQ(
      describe(d, folded),
      reconciliation(first + " " + origin, "Trevix Rivu: reconcile concurrent origin publication"));
  // One tree holds the starting README.md and the file of each of the three commits, so neither
  // merge lost a side.
  EXPECT_EQ(git(d.objectStoreDirectory(), {"ls-tree", "--name-only", folded}),
            "README.md\nteam.txt\nuser.txt\nwork.txt");

  // No branch or lane moved.
  EXPECT_EQ(managedDefault(d), completed);
  EXPECT_EQ(revisionOf(checkout, "HEAD"), attached);
  EXPECT_EQ(revisionOf(server(), "main"), origin);
  // The main lane's source directory still stands on the initial revision; preparing a publication
  // does not check out the new merge.
  EXPECT_EQ(revisionOf(d.mainLane().sourceDirectory(), "HEAD"), initialRevision);
}

TEST_F(PublicationTest, OverlappingNewWorkComesBackWithTheIncomingRevision) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  // With no origin, the checkout is the only place new work can come from, so the failure below
  // must be the attached one.
  git(checkout, {"remote", "remove", "origin"});
  // Rewrites the same file that the checkout and later the server change from the same starting
  // commit, which forces a content conflict.
  const std::string completed = commitInStore(d, initialRevision, {{"README.md", "ours\n"}});

  const std::string attached = commitIn(checkout, {{"README.md", "user\n"}}, "User edit");
  const Result diverged = prepare(d, completed);
  EXPECT_EQ(diverged.failureRivu(), "attached_main_diverged");
  EXPECT_EQ(diverged.failureMessage(),
            "New attached source overlaps the completed work. Trevix will resolve and validate "
            "it in an isolated source lane.");
  // A failure returns the incoming commit, not the completed one, so the caller knows what the
  // work has to be reconciled with.
  EXPECT_EQ(diverged.revision(), attached);
  // The merge attempt is the last command: nothing more runs after a conflict.
  EXPECT_EQ(labels(diverged).back(), "repository-merge-publication-tree");

  // The checkout gives way; the server has the overlapping edit now.
  git(checkout, {"reset", "--quiet", "--hard", initialRevision});
  // The checkout is back on the initial revision and brings nothing new, so the attached step
  // passes and the conflict arises at the origin step.
  serveCheckoutOrigin(checkout, server());
  const std::string origin = commitAndPush("main", {{"README.md", "team\n"}}, "Team edit");
  const Result conflict = prepare(d, completed);
  EXPECT_EQ(conflict.failureRivu(), "main_publication_conflict");
  EXPECT_EQ(conflict.failureMessage(),
            "New origin source overlaps the completed work. Trevix will resolve and validate it "
            "in an isolated source lane.");
  EXPECT_EQ(conflict.revision(), origin);
}

TEST_F(PublicationTest, AServerWithoutTheDefaultBranchAddsNothing) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);
  // A newly created bare repository has no commits and so no branches at all.
  const fs::path empty = temp / "empty.git";
  git(temp.path(), {"init", "--quiet", "--bare", empty.string()});
  serveCheckoutOrigin(checkout, empty);
  const std::string completed = commitInStore(d, initialRevision, {{"work.txt", "done\n"}});

  const Result result = prepare(d, completed);
  ASSERT_TRUE(result.succeeded()) << result.failureMessage().value_or("");
  EXPECT_EQ(result.revision(), completed);
  // A missing branch is an answer, not a failure: the run ends with this command, and no merge
  // follows it.
  EXPECT_EQ(labels(result).back(), "repository-verify-published-main");
}

}  // namespace
}  // namespace trevix
