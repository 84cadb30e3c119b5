// The catalogue's commands in the user's own checkout: the synchronisation of its default branch
// and the crash-safe recovery of its worktrees.

#include "platform/git/rivu_git_command_builder.h"

#include "platform/git/rivu_git_command_builder_p.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"

#include <utility>

namespace trevix {

namespace {

using namespace git_command_detail;

// Puts the directory through the absolute-path check under a fixed name. A relative path after -C
// would depend on the folder the host process happens to be in.
std::string folder(const std::string& directory) {
  return RivuPathSafety::requireAbsolutePath("attachedWorktreeDirectory", directory);
}

// Hooks and submodule recursion off for everything run in the user's checkout; signing too for
// the recovery, whose retained commits and merges are the host's scratch work.
Args inCheckout(const std::string& directory, Args arguments, bool signingOff = false) {
  // Git reads -c and -C only before the subcommand, so these come first. With /dev/null as the
  // hooks folder no hook file can be found. For directory /w, arguments {"version"} and signing
  // off, the result is: -c core.hooksPath=/dev/null -c submodule.recurse=false -c
  // commit.gpgSign=false -C /w version.
  Args all{"-c", "core.hooksPath=/dev/null", "-c", "submodule.recurse=false"};
  if (signingOff) all.insert(all.end(), {"-c", "commit.gpgSign=false"});
  all.insert(all.end(), {"-C", folder(directory)});
  all.insert(all.end(), std::make_move_iterator(arguments.begin()),
             std::make_move_iterator(arguments.end()));
  return all;
}

// Step "fetch" becomes the label "repository-attached-main-fetch". Without an explicit set only
// exit code 0 is accepted, so a git command that answers a question through its exit code must
// pass its own set. The timeout stays at the 600-second default of Shape.
RivuPlatformCommand synchronizationStep(std::string_view step, const std::string& checkout,
                                        Args arguments, std::set<int> exitCodes = {0}) {
  return command(
      "repository-attached-main-" + std::string(step), inCheckout(checkout, std::move(arguments)),
      RivuGitCommandBuilder::promptFreeEnvironment(), {.exitCodes = std::move(exitCodes)});
}

// The settings a single recovery step may change. It has no timeout, so recovery steps run under
// the 600-second default of Shape.
struct RecoveryShape {
  std::set<int> exitCodes{0};
  Environment environment;
  bool redactStandardOutput = false;
};

// Runs each recovery step with signing off and the LFS-skipping environment as its base, then lays
// the step's own variables over it.
RivuPlatformCommand recoveryStep(std::string_view step, const std::string& directory,
                                 Args arguments, RecoveryShape shape = {}) {
  Environment environment = RivuGitCommandBuilder::lfsSkippingEnvironment();
  // Assignment, not insertion: on a clash the step's value replaces the base value.
  for (auto& [key, value] : shape.environment) environment[key] = std::move(value);
  return command("repository-attached-recovery-" + std::string(step),
                 inCheckout(directory, std::move(arguments), true), std::move(environment),
                 {.exitCodes = std::move(shape.exitCodes),
                  .redactStandardOutput = shape.redactStandardOutput});
}

// Without a file the result is empty and git uses the worktree's own index. With one, the step
// reads and writes that file instead, which leaves the user's staged state alone.
Environment usingIndex(const std::optional<std::string>& indexFile) {
  if (!indexFile) return {};
  return {{"GIT_INDEX_FILE", RivuPathSafety::requireAbsolutePath("attachedIndexPath", *indexFile)}};
}

}  // namespace

// ---- Synchronisation ----------------------------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::attachedFetchTarget(const std::string& checkout,
                                                               const Descriptor& d,
                                                               const std::string& target) {
  // The target has no destination after a colon, so this step brings in objects without naming a
  // branch to move; attachedAdvanceDefault does the moving. FETCH_HEAD is left as the user had it,
  // and "--" keeps the store path from being read as an option.
  return synchronizationStep("fetch", checkout,
                             {"fetch", "--no-tags", "--no-recurse-submodules",
                              "--no-write-fetch-head", "--", d.objectStoreDirectory(), target});
}

// With -z each line ends in a NUL instead of a newline, so a parser must split on NUL; worktree
// paths that contain newlines then stay whole.
RivuPlatformCommand RivuGitCommandBuilder::attachedListWorktrees(const std::string& checkout) {
  return synchronizationStep("worktrees", checkout, {"worktree", "list", "--porcelain", "-z"});
}

// The ^{commit} suffix peels an annotated tag and fails for anything that is not a commit. Only
// exit code 0 is accepted, so a missing default branch is an error here, unlike a missing tracking
// reference in attachedReadTrackingTip.
RivuPlatformCommand RivuGitCommandBuilder::attachedReadDefaultTip(const std::string& checkout,
                                                                  const std::string& reference) {
  return synchronizationStep("revision", checkout,
                             {"rev-parse", "--verify", reference + "^{commit}"});
}

// Exit code 0 means yes and 1 means no, so both are valid answers, and callers must read the code
// rather than take acceptance for a yes. A commit counts as its own ancestor, so equal ids give 0.
RivuPlatformCommand RivuGitCommandBuilder::attachedIsAncestor(std::string_view step,
                                                              const std::string& checkout,
                                                              const std::string& ancestor,
                                                              const std::string& descendant) {
  return synchronizationStep(step, checkout, {"merge-base", "--is-ancestor", ancestor, descendant},
                             {0, 1});
}

// Moves the branch by fetching "target:reference". There is no leading "+", so git refuses an
// update of a branch that is not a fast-forward, and it also refuses to fetch into a branch
// checked out in a worktree. Adding "+" or using update-ref here would drop those two guards.
RivuPlatformCommand RivuGitCommandBuilder::attachedAdvanceDefault(const std::string& checkout,
                                                                  const Descriptor& d,
                                                                  const std::string& target,
                                                                  const std::string& reference) {
  return synchronizationStep(
      "advance-reference", checkout,
      {"fetch", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head", "--",
       d.objectStoreDirectory(), target + ":" + reference});
}

// A reference that does not exist makes rev-parse --verify exit with 128. Accepting that code lets
// a checkout without the tracking reference come back as a result instead of a failed command.
RivuPlatformCommand RivuGitCommandBuilder::attachedReadTrackingTip(const std::string& checkout,
                                                                   const std::string& tracking) {
  return synchronizationStep("tracking-revision", checkout,
                             {"rev-parse", "--verify", tracking + "^{commit}"}, {0, 128});
}

// The fourth argument makes this a compare-and-swap: git writes the target only while the
// reference still holds the expected id. If something else moved it in the meantime, the command
// fails and that newer value stays.
RivuPlatformCommand RivuGitCommandBuilder::attachedAdvanceTracking(const std::string& checkout,
                                                                   const std::string& tracking,
                                                                   const std::string& target,
                                                                   const std::string& expected) {
  return synchronizationStep("advance-tracking", checkout,
                             {"update-ref", tracking, target, expected});
}

// ---- Recovery -----------------------------------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::recoveryIndexPath(std::string_view step,
                                                             const std::string& directory) {
  // In a linked worktree .git is a file and the index lives in the main repository's private
  // folder, so git has to resolve the path. --path-format affects only the options after it and
  // must stay in front of --git-path. The absolute form suits usingIndex, which asks for an
  // absolute path.
  return recoveryStep(step, directory,
                      {"rev-parse", "--path-format=absolute", "--git-path", "index"});
}

RivuPlatformCommand RivuGitCommandBuilder::recoveryGitVersion(const std::string& directory) {
  return recoveryStep("git-version", directory, {"version"});
}

// Gives the commit id whether HEAD is attached or detached; recoveryReadBranch tells the two
// apart. A branch without any commit makes the step fail.
RivuPlatformCommand RivuGitCommandBuilder::recoveryReadHead(std::string_view step,
                                                            const std::string& directory) {
  return recoveryStep(step, directory, {"rev-parse", "HEAD"});
}

// Prints the full name, such as refs/heads/main. On a detached HEAD, --quiet turns the error into
// a silent exit code 1, so an empty output with code 1 means "no branch" and not a failure.
RivuPlatformCommand RivuGitCommandBuilder::recoveryReadBranch(std::string_view step,
                                                              const std::string& directory) {
  return recoveryStep(step, directory, {"symbolic-ref", "--quiet", "HEAD"}, {.exitCodes = {0, 1}});
}

// As with attachedIsAncestor, code 1 is the answer "no"; this variant runs under the recovery
// settings.
RivuPlatformCommand RivuGitCommandBuilder::recoveryIsAncestor(std::string_view step,
                                                              const std::string& directory,
                                                              const std::string& ancestor,
                                                              const std::string& descendant) {
  return recoveryStep(step, directory, {"merge-base", "--is-ancestor", ancestor, descendant},
                      {.exitCodes = {0, 1}});
}

// Stores the index as tree objects and prints the tree id, without touching working files or
// references. Git refuses while the index holds unmerged entries, so conflicts must be settled and
// staged first.
RivuPlatformCommand RivuGitCommandBuilder::recoveryWriteTree(
    std::string_view step, const std::string& directory,
    const std::optional<std::string>& indexFile) {
  return recoveryStep(step, directory, {"write-tree"}, {.environment = usingIndex(indexFile)});
}

// Gives a snapshot a valid index with no entries to start from. The file is a required argument
// here, unlike in recoveryWriteTree, because running this on the worktree's own index would drop
// everything the user has staged.
RivuPlatformCommand RivuGitCommandBuilder::recoveryEmptyIndex(const std::string& directory,
                                                              const std::string& indexFile) {
  return recoveryStep("empty-snapshot-index", directory, {"read-tree", "--empty"},
                      {.environment = usingIndex(indexFile)});
}

// --all records deletions as well as new and changed files. The "." is relative to the directory
// given to -C, so that must be the top of the worktree to cover all of it. Ignored files are left
// out; recoveryStageIgnored adds the chosen ones.
RivuPlatformCommand RivuGitCommandBuilder::recoveryStageAll(
    std::string_view step, const std::string& directory,
    const std::optional<std::string>& indexFile) {
  return recoveryStep(step, directory, {"add", "--all", "--", "."},
                      {.environment = usingIndex(indexFile)});
}

// The closing "--" makes git read both arguments as revisions even when a file has the same name.
// -z gives unquoted, NUL-terminated paths, which fit the literal paths recoveryIgnoredPaths takes.
RivuPlatformCommand RivuGitCommandBuilder::recoveryIncomingPaths(const std::string& directory,
                                                                 const std::string& from,
                                                                 const std::string& to) {
  return recoveryStep("incoming-paths", directory, {"diff", "--name-only", "-z", from, to, "--"});
}

// Narrows the given paths to those that exist as untracked, ignored files. The list must not be
// empty: with no path after "--", git lists every ignored file. Literal pathspecs make a name such
// as a[1].txt match only itself and not a1.txt.
RivuPlatformCommand RivuGitCommandBuilder::recoveryIgnoredPaths(
    const std::string& directory, const std::vector<std::string>& paths) {
  Args arguments{"ls-files", "--others", "--ignored", "--exclude-standard", "-z", "--"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  return recoveryStep("ignored-collision", directory, std::move(arguments),
                      {.environment = {{"GIT_LITERAL_PATHSPECS", "1"}}});
}

// Adds ignored files to the snapshot index, which git does only with --force. The paths come from
// a file, so their number is not bound by the command-line length limit; that file must separate
// them with NUL, not newlines.
RivuPlatformCommand RivuGitCommandBuilder::recoveryStageIgnored(const std::string& directory,
                                                                const std::string& indexFile,
                                                                const std::string& listFile) {
  Environment environment = usingIndex(indexFile);
  environment["GIT_LITERAL_PATHSPECS"] = "1";
  return recoveryStep("snapshot-ignored-collision", directory,
                      {"add", "--force", "--pathspec-from-file=" + listFile, "--pathspec-file-nul"},
                      {.environment = std::move(environment)});
}

RivuPlatformCommand RivuGitCommandBuilder::recoveryRetainCommit(std::string_view name,
                                                                const std::string& directory,
                                                                const std::string& tree,
                                                                const std::string& parent) {
  // Author, committer and both dates are fixed, so the same tree, parent and message give the same
  // commit id each time. A recovery that is repeated after a crash therefore arrives at the same
  // commit instead of making another one.
  const std::string identity(kCommitterName);
  const std::string email(kCommitterEmail);
  const std::string date(kRetainedCommitDate);
  // commit-tree only writes the object and prints its id. No reference points at it until
  // recoveryPinCommit runs, and until then git's garbage collection may remove it.
  return recoveryStep(
      "retain-" + std::string(name), directory,
      {"commit-tree", tree, "-p", parent, "-m", std::string(kRetainedCommitMessage)},
      {.environment = {{"GIT_AUTHOR_NAME", identity},
                       {"GIT_AUTHOR_EMAIL", email},
                       {"GIT_COMMITTER_NAME", identity},
                       {"GIT_COMMITTER_EMAIL", email},
                       {"GIT_AUTHOR_DATE", date},
                       {"GIT_COMMITTER_DATE", date}}});
}

// Passes no expected old value, so it creates the reference or overwrites it, and repeating it
// with the same commit changes nothing. Use recoveryAdvanceBranch where a concurrent move must be
// noticed.
RivuPlatformCommand RivuGitCommandBuilder::recoveryPinCommit(std::string_view name,
                                                             const std::string& directory,
                                                             const std::string& reference,
                                                             const std::string& commit) {
  return recoveryStep("pin-" + std::string(name), directory, {"update-ref", reference, commit});
}

// Merges inside the object store, so neither the index nor working files change. Code 0 is a clean
// merge and 1 a merge with conflicts; in both cases the output starts with the id of the written
// tree, and with conflicts the list of conflicted files follows it.
RivuPlatformCommand RivuGitCommandBuilder::recoveryMergeTrees(
    std::string_view stage, const std::string& directory,
    const std::optional<std::string>& mergeBase, const std::string& ours,
    const std::string& theirs) {
  Args arguments{"merge-tree", "--write-tree", "--no-messages"};
  // Without a given base git works one out from the history of the two sides, which requires both
  // to be commits.
  if (mergeBase) arguments.push_back("--merge-base=" + *mergeBase);
  arguments.insert(arguments.end(), {ours, theirs});
  return recoveryStep("merge-" + std::string(stage), directory, std::move(arguments),
                      {.exitCodes = {0, 1}});
}

// --detach checks out the commit itself, so the lane creates no branch and does not occupy one
// that another worktree may need. A relative lane path would be resolved against the directory
// given to -C.
RivuPlatformCommand RivuGitCommandBuilder::recoveryAddLane(std::string_view stage,
                                                           const std::string& directory,
                                                           const std::string& lane,
                                                           const std::string& ours) {
  return recoveryStep("create-" + std::string(stage) + "-lane", directory,
                      {"worktree", "add", "--detach", "--", lane, ours});
}

// MERGE_HEAD exists only while a merge is in progress, and each worktree has its own, so this must
// run in the lane. Code 1 means no merge is open. Git refuses to start a second merge over an open
// one, so a repeated run needs this answer before recoveryStartMerge.
RivuPlatformCommand RivuGitCommandBuilder::recoveryProbeMerge(std::string_view stage,
                                                              const std::string& lane) {
  return recoveryStep("probe-" + std::string(stage) + "-merge", lane,
                      {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}, {.exitCodes = {0, 1}});
}

// --no-commit stops before the merge commit, and --no-ff is needed beside it: a merge that could
// fast-forward would otherwise just move HEAD and leave no MERGE_HEAD for recoveryProbeMerge. Code
// 1 is accepted because stopping on conflicts is an expected outcome.
RivuPlatformCommand RivuGitCommandBuilder::recoveryStartMerge(std::string_view stage,
                                                              const std::string& lane,
                                                              const std::string& theirs) {
  return recoveryStep("prepare-" + std::string(stage) + "-conflicts", lane,
                      {"merge", "--no-commit", "--no-ff", "--no-edit", "--no-stat", theirs},
                      {.exitCodes = {0, 1}});
}

// The U filter keeps only unmerged index entries. A path disappears from the list once it is
// staged, whatever its content, so leftover markers need recoveryCheckMarkers.
RivuPlatformCommand RivuGitCommandBuilder::recoveryListConflicts(std::string_view step,
                                                                 const std::string& lane) {
  return recoveryStep(step, lane, {"diff", "--name-only", "--diff-filter=U", "-z"});
}

// diff --check exits with 2 when it finds something, and it reports whitespace errors as well as
// conflict markers, so the code alone does not prove a marker. Without cachedAgainst it looks at
// unstaged changes; with it, at what is staged relative to that revision.
RivuPlatformCommand RivuGitCommandBuilder::recoveryCheckMarkers(
    std::string_view step, const std::string& lane,
    const std::optional<std::string>& cachedAgainst) {
  Args arguments{"diff", "--no-color", "--check"};
  if (cachedAgainst) arguments.insert(arguments.end(), {"--cached", *cachedAgainst});
  return recoveryStep(step, lane, std::move(arguments), {.exitCodes = {0, 2}});
}

// A two-tree merge in the given index: entries that match current move on to merged, and git
// refuses if an entry it must change matches neither. -i skips the comparison with working files,
// and without -u none of them is written.
RivuPlatformCommand RivuGitCommandBuilder::recoveryPrepareIndex(const std::string& directory,
                                                                const std::string& indexFile,
                                                                const std::string& current,
                                                                const std::string& merged) {
  return recoveryStep("prepare-index", directory, {"read-tree", "-i", "-m", current, merged},
                      {.environment = usingIndex(indexFile)});
}

// The output holds the contents of the user's files and is therefore marked for redaction. The a/
// and b/ prefixes match the one leading folder that git apply strips by default in
// recoveryApplyPatch, and --binary includes the data needed to apply changes to binary files.
RivuPlatformCommand RivuGitCommandBuilder::recoveryWorkingPatch(const std::string& directory,
                                                                const std::string& from,
                                                                const std::string& to) {
  // Exact bytes whatever the user's configuration: no colour, no external diff or text
  // conversion, fixed prefixes, whole-tree paths, submodules as plain object ids.
  return recoveryStep("working-patch", directory,
                      {"-c", "diff.relative=false", "-c", "diff.noprefix=false", "diff",
                       "--no-color", "--binary", "--full-index", "--no-ext-diff", "--no-textconv",
                       "--src-prefix=a/", "--dst-prefix=b/", "--submodule=short", from, to, "--"},
                      {.redactStandardOutput = true});
}

// With checkOnly git tests the patch and writes nothing. The real run changes working files only,
// since neither --index nor --cached is given, and by default git applies the whole patch or none
// of it. nowarn lets the user's own whitespace through unchanged.
RivuPlatformCommand RivuGitCommandBuilder::recoveryApplyPatch(const std::string& directory,
                                                              const std::string& patchFile,
                                                              bool checkOnly) {
  Args arguments{"apply"};
  if (checkOnly) arguments.push_back("--check");
  arguments.insert(arguments.end(), {"--binary", "--whitespace=nowarn", patchFile});
  return recoveryStep(checkOnly ? "check-working-patch" : "apply-working-patch", directory,
                      std::move(arguments));
}

// --branch adds header records that start with "#", so a clean worktree still gives output; clean
// means no record of another kind. Untracked files are not reported.
RivuPlatformCommand RivuGitCommandBuilder::recoveryCleanStatus(const std::string& directory) {
  return recoveryStep("clean-status", directory,
                      {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=no"});
}

// Answers three questions in one process, in this order: the index path, the tree of head, the
// tree of target. A parser depends on that order, and --path-format must stay before --git-path.
RivuPlatformCommand RivuGitCommandBuilder::recoveryFastForwardReads(const std::string& directory,
                                                                    const std::string& head,
                                                                    const std::string& target) {
  return recoveryStep(
      "fast-forward-reads", directory,
      {"rev-parse", "--path-format=absolute", "--git-path", "index",
       RivuPathSafety::requireGitObjectId("attachedRecoveryHead", head) + "^{tree}",
       RivuPathSafety::requireGitObjectId("attachedDefaultRevision", target) + "^{tree}"});
}

// --symbolic-full-name affects only what follows it, so the first line is the commit id and the
// second the full branch name, for example refs/heads/main. A single process reads both, which
// leaves less room for a change between them.
RivuPlatformCommand RivuGitCommandBuilder::recoveryLockedState(const std::string& directory) {
  return recoveryStep("locked-state", directory,
                      {"rev-parse", "HEAD", "--symbolic-full-name", "HEAD"});
}

// Updates the given index and the working files from head to target. Local changes survive in
// paths that are equal in both revisions; where an update would overwrite one, git refuses. HEAD
// and its branch stay put until recoveryAdvanceBranch moves them.
RivuPlatformCommand RivuGitCommandBuilder::recoveryFastForward(const std::string& directory,
                                                               const std::string& indexFile,
                                                               const std::string& head,
                                                               const std::string& target) {
  return recoveryStep(
      "fast-forward", directory,
      {"read-tree", "-m", "-u", RivuPathSafety::requireGitObjectId("attachedRecoveryHead", head),
       RivuPathSafety::requireGitObjectId("attachedDefaultRevision", target)},
      {.environment = usingIndex(indexFile)});
}

// Moves only the reference and adds the message to its reflog; index and files are the business of
// recoveryFastForward. The expected id makes it fail if the branch has moved since it was read.
RivuPlatformCommand RivuGitCommandBuilder::recoveryAdvanceBranch(const std::string& directory,
                                                                 const std::string& reference,
                                                                 const std::string& target,
                                                                 const std::string& expected) {
  return recoveryStep("advance-reference", directory,
                      {"update-ref", "-m", "Trevix: synchronize completed work and retain edits",
                       reference, target, expected});
}

}  // namespace trevix
