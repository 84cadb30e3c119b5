#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"

#include "platform/platform_test_helpers.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

namespace trevix {
namespace {

using test::errorCode;
using Builder = RivuGitCommandBuilder;
using Args = std::vector<std::string>;

const std::string A = "/Users/u/Library/Application Support/Trevix Rivu/workspaces/org-1";
const std::string R = A + "/repositories/repo-1";
const std::string S = R + "/git/object-store.git";
const std::string X = std::string(40, 'a');
const std::string Y = std::string(40, 'b');
const std::string Z = std::string(64, 'c');
const std::string kHeader = "Authorization: Basic eC1hY2Nlc3MtdG9rZW46c2VjcmV0";
const std::string kLocator = "https://git.example.com/team/app.git";

RivuRepositoryMaterializationDescriptor repository(bool attached = false) {
  return RivuRepositoryMaterializationDescriptor::create(
      "main", attached ? "/Users/u/src/app" : kLocator, "repo-1", attached,
      RivuWorkspaceRootDescriptor({
          .workspaceId = "org-1",
          .rootDirectory = A,
          .sourceRootDirectory = A,
          .repositoriesDirectory = A + "/repositories",
          .workspaceCacheDirectory = "/Users/u/Library/Caches/Trevix Rivu/workspaces/org-1",
          .workspaceTemporaryDirectory = "/tmp/Trevix Rivu/h/s/workspaces/org-1",
      }));
}

enum class Env { P, L, remote, merge, identity, wideSummary };

Builder::Environment expectedEnvironment(Env kind) {
  switch (kind) {
    case Env::P:
      return Builder::promptFreeEnvironment();
    case Env::L:
    case Env::remote:  // no header on the descriptor
      return Builder::lfsSkippingEnvironment();
    case Env::merge:
      return Builder::localMergeEnvironment("/tmp/index");
    case Env::wideSummary: {
      Builder::Environment env = Builder::lfsSkippingEnvironment();
      env["COLUMNS"] = "4096";
      return env;
    }
    case Env::identity:
      return Builder::commitIdentityEnvironment(
          Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000));
  }
  return {};
}

struct CatalogueCase {
  std::function<RivuPlatformCommand()> build;
  std::string label;
  Args arguments;
  Env env;
  std::set<int> exitCodes = {0};
  int timeoutSeconds = 600;
  std::set<int> redacted = {};
};

TEST(RivuGitCommandBuilder, CatalogueTable) {
  const auto d = repository();
  const auto& main = d.mainLane();
  const auto ticket = d.ticketLane("t-1-fix", "t-1");
  const std::string D = ticket.sourceDirectory();
  const std::string M = main.sourceDirectory();
  const std::string T = d.temporaryRootDirectory();
  const Instant at = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);
  const std::string email = "user.email=" + std::string(Builder::kCommitterEmail);
  const std::vector<CatalogueCase> cases = {
      {[&] { return Builder::cloneBareObjectStore(d); },
       "repository-clone-object-store",
       {"-c", "clone.defaultRemoteName=origin", "clone", "--bare", "--no-tags", "--config",
        "remote.origin.fetch=+refs/heads/*:refs/remotes/origin/*", "--", kLocator, S},
       Env::remote,
       {0},
       1800},
      {[&] { return Builder::probeBareObjectStore(d); },
       "repository-probe-object-store",
       {"--git-dir", S, "rev-parse", "--is-bare-repository"},
       Env::P,
       {0, 128}},
      {[&] { return Builder::readRemoteLocator(d); },
       "repository-read-remote-locator",
       {"--git-dir", S, "remote", "get-url", "origin"},
       Env::P},
      {[&] { return Builder::fetchRemote(d); },
       "repository-fetch-remote",
       {"--git-dir", S, "fetch", "--prune", "--no-tags", "--no-recurse-submodules", "origin",
        "+refs/heads/*:refs/remotes/origin/*"},
       Env::remote,
       {0},
       1800},
      {[&] { return Builder::fetchRemote(d, true); },
       "repository-fetch-remote",
       {"--git-dir", S, "fetch", "--prune", "--no-tags", "--no-recurse-submodules", "origin",
        "+refs/heads/main:refs/remotes/origin/main"},
       Env::remote,
       {0},
       1800},
      {[&] { return Builder::resolveRevision(d, " refs/heads/x "); },
       "repository-resolve-revision",
       {"--git-dir", S, "rev-parse", "--verify", "refs/heads/x^{commit}"},
       Env::P},
      {[&] { return Builder::probeBranch("refs/heads/trevix/b", d); },
       "repository-probe-ticket-branch",
       {"--git-dir", S, "show-ref", "--verify", "--quiet", "refs/heads/trevix/b"},
       Env::P,
       {0, 1}},
      {[&] { return Builder::readLaneBranches(d, ticket); },
       "repository-read-ticket-t-1-branches",
       {"--git-dir", S, "for-each-ref", "--format=%(objectname) %(refname)",
        "refs/heads/trevix/t-1-fix", "refs/remotes/origin/trevix/t-1-fix"},
       Env::P},
      {[&] { return Builder::verifyRevisionAncestor(X, Z, d); },
       "repository-verify-revision-ancestor",
       {"--git-dir", S, "merge-base", "--is-ancestor", X, Z},
       Env::L,
       {0, 1}},
      {[&] { return Builder::initializeLocalDefaultReference(d); },
       "repository-initialize-local-default-reference",
       {"--git-dir", S, "update-ref", "refs/remotes/origin/main", "refs/remotes/origin/main", ""},
       Env::L},
      {[&] { return Builder::advanceLocalDefaultReference(d, X, Y); },
       "repository-advance-local-default-reference",
       {"--git-dir", S, "update-ref", "refs/remotes/origin/main", Y, X},
       Env::L},
      {[&] { return Builder::readRevisionFile(d, ".trevix/settings.json", X); },
       "repository-read-revision-file",
       {"--git-dir", S, "show", X + ":.trevix/settings.json"},
       Env::P},
      {[&] { return Builder::inspectRevisionPath(d, "a b.json", X); },
       "repository-inspect-revision-path",
       {"--git-dir", S, "--literal-pathspecs", "ls-tree", "-z", X, "--", "a b.json"},
       Env::P},
      {[&] { return Builder::addDetachedWorktree(d, main); },
       "repository-add-main-worktree",
       {"--git-dir", S, "worktree", "add", "--detach", M, "refs/remotes/origin/main"},
       Env::P,
       {0},
       1800},
      {[&] { return Builder::clearStaleWorktree(d, ticket); },
       "repository-clear-ticket-t-1-stale-worktree",
       {"--git-dir", S, "worktree", "remove", D},
       Env::P},
      {[&] { return Builder::switchDetachedLane(main); },
       "repository-refresh-main-lane",
       {"-C", M, "switch", "--detach", "refs/remotes/origin/main"},
       Env::P},
      {[&] { return Builder::restoreTrackedLane(main); },
       "repository-restore-main-lane",
       {"-C", M, "restore", "--source=HEAD", "--staged", "--worktree", "--", "."},
       Env::P},
      {[&] { return Builder::readTrackedLaneStatus(main); },
       "repository-read-main-status",
       {"-C", M, "status", "--porcelain=v1", "--untracked-files=no"},
       Env::P},
      {[&] { return Builder::switchDetachedLaneToRevision(d.validationLane(), X); },
       "repository-switch-validation-lane-to-revision",
       {"-C", d.validationLane().sourceDirectory(), "switch", "--detach", X},
       Env::L},
      {[&] { return Builder::readLaneRevision(ticket); },
       "repository-read-ticket-t-1-revision",
       {"-C", D, "rev-parse", "--verify", "HEAD"},
       Env::P},
      {[&] { return Builder::readLaneBranch(ticket); },
       "repository-read-ticket-t-1-branch",
       {"-C", D, "symbolic-ref", "--quiet", "HEAD"},
       Env::P,
       {0, 1}},
      {[&] { return Builder::probeLaneCommonDirectory(ticket); },
       "repository-probe-ticket-t-1-lane",
       {"-C", D, "rev-parse", "--path-format=absolute", "--git-common-dir"},
       Env::P,
       {0, 128}},
      {[&] { return Builder::probeLane(ticket); },
       "repository-probe-ticket-t-1-lane",
       {"-C", D, "rev-parse", "--path-format=absolute", "--git-common-dir", "--git-path",
        "MERGE_HEAD", "--symbolic-full-name", "HEAD"},
       Env::P,
       {0, 128}},
      {[&] { return Builder::readLaneState(ticket); },
       "repository-read-ticket-t-1-state",
       {"-C", D, "-c", "core.untrackedCache=true", "-c", "status.showUntrackedFiles=all",
        "status", "--porcelain=v2", "-z", "--branch", "--no-ahead-behind", "--untracked-files=all",
        "--no-renames"},
       Env::L},
      {[&] {
         return Builder::readTrackedChangesOf(ticket, {"a b.txt", "c"});
       },
       "repository-read-ticket-tracked-changes",
       {"-C", D, "--literal-pathspecs", "diff", "HEAD", "--no-renames", "--name-only", "-z",
        "--diff-filter=ACDMRTUXB", "--", "a b.txt", "c"},
       Env::L},
      {[&] { return Builder::readCompleteLaneStatus(ticket); },
       "repository-read-ticket-t-1-complete-status",
       {"-C", D, "status", "--porcelain=v1", "--untracked-files=all"},
       Env::L},
      {[&] { return Builder::addTicketWorktree(X, true, d, ticket); },
       "repository-add-ticket-t-1-worktree",
       {"--git-dir", S, "worktree", "add", "-b", "trevix/t-1-fix", D, X},
       Env::L},
      {[&] { return Builder::addTicketWorktree(X, false, d, ticket); },
       "repository-add-ticket-t-1-worktree",
       {"--git-dir", S, "worktree", "add", D, "trevix/t-1-fix"},
       Env::L},
      {[&] { return Builder::switchSourceLaneToNewBranch(X, ticket); },
       "repository-switch-ticket-t-1-to-new-branch",
       {"-C", D, "-c", "core.hooksPath=/dev/null", "switch", "--no-guess", "-c", "trevix/t-1-fix",
        X},
       Env::L},
      {[&] { return Builder::switchSourceLaneToExistingBranch(ticket); },
       "repository-switch-ticket-t-1-to-existing-branch",
       {"-C", D, "-c", "core.hooksPath=/dev/null", "switch", "--no-guess", "trevix/t-1-fix"},
       Env::L},
      {[&] { return Builder::fastForwardTicketLane(ticket, "refs/remotes/origin/main"); },
       "repository-fast-forward-ticket-lane",
       {"-C", D, "-c", "core.hooksPath=/dev/null", "merge", "--ff-only", "--no-edit",
        "refs/remotes/origin/main"},
       Env::L},
      {[&] { return Builder::mergeDefaultIntoTicketLane(X, ticket, " Merge main "); },
       "repository-merge-default-into-ticket-lane",
       {"-C", D, "-c", "core.hooksPath=/dev/null", "-c", "maintenance.auto=false", "-c",
        "user.name=Trevix Rivu", "-c", email, "merge", "--stat", "--no-ff", "--no-edit", "--no-verify", "--no-gpg-sign", "-m",
        "Merge main", X},
       Env::wideSummary,
       {0, 1}},
      {[&] { return Builder::abortSourceLaneMerge(ticket); },
       "repository-abort-source-lane-merge",
       {"-C", D, "-c", "core.hooksPath=/dev/null", "merge", "--abort"},
       Env::L},
      {[&] { return Builder::readTicketMergeHead(ticket); },
       "repository-read-ticket-merge-head",
       {"-C", D, "rev-parse", "--verify", "MERGE_HEAD"},
       Env::L,
       {0, 128}},
      {[&] { return Builder::readUnmergedTicketPaths(ticket); },
       "repository-read-unmerged-ticket-paths",
       {"-C", D, "diff", "--name-only", "-z", "--diff-filter=U", "--"},
       Env::L},
      {[&] { return Builder::readTicketTrackedChanges(ticket); },
       "repository-read-ticket-tracked-changes",
       {"-C", D, "diff", "HEAD", "--no-renames", "--name-only", "-z", "--diff-filter=ACDMRTUXB",
        "--"},
       Env::L},
      {[&] { return Builder::readTicketUntrackedPaths(ticket); },
       "repository-read-ticket-untracked-paths",
       {"-C", D, "ls-files", "--others", "--exclude-standard", "-z", "--"},
       Env::L},
      {[&] { return Builder::removeSourceWorktree(d, ticket); },
       "repository-remove-ticket-t-1-worktree",
       {"--git-dir", S, "worktree", "remove", "--force", D},
       Env::L},
      {[&] { return Builder::deleteSourceBranch(d, X, ticket); },
       "repository-delete-ticket-t-1-branch",
       {"--git-dir", S, "update-ref", "-d", "refs/heads/trevix/t-1-fix", X},
       Env::L},
      {[&] { return Builder::verifyCheckpointBaseAncestor(X, ticket); },
       "repository-verify-checkpoint-base",
       {"-C", D, "merge-base", "--is-ancestor", X, "HEAD"},
       Env::L,
       {0, 1}},
      {[&] { return Builder::stageEntireTicketLane(ticket); },
       "repository-stage-entire-ticket-lane",
       {"-C", D, "add", "-A", "--", ":/"},
       Env::L},
      {[&] {
         return Builder::stageTicketLanePaths(ticket, {"a b.txt", "-n"});
       },
       "repository-stage-entire-ticket-lane",
       {"-C", D, "update-index", "--add", "--remove", "--replace", "--", "a b.txt", "-n"},
       Env::L},
      {[&] { return Builder::readStagedCheckpointPaths(ticket); },
       "repository-read-staged-checkpoint-paths",
       {"-C", D, "diff", "--cached", "--no-renames", "--name-status", "-z",
        "--diff-filter=ACDMRTUXB"},
       Env::L},
      {[&] { return Builder::checkStagedCheckpoint(std::nullopt, ticket); },
       "repository-check-staged-ticket-checkpoint",
       {"-C", D, "diff", "--cached", "--check"},
       Env::L,
       {0, 2}},
      {[&] { return Builder::checkStagedCheckpoint(X, ticket); },
       "repository-check-staged-ticket-checkpoint",
       {"-C", D, "diff", "--cached", "--check", X},
       Env::L,
       {0, 2}},
      {[&] { return Builder::probeStagedCheckpoint(ticket); },
       "repository-probe-staged-checkpoint",
       {"-C", D, "diff", "--cached", "--quiet", "--exit-code"},
       Env::L,
       {0, 1}},
      {[&] { return Builder::commitCheckpoint(ticket, "Checkpoint"); },
       "repository-commit-ticket-checkpoint",
       {"-C", D, "-c", "core.hooksPath=/dev/null", "-c", "user.name=Trevix Rivu", "-c", email,
        "commit", "--quiet", "--no-verify", "--no-gpg-sign", "-m", "Checkpoint"},
       Env::L},
      {[&] { return Builder::readLaneChanges(X, Y, ticket); },
       "repository-read-ticket-t-1-changes",
       {"-C", D, "diff", "--raw", "-z", "--no-renames", "--no-abbrev", X, Y, "--"},
       Env::L},
      {[&] { return Builder::readCandidateCheckpointPaths(X, Y, ticket); },
       "repository-read-candidate-checkpoint-paths",
       {"-C", D, "diff", "--no-renames", "--name-only", "-z", X, Y, "--"},
       Env::L},
      {[&] { return Builder::pushSourceCheckpoint(d, ticket); },
       "repository-push-ticket-t-1-checkpoint",
       {"-C", D, "push", "--porcelain", "--set-upstream", "origin",
        "HEAD:refs/heads/trevix/t-1-fix"},
       Env::remote,
       {0},
       1800},
      {[&] { return Builder::checkCandidateDiff(X, Y, d); },
       "repository-check-candidate-diff",
       {"--git-dir", S, "diff", "--check", X + "..." + Y},
       Env::L},
      {[&] { return Builder::prepareLocalMergeIndex(X, Y, Z, d, "/tmp/index"); },
       "repository-prepare-local-merge-index",
       {"--git-dir", S, "read-tree", "-m", "-i", X, Z, Y},
       Env::merge},
      {[&] { return Builder::readLocalMergeConflicts(d, "/tmp/index"); },
       "repository-read-local-merge-conflicts",
       {"--git-dir", S, "ls-files", "--unmerged", "-z"},
       Env::merge},
      {[&] { return Builder::resolveTrivialLocalMergeDeletion(d, "/tmp/index", "gone.txt"); },
       "repository-resolve-trivial-local-merge-deletion",
       {"--git-dir", S, "--work-tree", T, "update-index", "--force-remove", "--", "gone.txt"},
       Env::merge},
      {[&] { return Builder::writeLocalMergeTree(d, "/tmp/index"); },
       "repository-write-local-merge-tree",
       {"--git-dir", S, "write-tree"},
       Env::merge},
      {[&] { return Builder::createLocalIntegrationCommit(d, "Integrate", X, at, Z, X); },
       "repository-create-local-integration-commit",
       {"--git-dir", S, "commit-tree", Z, "-p", X, "-m", "Integrate"},
       Env::identity},
      {[&] { return Builder::createLocalIntegrationCommit(d, "Integrate", X, at, Z, Y); },
       "repository-create-local-integration-commit",
       {"--git-dir", S, "commit-tree", Z, "-p", X, "-p", Y, "-m", "Integrate"},
       Env::identity},
      {[&] { return Builder::readAttachedPublicationRemote(repository(true)); },
       "repository-read-attached-publication-remote",
       {"-C", "/Users/u/src/app", "config", "--null", "--get-regexp",
        "^remote\\.origin\\.(pushurl|url)$"},
       Env::P,
       {0, 1}},
      {[&] { return Builder::readPublishedMain(d, "origin"); },
       "repository-verify-published-main",
       {"--git-dir", S, "ls-remote", "--exit-code", "--", "origin", "refs/heads/main"},
       Env::remote,
       {0, 2},
       1800,
       {5}},
      {[&] { return Builder::fetchPublicationDefault(d, "git@git.example.com:team/app.git"); },
       "repository-fetch-publication-main",
       {"--git-dir", S, "fetch", "--no-tags", "--", "git@git.example.com:team/app.git",
        "refs/heads/main:refs/remotes/trevix-publication/main"},
       Env::remote,
       {0},
       1800,
       {5}},
      {[&] { return Builder::mergePublicationTree(d, X, Y); },
       "repository-merge-publication-tree",
       {"--git-dir", S, "merge-tree", "--write-tree", "--no-messages", X, Y},
       Env::L},
      {[&] { return Builder::pushManagedMainLane(d, "origin", X); },
       "repository-push-managed-main-lane",
       {"--git-dir", S, "push", "--porcelain", "--", "origin", X + ":refs/heads/main"},
       Env::remote,
       {0},
       1800,
       {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RivuPlatformCommand command = c.build();
    EXPECT_EQ(command.label(), c.label);
    EXPECT_EQ(command.executable(), "/usr/bin/git");
    EXPECT_EQ(command.arguments(), c.arguments);
    EXPECT_EQ(command.environment(), expectedEnvironment(c.env));
    EXPECT_EQ(command.acceptedExitCodes(), c.exitCodes);
    EXPECT_EQ(command.timeout(), std::chrono::seconds(c.timeoutSeconds));
    EXPECT_EQ(command.redactedArgumentIndexes(), c.redacted);
    EXPECT_EQ(command.redactStandardOutput(),
              c.label == "repository-read-attached-publication-remote");
    if (c.label == "repository-clone-object-store") {
      EXPECT_EQ(command.workingDirectory(), R);
    } else {
      EXPECT_FALSE(command.workingDirectory());
    }
  }
}

// The commands run in the user's own checkout: hooks and submodule recursion always off, the
// recovery's signing too, and the recovery's environment with its scratch index where it has one.
TEST(RivuGitCommandBuilder, CheckoutCommandsTable) {
  const auto d = repository(true);
  const std::string W = "/Users/u/src/app";
  const std::string L = "/r/lanes/k";
  const std::string I = "/r/snapshot.index";
  struct Case {
    std::function<RivuPlatformCommand()> build;
    std::string label;
    std::string directory;
    Args tail;  // after the configuration and "-C"
    std::set<int> exitCodes = {0};
    std::optional<std::string> index = std::nullopt;
    bool redactOutput = false;
  };
  const Case sync[] = {
      {[&] { return Builder::attachedFetchTarget(W, d, X); },
       "repository-attached-main-fetch",
       W,
       {"fetch", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head", "--",
        d.objectStoreDirectory(), X}},
      {[&] { return Builder::attachedListWorktrees(W); },
       "repository-attached-main-worktrees",
       W,
       {"worktree", "list", "--porcelain", "-z"}},
      {[&] { return Builder::attachedIsAncestor("verify", W, X, "refs/heads/main"); },
       "repository-attached-main-verify",
       W,
       {"merge-base", "--is-ancestor", X, "refs/heads/main"},
       {0, 1}},
      {[&] { return Builder::attachedAdvanceDefault(W, d, X, "refs/heads/main"); },
       "repository-attached-main-advance-reference",
       W,
       {"fetch", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head", "--",
        d.objectStoreDirectory(), X + ":refs/heads/main"}},
      {[&] { return Builder::attachedReadTrackingTip(W, "refs/remotes/origin/main"); },
       "repository-attached-main-tracking-revision",
       W,
       {"rev-parse", "--verify", "refs/remotes/origin/main^{commit}"},
       {0, 128}},
  };
  for (const Case& c : sync) {
    SCOPED_TRACE(c.label);
    const RivuPlatformCommand command = c.build();
    Args expected{"-c",       "core.hooksPath=/dev/null", "-c", "submodule.recurse=false", "-C",
                  c.directory};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(command.label(), c.label);
    EXPECT_EQ(command.executable(), "/usr/bin/git");
    EXPECT_EQ(command.arguments(), expected);
    EXPECT_EQ(command.environment(), Builder::promptFreeEnvironment());
    EXPECT_EQ(command.acceptedExitCodes(), c.exitCodes);
  }

  const std::string email(Builder::kCommitterEmail);
  const std::string date(Builder::kRetainedCommitDate);
  const Case recovery[] = {
      {[&] { return Builder::recoveryReadBranch("locked-branch", W); },
       "repository-attached-recovery-locked-branch",
       W,
       {"symbolic-ref", "--quiet", "HEAD"},
       {0, 1}},
      {[&] { return Builder::recoveryWriteTree("snapshot-working-tree", W, I); },
       "repository-attached-recovery-snapshot-working-tree",
       W,
       {"write-tree"},
       {0},
       I},
      {[&] { return Builder::recoveryMergeTrees("index", W, X, Y, Z); },
       "repository-attached-recovery-merge-index",
       W,
       {"merge-tree", "--write-tree", "--no-messages", "--merge-base=" + X, Y, Z},
       {0, 1}},
      {[&] { return Builder::recoveryMergeTrees("worktree", W, std::nullopt, Y, Z); },
       "repository-attached-recovery-merge-worktree",
       W,
       {"merge-tree", "--write-tree", "--no-messages", Y, Z},
       {0, 1}},
      {[&] { return Builder::recoveryCheckMarkers("check-staged-index-resolution", L, Y); },
       "repository-attached-recovery-check-staged-index-resolution",
       L,
       {"diff", "--no-color", "--check", "--cached", Y},
       {0, 2}},
      {[&] { return Builder::recoveryApplyPatch(W, "/r/working.patch", true); },
       "repository-attached-recovery-check-working-patch",
       W,
       {"apply", "--check", "--binary", "--whitespace=nowarn", "/r/working.patch"}},
      {[&] { return Builder::recoveryWorkingPatch(W, X, Y); },
       "repository-attached-recovery-working-patch",
       W,
       {"-c", "diff.relative=false", "-c", "diff.noprefix=false", "diff", "--no-color", "--binary",
        "--full-index", "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/",
        "--submodule=short", X, Y, "--"},
       {0},
       std::nullopt,
       true},
  };
  for (const Case& c : recovery) {
    SCOPED_TRACE(c.label);
    const RivuPlatformCommand command = c.build();
    Args expected{"-c", "core.hooksPath=/dev/null", "-c", "submodule.recurse=false",
                  "-c", "commit.gpgSign=false",     "-C", c.directory};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    Builder::Environment environment = Builder::lfsSkippingEnvironment();
    if (c.index) environment["GIT_INDEX_FILE"] = *c.index;
    EXPECT_EQ(command.label(), c.label);
    EXPECT_EQ(command.arguments(), expected);
    EXPECT_EQ(command.environment(), environment);
    EXPECT_EQ(command.acceptedExitCodes(), c.exitCodes);
    EXPECT_EQ(command.redactStandardOutput(), c.redactOutput);
  }

  // Retained commits are reproducible: fixed message, identity and date.
  const RivuPlatformCommand retained = Builder::recoveryRetainCommit("original-index", W, Z, X);
  EXPECT_EQ(retained.label(), "repository-attached-recovery-retain-original-index");
  EXPECT_EQ(Args(retained.arguments().end() - 6, retained.arguments().end()),
            (Args{"commit-tree", Z, "-p", X, "-m", "Trevix retained checkout work"}));
  EXPECT_EQ(retained.environment().at("GIT_AUTHOR_DATE"), date);
  EXPECT_EQ(retained.environment().at("GIT_COMMITTER_EMAIL"), email);
  EXPECT_THAT([&] { Builder::attachedListWorktrees("relative/checkout"); },
              test::ThrowsCode("invalid_absolute_path"));
}

TEST(RivuGitCommandBuilder, Environments) {
  EXPECT_EQ(Builder::promptFreeEnvironment(),
            (Builder::Environment{{"GIT_TERMINAL_PROMPT", "0"},
                                  {"GCM_INTERACTIVE", "Never"},
                                  {"GIT_ASKPASS", "/usr/bin/false"},
                                  {"SSH_ASKPASS", "/usr/bin/false"},
                                  {"GIT_EDITOR", "/usr/bin/true"},
                                  {"GIT_SEQUENCE_EDITOR", "/usr/bin/true"},
                                  {"LC_ALL", "C"}}));
  auto lfs = Builder::promptFreeEnvironment();
  lfs["GIT_LFS_SKIP_SMUDGE"] = "1";
  EXPECT_EQ(Builder::lfsSkippingEnvironment(), lfs);

  auto merge = lfs;
  merge["GIT_INDEX_FILE"] = "/tmp/x/index";
  EXPECT_EQ(Builder::localMergeEnvironment("/tmp//x/index"), merge);
  EXPECT_THAT([] { Builder::localMergeEnvironment("index"); },
              test::ThrowsCode("invalid_absolute_path"));

  const auto identity = Builder::commitIdentityEnvironment(
      Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'001));
  EXPECT_EQ(identity.at("GIT_AUTHOR_NAME"), "Trevix Rivu");
  EXPECT_EQ(identity.at("GIT_COMMITTER_NAME"), "Trevix Rivu");
  EXPECT_EQ(identity.at("GIT_AUTHOR_EMAIL"), Builder::kCommitterEmail);
  EXPECT_EQ(identity.at("GIT_COMMITTER_EMAIL"), Builder::kCommitterEmail);
  EXPECT_EQ(identity.at("GIT_AUTHOR_DATE"), "2027-01-15T08:00:00.000001Z");
  EXPECT_EQ(identity.at("GIT_COMMITTER_DATE"), "2027-01-15T08:00:00.000001Z");
}

TEST(RivuGitCommandBuilder, TheCredentialHeaderIsScopedToItsRemoteAndNeverAnArgument) {
  const auto blank = repository().withRemoteAuthorizationHeader("   ");
  EXPECT_EQ(Builder::fetchRemote(blank).environment(), Builder::lfsSkippingEnvironment());

  const auto d = repository().withRemoteAuthorizationHeader(" " + kHeader + " ");
  const auto fetch = Builder::fetchRemote(d);
  EXPECT_EQ(fetch.arguments(), Builder::fetchRemote(repository()).arguments());
  EXPECT_EQ(fetch.environment().at("GIT_CONFIG_COUNT"), "1");
  EXPECT_EQ(fetch.environment().at("GIT_CONFIG_KEY_0"), "http." + kLocator + ".extraHeader");
  EXPECT_EQ(fetch.environment().at("GIT_CONFIG_VALUE_0"), kHeader);

  // A publication remote given as a locator scopes the header to that locator.
  const std::string other = "https://mirror.example.org/team/app.git";
  EXPECT_EQ(Builder::pushManagedMainLane(d, other, X).environment().at("GIT_CONFIG_KEY_0"),
            "http." + other + ".extraHeader");
  EXPECT_EQ(Builder::pushManagedMainLane(d, "origin", X).environment().at("GIT_CONFIG_KEY_0"),
            "http." + kLocator + ".extraHeader");
  for (const auto& command :
       {fetch, Builder::cloneBareObjectStore(d), Builder::pushManagedMainLane(d, "origin", X)}) {
    for (const auto& argument : command.arguments()) {
      EXPECT_EQ(argument.find("eC1hY2Nlc3M"), std::string::npos) << argument;
    }
  }
}

// Git itself sends the header only to the remote it is scoped to.
TEST(RivuGitCommandBuilder, GitMatchesTheScopedHeaderOnlyForItsRemote) {
  const auto d = repository().withRemoteAuthorizationHeader(kHeader);
  const auto env = Builder::fetchRemote(d).environment();
  auto headerFor = [&env](const std::string& url) {
    QProcess git;
    QProcessEnvironment processEnv = QProcessEnvironment::systemEnvironment();
    processEnv.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    processEnv.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    for (const auto& [key, value] : env) {
      processEnv.insert(QString::fromStdString(key), QString::fromStdString(value));
    }
    git.setProcessEnvironment(processEnv);
    git.start(QStringLiteral("/usr/bin/git"),
              {QStringLiteral("config"), QStringLiteral("--get-urlmatch"),
               QStringLiteral("http.extraheader"), QString::fromStdString(url)});
    EXPECT_TRUE(git.waitForFinished(10000));
    return git.readAllStandardOutput().trimmed().toStdString();
  };
  EXPECT_EQ(headerFor(kLocator + "/info/refs"), kHeader);
  EXPECT_EQ(headerFor("https://git.example.com/team/app.git"), kHeader);
  EXPECT_EQ(headerFor("https://git.example.com/team/other.git/info/refs"), "");
  EXPECT_EQ(headerFor("https://attacker.example.net/team/app.git/info/refs"), "");
}

TEST(RivuGitCommandBuilder, InputsAreCheckedBeforeACommandExists) {
  const auto d = repository();
  const auto ticket = d.ticketLane("t-1-fix", "t-1");
  struct Case {
    std::function<void()> build;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { Builder::verifyRevisionAncestor("HEAD", X, d); }, "invalid_git_object_id",
       "ancestorRevision must be a complete Git object ID."},
      {[&] { Builder::verifyRevisionAncestor(X, "abc", d); }, "invalid_git_object_id",
       "descendantRevision must be a complete Git object ID."},
      {[&] { Builder::advanceLocalDefaultReference(d, "x", "y"); }, "invalid_git_object_id",
       "nextLocalDefaultRevision must be a complete Git object ID."},
      {[&] { Builder::resolveRevision(d, "-x"); }, "invalid_git_reference",
       "revisionRef is not a safe Git reference."},
      {[&] { Builder::readRevisionFile(d, ".git/config", X); }, "invalid_path_segment",
       "committedFilePath is not a safe filesystem path segment."},
      {[&] { Builder::addTicketWorktree("", false, d, ticket); }, "invalid_git_object_id",
       "baseRevision must be a complete Git object ID."},
      {[&] { Builder::commitCheckpoint(ticket, "  "); }, "invalid_checkpoint_message",
       "The checkpoint commit message is invalid."},
      {[&] { Builder::resolveTrivialLocalMergeDeletion(d, "/tmp/i", "/etc/passwd"); },
       "invalid_repository_relative_path", "trivialMergeDeletionPath must be repository-relative."},
      {[&] { Builder::pushManagedMainLane(d, "https://me:token@git.example.com/a.git", X); },
       "credentialed_git_remote_forbidden",
       "Git remote URLs must not contain embedded credentials."},
      {[&] { Builder::fetchPublicationDefault(d, "--upload-pack=touch /tmp/x"); },
       "invalid_git_remote_locator", "The Git remote locator is invalid."},
      {[&] { Builder::readPublishedMain(d, "https://u:p@h/x"); },
       "credentialed_git_remote_forbidden",
       "Git remote URLs must not contain embedded credentials."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.build, test::ThrowsCode(c.code, c.message));
  }
}

TEST(RivuGitOutputParser, NullSeparatedPaths) {
  using P = RivuGitOutputParser;
  EXPECT_TRUE(P::nullSeparatedRepositoryPaths("").empty());
  EXPECT_EQ(P::nullSeparatedRepositoryPaths(std::string("a\0a\0", 4)), (Args{"a", "a"}));
  EXPECT_EQ(P::nullSeparatedRepositoryPaths(std::string("x y\0\0.trevix/s.json\0dir/f", 25)),
            (Args{"x y", ".trevix/s.json", "dir/f"}));
  EXPECT_THAT([] { P::nullSeparatedRepositoryPaths(std::string("a\0/etc\0", 7)); },
              test::ThrowsCode("invalid_repository_relative_path"));
  EXPECT_TRUE(P::sameRepositoryPaths({"a", "b", "a"}, {"b", "a"}));
  EXPECT_FALSE(P::sameRepositoryPaths({"a"}, {"a", "c"}));
}

// NUL-terminated records, as git's "-z" output writes them.
std::string records(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += item + '\0';
  return out;
}

TEST(RivuGitOutputParser, LaneStateSortsEachEntryAsADiffAgainstHeadWould) {
  using P = RivuGitOutputParser;
  const std::string h(40, 'a');
  const std::string entry = " 100644 100644 100644 " + h + " " + h + " ";
  struct Case {
    const char* name;
    std::string record;
    Args changed;
    Args uncertain;
    bool dirtySubmodule;
  };
  const Case cases[] = {
      {"edited in the work tree", "1 .M N..." + entry + "a.txt", {"a.txt"}, {}, false},
      {"staged only", "1 M. N..." + entry + "a b.txt", {"a b.txt"}, {}, false},
      {"deleted from the work tree",
       "1 .D N... 100644 100644 000000 " + h + " " + h + " d.txt",
       {"d.txt"},
       {},
       false},
      {"added, then deleted from the work tree",
       "1 AD N... 000000 100644 000000 " + std::string(40, '0') + " " + h + " gone.txt",
       {},
       {},
       false},
      {"added, then edited",
       "1 AM N... 000000 100644 100644 " + std::string(40, '0') + " " + h + " new.txt",
       {"new.txt"},
       {},
       false},
      {"staged, then edited again", "1 MM N..." + entry + "back.txt", {}, {"back.txt"}, false},
      {"a submodule with edits inside",
       "1 .M S.M. 160000 160000 160000 " + h + " " + h + " sub",
       {"sub"},
       {},
       true},
      {"a submodule with untracked files",
       "1 .M S..U 160000 160000 160000 " + h + " " + h + " sub",
       {"sub"},
       {},
       true},
      {"a submodule at another commit",
       "1 .M SC.. 160000 160000 160000 " + h + " " + h + " sub",
       {"sub"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const P::LaneState state = P::laneState(records({"# branch.oid " + h, c.record}));
    EXPECT_EQ(state.head, h);
    EXPECT_EQ(state.changed, c.changed);
    EXPECT_EQ(state.uncertain, c.uncertain);
    EXPECT_EQ(state.dirtySubmodule, c.dirtySubmodule);
    EXPECT_FALSE(state.clean);
  }

  const P::LaneState others = P::laneState(records(
      {"# branch.oid " + h, "# branch.head trevix/t-1", "? dir/new file",
       "u UU N... 100644 100644 100644 100644 " + h + " " + h + " " + h + " conflicted.txt"}));
  EXPECT_EQ(others.untracked, Args{"dir/new file"});
  EXPECT_EQ(others.unmerged, Args{"conflicted.txt"});
  EXPECT_TRUE(others.changed.empty());

  const P::LaneState fresh = P::laneState(records({"# branch.oid (initial)", "# branch.head x"}));
  EXPECT_FALSE(fresh.head);
  EXPECT_TRUE(fresh.clean);
  EXPECT_TRUE(P::laneState(records({"# branch.oid " + h})).clean);

  EXPECT_THAT([] { P::laneState(records({"1 .M N... 100644"})); },
              test::ThrowsCode("invalid_git_output"));
  EXPECT_THAT([&] { P::laneState(records({"? ../outside"})); },
              test::ThrowsCode("invalid_path_segment"));
}

TEST(RivuGitOutputParser, NameStatusAndRawChanges) {
  using P = RivuGitOutputParser;
  const std::vector<P::PathStatus> staged = P::nameStatus(records({"M", "a b.txt", "U", "c"}));
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].status, 'M');
  EXPECT_EQ(staged[0].path, "a b.txt");
  EXPECT_EQ(staged[1].status, 'U');
  EXPECT_TRUE(P::nameStatus("").empty());

  const std::string x(40, 'a');
  const std::vector<P::RawChange> changes =
      P::rawChanges(records({":100644 100644 " + x + " " + x + " M", ".gitattributes",
                             ":000000 160000 " + std::string(40, '0') + " " + x + " A", "sub"}));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, ".gitattributes");
  EXPECT_EQ(changes[0].newMode, "100644");
  EXPECT_EQ(changes[1].oldMode, "000000");
  EXPECT_EQ(changes[1].newMode, "160000");
}

// Lane folders are made in this process: nested folders at once, an existing one left as it is.
TEST(GitLaneContext, MakeFoldersCreatesNestedFoldersOrSaysWhyNot) {
  test::TempDir dir;
  const std::string nested = (dir / "a" / "b" / "c").string();
  EXPECT_FALSE(GitLaneContext::makeFolders({nested, nested, (dir / "a").string()}));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  test::writeFile(dir / "file", "x");
  const std::optional<std::string> failed =
      GitLaneContext::makeFolders({(dir / "file" / "below").string()});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find((dir / "file" / "below").string()), std::string::npos);
  EXPECT_THAT(
      [] {
        GitLaneContext::makeFolders({"/a", "relative"});
      },
      test::ThrowsCode("invalid_absolute_path", "directoryPath must be an absolute macOS path."));
}

}  // namespace
}  // namespace trevix
