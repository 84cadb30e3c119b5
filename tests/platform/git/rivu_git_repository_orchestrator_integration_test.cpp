/*
 * Checks how the orchestrator moves a candidate commit through validation, merge into the managed
 * default branch, and rollback. The first three tests call static helpers on hand-written listings
 * and temporary files; the rest run real git through a shared fixture that holds one descriptor,
 * one orchestrator and one command runner. Those tests materialize the descriptor, store commits
 * without moving the branch, point the branch where the scenario needs it, and then integrate or
 * roll back. Outcomes are read twice: from the returned result with its command labels, and from
 * the repository itself. Because state carries over between steps within a test, the order of
 * calls matters.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/text.h"
#include "base/value.h"
#include "platform/git/git_delivery_fixture.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/platform_test_helpers.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Orchestrator = RivuGitRepositoryOrchestrator;

const std::string kBase = "1111111111111111111111111111111111111111";
const std::string kOther = "2222222222222222222222222222222222222222";

// One NUL-terminated entry of `ls-files --unmerged -z`.
std::string record(const std::string& text) {
  // The char overload of operator+ appends a real NUL byte. Adding the literal "\0" instead would
  // append nothing, since it reads as an empty C string.
  return text + '\0';
}

// Stage 1 is the common base, 2 the default branch, 3 the candidate. For example entry("100644",
// kBase, 2, "a.txt") gives "100644 1111... 2", a tab, "a.txt" and a NUL.
std::string entry(const std::string& mode, const std::string& id, int stage,
                  const std::string& path) {
  return record(mode + " " + id + " " + std::to_string(stage) + "\t" + path);
}

// A path counts as a trivial deletion when it has stage 1 plus exactly one of stages 2 and 3, and
// that side has the same mode and id as the base. With stages 1 and 2 equal, the candidate deleted
// a file nobody else touched, so the deletion can stand. Stage 1 alone, a lone side without a
// base, a different id or mode, or all three stages leave the path out.
TEST(RivuGitRepositoryOrchestratorIntegration, TrivialDeletionsAreOnlyOneSidedUnchangedFiles) {
  struct Case {
    const char* name;
    // Kept as std::string because the listing has NUL bytes inside it; a C string would end at the
    // first one.
    std::string listing;
    std::vector<std::string> expected;
  };
  // In the ordering row z.txt appears first with stage 1 only, then a.txt with stages 1 and 3, and
  // the closing z.txt entry at stage 2 makes it qualify as well. The result is z.txt before a.txt,
  // by first mention and not by name or by when the pair was completed. That last entry also shows
  // that extra spaces between fields and a missing final NUL are accepted.
  const Case cases[] = {
      {"candidate deleted a file the default left unchanged",
       entry("100644", kBase, 1, "a.txt") + entry("100644", kBase, 2, "a.txt"),
       {"a.txt"}},
      {"default deleted a file the candidate left unchanged",
       entry("100644", kBase, 1, "dir/b.txt") + entry("100644", kBase, 3, "dir/b.txt"),
       {"dir/b.txt"}},
      {"deleted on both sides", entry("100644", kBase, 1, "c.txt"), {}},
      {"changed on one side, deleted on the other",
       entry("100644", kBase, 1, "d.txt") + entry("100644", kOther, 2, "d.txt"),
       {}},
      {"a mode change is a change",
       entry("100644", kBase, 1, "e.sh") + entry("100755", kBase, 3, "e.sh"),
       {}},
      {"changed on both sides",
       entry("100644", kBase, 1, "f.txt") + entry("100644", kOther, 2, "f.txt") +
           entry("100644", kBase, 3, "f.txt"),
       {}},
      {"added on one side only", entry("100644", kBase, 2, "g.txt"), {}},
      // Each malformed line would make h.txt a trivial deletion if it were read.
      {"malformed lines are skipped",
       record("no tab here") + record("\t100644 " + kBase + " 2 h.txt") +
           record("100644 " + kBase + " 2\t") + record("100644 " + kBase + "\th.txt") +
           record("100644 " + kBase + " 0\th.txt") + record("100644 " + kBase + " 4\th.txt") +
           record("100644 " + kBase + " two\th.txt") +
           record("100644 " + kBase + " 2 extra\th.txt") + entry("100644", kBase, 1, "h.txt"),
       {}},
      {"a well-formed stage reads as an integer",
       entry("100644", kBase, 1, "h.txt") + record("100644 " + kBase + " 02\th.txt"),
       {"h.txt"}},
      {"order of first appearance, without a final NUL",
       entry("100644", kBase, 1, "z.txt") + entry("100644", kBase, 1, "a.txt") +
           entry("100644", kBase, 3, "a.txt") + "  100644 " + kBase + "  2\tz.txt",
       {"z.txt", "a.txt"}},
      {"empty listing", "", {}},
  };
  for (const Case& c : cases) {
    // A failed EXPECT_EQ does not stop the loop, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Orchestrator::trivialLocalMergeDeletions(c.listing), c.expected);
  }
}

// The two stages match, so this path would otherwise be reported as a trivial deletion. Unlike a
// malformed line, which is skipped, a path that climbs out of the tree must end the whole call
// with an error.
TEST(RivuGitRepositoryOrchestratorIntegration, AnUnsafeUnmergedPathRaises) {
  const std::string listing =
      entry("100644", kBase, 1, "../escape") + entry("100644", kBase, 2, "../escape");
  EXPECT_THAT([&] { Orchestrator::trivialLocalMergeDeletions(listing); },
              test::ThrowsCode("invalid_path_segment"));
}

TEST(RivuGitRepositoryOrchestratorIntegration, RemoveTransientIndexDeletesOnlyRegularFiles) {
  test::TempDir dir;
  const fs::path index = dir / "integration.index";
  // Git locks an index through a sibling file with ".lock" appended. The calls below pass just the
  // index path, so the lock's name has to be derived from it.
  const fs::path lock = dir / "integration.index.lock";

  // Nothing there: nothing to do.
  test::runTask(Orchestrator::removeTransientIndex(index.string()));

  test::writeFile(index, "index");
  test::writeFile(lock, "lock");
  test::runTask(Orchestrator::removeTransientIndex(index.string()));
  // symlink_status looks at the path itself. A plain exists(path) follows links and would report a
  // dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(index)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));

  // A link is never followed or removed, whatever it points at.
  const fs::path target = dir / "target";
  test::writeFile(target, "keep");
  fs::create_symlink(target, index);
  EXPECT_THAT([&] { test::runTask(Orchestrator::removeTransientIndex(index.string())); },
              test::ThrowsCode("local_integration_transient_path_unsafe"));
  // Both halves matter: the link is still in place, and the file behind it still has its content.
  EXPECT_TRUE(fs::is_symlink(index));
  EXPECT_EQ(test::readFile(target), "keep");
  // fs::remove deletes the link, not its target. Without this step the next write would go through
  // the link into the target file instead of creating a regular index file.
  fs::remove(index);

  // A directory in place of the lock file: the index goes, the directory stays.
  test::writeFile(index, "index");
  fs::create_directory(lock);
  EXPECT_THAT([&] { test::runTask(Orchestrator::removeTransientIndex(index.string())); },
              test::ThrowsCode("local_integration_transient_path_unsafe"));
  // The directory is empty, so a bare fs::remove on the lock path would have deleted it. Its
  // survival shows that the file type is checked first.
  EXPECT_TRUE(fs::is_directory(lock));
}

// ---- On real git -------------------------------------------------------------------------------

using test::git;
using test::writeFile;
using test::labels;
using test::ran;

// Binds the general delivery fixture to one attached descriptor, so that the helpers below and the
// orchestrator calls all speak about the same store, branch and lanes.
class LocalIntegrationTest : public test::GitDeliveryFixture {
 protected:
  static constexpr const char* kMessage = "Trevix Rivu: integrate ticket-1";

  // The base fixture is constructed before d, so attachedDescriptor() can already rely on it.
  LocalIntegrationTest() : d(attachedDescriptor()) {}

  // A commit stored in the object store, as a ticket lane's checkpoint would be.
  std::string commitOn(const std::string& base, const Files& files,
                       const std::string& message = "Candidate") {
    // The managed branch does not move; a test that wants the commit on the main line calls
    // setManaged afterwards. Tests pass an empty content string to delete a file, as with
    // {"gone-on-main.txt", ""}.
    return commitInStore(d, base, files, message);
  }

  std::string managed() const { return managedDefault(d); }
  // The branch reference and the main lane's checkout are separate states that an integration has
  // to bring together, so tests compare this with managed() instead of trusting one of them.
  std::string mainLaneHead() const { return revisionOf(d.mainLane().sourceDirectory(), "HEAD"); }

  // Plays the part of another integration: it moves the branch behind the orchestrator's back.
  void setManaged(const std::string& revision) { setManagedDefault(d, revision); }

  // The current argument is the default revision the caller recorded, which may deliberately
  // differ from managed(). Message and time are fixed, so repeating a call with the same revisions
  // describes the same commit, and the retry tests depend on that. Tests that integrate a second,
  // distinct candidate pass another id to get their own scratch index.
  Result integrate(const std::string& base, const std::string& candidate,
                   const std::string& current, const std::string& id = "integration-1") {
    return await(orchestrator.integrateLocalCandidate({.candidateBaseRevision = base,
                                                       .candidateRevision = candidate,
                                                       .commitMessage = kMessage,
                                                       .integrationTime = when,
                                                       .currentDefaultRevision = current,
                                                       .descriptor = d,
                                                       .localIntegrationId = id}));
  }

  // With the default id this ends in local-integrations/integration-1.index. The path must agree
  // with the one the orchestrator uses, or the checks that the index is gone would pass without
  // proving anything. The unsafe scratch path test ties the two together, since a directory placed
  // here makes the integration raise.
  fs::path scratchIndex(const std::string& id = "integration-1") const {
    return fs::path(d.temporaryRootDirectory()) / "local-integrations" / (id + ".index");
  }

  const Descriptor d;
  // 1,800,000,000,000,000 microseconds are 1,800,000,000 seconds, the number git prints for the
  // commit times further down. A whole number of seconds is needed, as git stores no fractions.
  const Instant when = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);
};

// The steps share one lane and build on each other: prepare it, meet an untracked file, restore a
// tracked edit, prepare it again unchanged, then try a wrong base and a defective candidate.
TEST_F(LocalIntegrationTest, TheValidationLaneReachesTheExactCandidateOrStaysUntouched) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});

  const Result ready = await(orchestrator.prepareCandidateValidationLane(
      {.baseRevision = initialRevision, .candidateRevision = candidate, .descriptor = d}));
  // The message is streamed so that a failing run prints the orchestrator's own reason.
  ASSERT_TRUE(ready.succeeded()) << ready.failureMessage().value_or("");
  EXPECT_EQ(ready.operation(), RivuRepositoryOperation::prepareCandidateValidationLane);
  EXPECT_EQ(ready.revision(), candidate);
  EXPECT_EQ(ready.validationStepKeys(),
            (std::vector<std::string>{"candidate_revision", "base_ancestry", "diff_check",
                                      "clean_validation_lane"}));
  const fs::path lane = d.validationLane().sourceDirectory();
  EXPECT_EQ(revisionOf(lane, "HEAD"), candidate);
  EXPECT_EQ(test::readFile(lane / "feature.txt"), "feature\n");
  // Its commit read from its own files.
  EXPECT_FALSE(ran(ready, "repository-read-validation-revision"));

  // Local files in the lane: refused, and kept.
  writeFile(lane / "notes.txt", "mine\n");
  const Result dirty = await(orchestrator.prepareCandidateValidationLane(
      {.baseRevision = initialRevision, .candidateRevision = candidate, .descriptor = d}));
  EXPECT_EQ(dirty.failureCode(), "candidate_validation_lane_dirty");
  EXPECT_EQ(dirty.failureMessage(),
            "The warm validation lane has local files and was left untouched.");
  EXPECT_EQ(test::readFile(lane / "notes.txt"), "mine\n");
  // Without this the lane would still count as dirty, and the next call would be refused before
  // any restore.
  fs::remove(lane / "notes.txt");

  // A tracked edit is put back; one look at every file serves both the restore and the check.
  writeFile(lane / "feature.txt", "edited in the lane\n");
  const Result restored = await(orchestrator.prepareCandidateValidationLane(
      {.baseRevision = initialRevision, .candidateRevision = candidate, .descriptor = d}));
  ASSERT_TRUE(restored.succeeded()) << restored.failureMessage().value_or("");
  EXPECT_EQ(test::readFile(lane / "feature.txt"), "feature\n");
  EXPECT_TRUE(ran(restored, "repository-restore-validation-lane"));
  const Result again = await(orchestrator.prepareCandidateValidationLane(
      {.baseRevision = initialRevision, .candidateRevision = candidate, .descriptor = d}));
  ASSERT_TRUE(again.succeeded()) << again.failureMessage().value_or("");
  // The labels come from the commands of this one result, so the count of two is not inflated by
  // the earlier calls.
  const std::vector<std::string> looks = labels(again);
  EXPECT_EQ(std::count(looks.begin(), looks.end(), "repository-read-validation-complete-status"),
            2);  // before the switch and after it
  EXPECT_FALSE(ran(again, "repository-read-validation-status"));
  EXPECT_FALSE(ran(again, "repository-refresh-validation-lane"));

  // A base the candidate does not descend from.
  const std::string unrelated = commitOn(initialRevision, {{"other.txt", "other\n"}});
  // Both commits are children of initialRevision, which makes them siblings, so neither is an
  // ancestor of the other. The candidate itself is the one accepted above; just the recorded base
  // is wrong.
  const Result foreignBase = await(orchestrator.prepareCandidateValidationLane(
      {.baseRevision = unrelated, .candidateRevision = candidate, .descriptor = d}));
  EXPECT_EQ(foreignBase.failureCode(), "candidate_base_ancestry_failed");
  EXPECT_EQ(foreignBase.failureMessage(),
            "The recorded base is not an ancestor of the candidate revision.");
  // An existing lane goes straight to the candidate, not through the main line first.
  EXPECT_TRUE(ran(foreignBase, "repository-switch-validation-lane-to-revision"));
  EXPECT_FALSE(ran(foreignBase, "repository-refresh-validation-lane"));

  // Whitespace errors are the candidate's defect: the failed check is the last command, exit 2.
  const std::string sloppy = commitOn(initialRevision, {{"sloppy.txt", "trailing   \n"}});
  const Result defect = await(orchestrator.prepareCandidateValidationLane(
      {.baseRevision = initialRevision, .candidateRevision = sloppy, .descriptor = d}));
  EXPECT_EQ(defect.failureCode(), "candidate_diff_check_failed");
  EXPECT_EQ(defect.commandResults().back().command.label(), "repository-check-candidate-diff");
  EXPECT_EQ(defect.commandResults().back().exitCode, 2);
  EXPECT_NE(defect.failureMessage().value_or("").find("sloppy.txt"), std::string::npos);

  // Only the validation lane qualifies.
  Value map = d.toMap();
  // The edit is made on a map copy of the descriptor, so d and the real lane stay as they were. A
  // wrong lane kind is a caller's mistake and raises, whereas a bad candidate comes back as a
  // failed result.
  map["validationLane"]["kind"] = "main";
  EXPECT_THAT(
      [&] {
        await(
            orchestrator.prepareCandidateValidationLane({.baseRevision = initialRevision,
                                                         .candidateRevision = candidate,
                                                         .descriptor = Descriptor::fromMap(map)}));
      },
      test::ThrowsCode("candidate_validation_lane_required",
                       "Candidate validation requires the warm validation lane."));
}

// Base, main line and candidate form a fork: other and candidate each add one file on top of
// initialRevision. The merge therefore has no conflict and must contain both files.
TEST_F(LocalIntegrationTest, IntegratesInATransientIndexAndAdvancesOnce) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});
  const std::string other = commitOn(initialRevision, {{"other.txt", "other\n"}});
  setManaged(other);  // the main line moved on since the candidate's base

  // Leftovers of a crashed attempt go before the merge.
  writeFile(scratchIndex(), "stale index");
  writeFile(scratchIndex().string() + ".lock", "stale lock");

  const Result first = integrate(initialRevision, candidate, other);
  ASSERT_TRUE(first.succeeded()) << first.failureCode().value_or("") << ": "
                                 << first.failureMessage().value_or("");
  EXPECT_EQ(first.operation(), RivuRepositoryOperation::integrateLocalCandidate);
  const std::string integrated = *first.revision();
  EXPECT_EQ(managed(), integrated);
  EXPECT_EQ(mainLaneHead(), integrated);
  // The keys are compared as an ordered list: the candidate's checks come first, then the merge,
  // the compare-and-swap of the branch, and last the main lane.
  EXPECT_EQ(first.validationStepKeys(),
            (std::vector<std::string>{"candidate_revision", "base_ancestry", "diff_check",
                                      "clean_validation_lane", "three_way_merge",
                                      "managed_default_compare_and_swap", "clean_main_lane"}));
  EXPECT_TRUE(ran(first, "repository-advance-local-default-reference"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratchIndex())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratchIndex().string() + ".lock")));

  // Both sides are in the merge commit, with the fixed identity and the given time.
  const fs::path store = d.objectStoreDirectory();
  // %P lists parents in order. The previous main line must come first, so that following first
  // parents walks the history of the default branch.
  EXPECT_EQ(git(store, {"log", "-1", "--format=%P", integrated}), other + " " + candidate);
  // Author and committer are both pinned, as are both times. Any of them taken from the machine's
  // git settings or clock would change the commit id and break the retry below.
  EXPECT_EQ(git(store, {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%at|%ct|%s", integrated}),
            "Trevix Rivu <host-commits@trevix-rivu.app>|Trevix Rivu "
            "<host-commits@trevix-rivu.app>|1800000000|1800000000|" +
                std::string(kMessage));
  const fs::path lane = d.mainLane().sourceDirectory();
  EXPECT_EQ(test::readFile(lane / "feature.txt"), "feature\n");
  EXPECT_EQ(test::readFile(lane / "other.txt"), "other\n");
  // Empty porcelain output means that the lane's index and files agree with its HEAD, not merely
  // that HEAD was moved.
  EXPECT_EQ(git(lane, {"status", "--porcelain"}), "");

  // A retry after the advance (a crash before the caller recorded it) lands on the same commit.
  const Result retry = integrate(initialRevision, candidate, other);
  ASSERT_TRUE(retry.succeeded()) << retry.failureMessage().value_or("");
  EXPECT_EQ(retry.revision(), integrated);
  EXPECT_FALSE(ran(retry, "repository-advance-local-default-reference"));
  EXPECT_EQ(managed(), integrated);
}

// Preparation and integration go through the same orchestrator object, which is where the earlier
// verdict can be remembered.
TEST_F(LocalIntegrationTest, ACandidateValidatedByThisEngineIsNotCheckedAgain) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});
  const Result ready = await(orchestrator.prepareCandidateValidationLane(
      {.baseRevision = initialRevision, .candidateRevision = candidate, .descriptor = d}));
  ASSERT_TRUE(ready.succeeded()) << ready.failureMessage().value_or("");
  // These two establish that the labels do occur when the checks run, which gives the later
  // assertions of their absence a meaning.
  EXPECT_TRUE(ran(ready, "repository-verify-revision-ancestor"));
  EXPECT_TRUE(ran(ready, "repository-check-candidate-diff"));

  // Its ancestry and diff concern commits only, which cannot have changed; the base is the main
  // line itself.
  const Result integrated = integrate(initialRevision, candidate, initialRevision);
  ASSERT_TRUE(integrated.succeeded()) << integrated.failureMessage().value_or("");
  EXPECT_EQ(managed(), *integrated.revision());
  EXPECT_EQ(mainLaneHead(), *integrated.revision());
  EXPECT_FALSE(ran(integrated, "repository-verify-revision-ancestor"));
  EXPECT_FALSE(ran(integrated, "repository-check-candidate-diff"));

  // A candidate this engine never checked is checked, and one with a defect still refused.
  const std::string tip = *integrated.revision();
  const std::string sloppy = commitOn(tip, {{"sloppy.txt", "trailing   \n"}});
  // Base and current default are both tip, so the refusal can come from nothing but the whitespace
  // defect in the candidate.
  const Result refused = integrate(tip, sloppy, tip, "integration-2");
  EXPECT_EQ(refused.failureCode(), "local_integration_candidate_invalid");
  EXPECT_TRUE(ran(refused, "repository-check-candidate-diff"));
  EXPECT_EQ(managed(), tip);
}

// The usual parent pair would name the same commit twice here, so the expected parent list is a
// single id.
TEST_F(LocalIntegrationTest, ACandidateEqualToTheMainLineGivesOneParent) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});
  setManaged(candidate);
  const Result result = integrate(initialRevision, candidate, candidate);
  ASSERT_TRUE(result.succeeded()) << result.failureMessage().value_or("");
  EXPECT_EQ(git(d.objectStoreDirectory(), {"log", "-1", "--format=%P", *result.revision()}),
            candidate);
}

TEST_F(LocalIntegrationTest, TrivialDeletionsResolveAndRealConflictsAdvanceNothing) {
  const fs::path checkout = userCheckout();
  // The base is committed in the user's checkout before materialize(d), because the commits stored
  // later are built on top of it.
  const std::string base =
      commitIn(checkout, {{"gone-on-main.txt", "a\n"}, {"gone-in-candidate.txt", "b\n"}}, "Base");
  materialize(d);
  // The main line's deletion leaves stages 1 and 3 for its file, the candidate's leaves stages 1
  // and 2 for the other. One merge thus covers both directions of the trivial rule.
  const std::string mainLine = commitOn(base, {{"gone-on-main.txt", ""}});
  setManaged(mainLine);
  const std::string candidate = commitOn(base, {{"gone-in-candidate.txt", ""}});

  const Result merged = integrate(base, candidate, mainLine);
  ASSERT_TRUE(merged.succeeded()) << merged.failureMessage().value_or("");
  EXPECT_TRUE(ran(merged, "repository-resolve-trivial-local-merge-deletion"));
  const std::string tree = git(d.objectStoreDirectory(), {"ls-tree", "--name-only", managed()});
  // README.md comes from the initial revision. Its being alone shows that neither deleted file was
  // brought back by the merge.
  EXPECT_EQ(tree, "README.md");

  // Both sides edit one file: a real conflict. The branch and the main lane stay.
  const std::string tip = managed();
  const std::string ours = commitOn(tip, {{"README.md", "ours\n"}});
  setManaged(ours);
  const std::string theirs = commitOn(tip, {{"README.md", "theirs\n"}});
  // All three stages of README.md exist with different ids, so the trivial rule does not apply and
  // the conflict must be reported.
  const Result conflict = integrate(tip, theirs, ours, "integration-2");
  EXPECT_EQ(conflict.failureCode(), "local_integration_conflict");
  EXPECT_EQ(conflict.failureMessage(),
            "The candidate conflicts with the current managed default branch. Nothing was "
            "advanced.");
  EXPECT_EQ(managed(), ours);
  EXPECT_FALSE(ran(conflict, "repository-advance-local-default-reference"));
  // The scratch index has to go after a conflict too, not just after success.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratchIndex("integration-2"))));
}

// One name sits at the top level and one inside a directory that is itself non-ASCII, and each
// side deletes one of them, so quoting would break the match in either position.
TEST_F(LocalIntegrationTest, TrivialDeletionsOfNonAsciiPathsResolveToo) {
  // Git quotes such names in its line-based listings; the NUL-separated one keeps them exact.
  const fs::path checkout = userCheckout();
  const std::string base = commitIn(
      checkout, {{"na\u00efve.txt", "a\n"}, {"caf\u00e9/\u00e9t\u00e9.txt", "b\n"}}, "Base");
  materialize(d);
  const std::string mainLine = commitOn(base, {{"na\u00efve.txt", ""}});
  setManaged(mainLine);
  const std::string candidate = commitOn(base, {{"caf\u00e9/\u00e9t\u00e9.txt", ""}});

  const Result merged = integrate(base, candidate, mainLine);
  ASSERT_TRUE(merged.succeeded()) << merged.failureMessage().value_or("");
  EXPECT_TRUE(ran(merged, "repository-resolve-trivial-local-merge-deletion"));
  // The -r flag descends into directories, so a leftover under the accented directory would be
  // listed by its full path.
  EXPECT_EQ(git(d.objectStoreDirectory(), {"ls-tree", "-r", "--name-only", managed()}),
            "README.md");
}

TEST_F(LocalIntegrationTest, ABranchThatMovedIsLeftAlone) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});
  const std::string elsewhere = commitOn(initialRevision, {{"other.txt", "other\n"}});
  setManaged(elsewhere);

  // The caller recorded the base as the current default; the branch has moved since.
  const Result moved = integrate(initialRevision, candidate, initialRevision);
  EXPECT_EQ(moved.failureCode(), "local_default_branch_changed");
  EXPECT_EQ(moved.failureMessage(),
            "The managed local default branch changed before integration. Nothing was advanced "
            "by this attempt.");
  EXPECT_EQ(managed(), elsewhere);

  // A base the main line does not contain.
  const std::string stranger = commitOn(candidate, {{"more.txt", "more\n"}});
  const Result foreign = integrate(candidate, stranger, elsewhere);
  EXPECT_EQ(foreign.failureCode(), "local_default_base_ancestry_failed");
  EXPECT_EQ(managed(), elsewhere);

  // A candidate that does not descend from its recorded base.
  const Result invalid = integrate(elsewhere, candidate, elsewhere);
  EXPECT_EQ(invalid.failureCode(), "local_integration_candidate_invalid");
  EXPECT_EQ(invalid.failureMessage(),
            "The immutable candidate no longer matches its recorded base.");
  // The exact list shows that both candidate checks ran and that the attempt stopped there, before
  // any merge or reference command.
  EXPECT_EQ(labels(invalid), (std::vector<std::string>{"repository-verify-revision-ancestor",
                                                       "repository-check-candidate-diff"}));
}

TEST_F(LocalIntegrationTest, TheOneParentFormOfTheSameIntegrationCountsAsDone) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});
  const std::string other = commitOn(initialRevision, {{"other.txt", "other\n"}});
  setManaged(other);
  const Result first = integrate(initialRevision, candidate, other);
  ASSERT_TRUE(first.succeeded());

  // The branch holds the one-parent form of the very same commit.
  const std::string tree =
      git(d.objectStoreDirectory(), {"rev-parse", *first.revision() + "^{tree}"});
  // Just other is given as parent. Message, time and tree match the first integration, which
  // leaves the missing second parent as the difference.
  const RivuPlatformCommandResult single = await(runner.run(
      RivuGitCommandBuilder::createLocalIntegrationCommit(d, kMessage, other, when, tree)));
  ASSERT_TRUE(single.succeeded());
  // Git prints the new id with a trailing newline, which must go before the text can serve as a
  // revision.
  const std::string singleParent = text::trim(single.standardOutput);
  setManaged(singleParent);

  const Result retry = integrate(initialRevision, candidate, other);
  ASSERT_TRUE(retry.succeeded()) << retry.failureMessage().value_or("");
  // The retry must adopt the commit already on the branch instead of replacing it with the
  // two-parent form.
  EXPECT_EQ(retry.revision(), singleParent);
  EXPECT_EQ(managed(), singleParent);
  EXPECT_EQ(mainLaneHead(), singleParent);
}

TEST_F(LocalIntegrationTest, UnsafeScratchPathsAndRemoteModeRaise) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});
  // This makes a directory at the index path itself, parents included. It can't be cleared as a
  // leftover file, so the integration has to stop with the branch and the directory unchanged.
  fs::create_directories(scratchIndex());
  EXPECT_THAT([&] { integrate(initialRevision, candidate, initialRevision); },
              test::ThrowsCode("local_integration_transient_path_unsafe"));
  EXPECT_EQ(managed(), initialRevision);
  EXPECT_TRUE(fs::is_directory(scratchIndex()));

  EXPECT_THAT(
      [&] {
        await(orchestrator.integrateLocalCandidate({.candidateBaseRevision = initialRevision,
                                                    .candidateRevision = candidate,
                                                    .commitMessage = kMessage,
                                                    .integrationTime = when,
                                                    .currentDefaultRevision = initialRevision,
                                                    .descriptor = remoteDescriptor(),
                                                    .localIntegrationId = "x"}));
      },
      test::ThrowsCode("local_default_branch_required",
                       "Local integration requires a managed local default branch."));
  // The id becomes part of the scratch file's name, so an id with a path step in it is rejected
  // instead of leading outside the scratch directory.
  EXPECT_THAT([&] { integrate(initialRevision, candidate, initialRevision, "../escape"); },
              test::ThrowsCode("invalid_path_segment"));
}

// Rollback is a compare-and-swap in reverse: it moves the branch to the base if the branch still
// holds the integrated revision, accepts a branch already at the base, and refuses anything else.
TEST_F(LocalIntegrationTest, RollbackMovesBackOnlyFromTheIntegratedRevision) {
  materialize(d);
  const std::string candidate = commitOn(initialRevision, {{"feature.txt", "feature\n"}});
  const Result integrated = integrate(initialRevision, candidate, initialRevision);
  ASSERT_TRUE(integrated.succeeded());
  const std::string v = *integrated.revision();

  const Result back =
      await(orchestrator.rollbackLocalIntegration({.localIntegrationBaseRevision = initialRevision,
                                                   .localIntegratedRevision = v,
                                                   .descriptor = d}));
  ASSERT_TRUE(back.succeeded()) << back.failureMessage().value_or("");
  EXPECT_EQ(back.operation(), RivuRepositoryOperation::rollbackLocalIntegration);
  EXPECT_EQ(back.revision(), initialRevision);
  EXPECT_EQ(
      back.validationStepKeys(),
      (std::vector<std::string>{"managed_default_compare_and_swap_rollback", "clean_main_lane"}));
  EXPECT_EQ(managed(), initialRevision);
  EXPECT_EQ(mainLaneHead(), initialRevision);
  // The file's absence shows that the lane's working files went back as well, not just the branch
  // and HEAD.
  EXPECT_FALSE(fs::exists(fs::path(d.mainLane().sourceDirectory()) / "feature.txt"));

  // Already at the base: only the main lane is prepared again.
  const Result again =
      await(orchestrator.rollbackLocalIntegration({.localIntegrationBaseRevision = initialRevision,
                                                   .localIntegratedRevision = v,
                                                   .descriptor = d}));
  ASSERT_TRUE(again.succeeded());
  EXPECT_FALSE(ran(again, "repository-advance-local-default-reference"));

  // The branch advanced past the integration: refused, untouched.
  const Result redo = integrate(initialRevision, candidate, initialRevision, "integration-2");
  ASSERT_TRUE(redo.succeeded());
  // The new commit sits on top of the redone integration, so moving the branch back to the base
  // would lose it.
  const std::string later = commitOn(*redo.revision(), {{"later.txt", "later\n"}});
  setManaged(later);
  const Result refused =
      await(orchestrator.rollbackLocalIntegration({.localIntegrationBaseRevision = initialRevision,
                                                   .localIntegratedRevision = v,
                                                   .descriptor = d}));
  EXPECT_EQ(refused.failureCode(), "local_rollback_default_changed");
  EXPECT_EQ(refused.failureMessage(),
            "The managed local default branch advanced after this integration and was left "
            "untouched.");
  EXPECT_EQ(managed(), later);

  // A remote descriptor has no managed local branch to move back, so the call raises instead of
  // returning a failed result.
  EXPECT_THAT(
      [&] {
        await(
            orchestrator.rollbackLocalIntegration({.localIntegrationBaseRevision = initialRevision,
                                                   .localIntegratedRevision = v,
                                                   .descriptor = remoteDescriptor()}));
      },
      test::ThrowsCode("local_default_branch_required",
                       "Local integration rollback requires a managed local branch."));
}

}  // namespace
}  // namespace trevix
