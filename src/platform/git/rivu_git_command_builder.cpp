/*
 * Builds git command descriptions and runs none of them: a command method turns descriptors, lanes
 * and revisions into arguments, an environment and the exit codes that count as answers. Commands
 * on the shared bare repository use --git-dir, those on a lane's worktree or an attached checkout
 * use -C. The environments are layered, from prompt-free to LFS-skipping to the remote,
 * merge-index and commit-identity forms. The local merge methods are linked through one index
 * file: prepareLocalMergeIndex() fills it, the conflict and deletion methods work on it, and
 * writeLocalMergeTree() turns it into the tree for createLocalIntegrationCommit().
 */
#include "platform/git/rivu_git_command_builder.h"

#include "platform/git/rivu_git_command_builder_p.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"

#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace trevix {

namespace {

using namespace git_command_detail;

std::string objectId(const char* label, const std::string& value) {
  return RivuPathSafety::requireGitObjectId(label, value);
}

// B: the lane's branch without "refs/heads/".
std::string shortBranch(const RivuRepositoryLaneDescriptor& lane) {
  constexpr std::string_view prefix = "refs/heads/";
  const std::string& ref = lane.revisionRef();
  // Git wants the short name where it creates or checks out a branch: "-b refs/heads/x" would
  // create refs/heads/refs/heads/x. A ref outside refs/heads/ comes back unchanged.
  return ref.starts_with(prefix) ? ref.substr(prefix.size()) : ref;
}

// Verb "read", lane id "7" and tail "status" give "repository-read-7-status", so the same step on
// two lanes can be told apart.
std::string laneLabel(std::string_view verb, const RivuRepositoryLaneDescriptor& lane,
                      std::string_view tail) {
  return "repository-" + std::string(verb) + "-" + lane.id() + "-" + std::string(tail);
}

// Passed with -c, so the identity holds for one command and the user's own git configuration is
// neither needed nor changed.
std::string committerEmailSetting() {
  return "user.email=" + std::string(RivuGitCommandBuilder::kCommitterEmail);
}

std::string committerNameSetting() {
  return "user.name=" + std::string(RivuGitCommandBuilder::kCommitterName);
}

// A publication remote is a remote name or a locator without embedded credentials. The rule's
// messages never repeat the value.
std::string publicationRemoteArgument(const std::string& publicationRemote) {
  return RivuPathSafety::requireRemoteLocator(publicationRemote);
}

// The URL that a credential header is scoped to: the descriptor's locator when the command talks
// to the named remote, else the locator given on the command line.
std::string publicationTarget(const RivuRepositoryMaterializationDescriptor& d,
                              const std::string& publicationRemote) {
  // Git sends an http.<url>.extraHeader only with requests that match its URL, so a header scoped
  // to the wrong address would simply not be sent.
  return publicationRemote == d.remoteName() ? d.remoteLocator() : publicationRemote;
}

}  // namespace

// Keeps git from waiting for a person: terminal prompts are off, /usr/bin/false makes a password
// helper fail at once, and /usr/bin/true as editor accepts the prepared text unchanged. LC_ALL=C
// fixes the message language, on which RivuCheckpointWhitespace::reportedDartEndings() depends
// when it matches git's English wording.
Environment RivuGitCommandBuilder::promptFreeEnvironment() {
  return {
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GCM_INTERACTIVE", "Never"},
      {"GIT_ASKPASS", "/usr/bin/false"},
      {"SSH_ASKPASS", "/usr/bin/false"},
      {"GIT_EDITOR", "/usr/bin/true"},
      {"GIT_SEQUENCE_EDITOR", "/usr/bin/true"},
      {"LC_ALL", "C"},
  };
}

Environment RivuGitCommandBuilder::lfsSkippingEnvironment() {
  Environment env = promptFreeEnvironment();
  // Tells the Git LFS filter to leave its small pointer files in place on checkout, so the command
  // does not download the large content.
  env["GIT_LFS_SKIP_SMUDGE"] = "1";
  return env;
}

Environment RivuGitCommandBuilder::remoteEnvironment(const Descriptor& d,
                                                     const std::string& remoteUrl) {
  Environment env = lfsSkippingEnvironment();
  if (d.remoteAuthorizationHeader()) {
    // The header travels in GIT_CONFIG_* variables, which git reads like configuration, so it is
    // neither in the argument list nor written to a config file. A missing or blank header sets
    // none of them.
    const std::string header = text::trim(*d.remoteAuthorizationHeader());
    if (!header.empty()) {
      // The count tells git how many numbered key and value pairs to read; a second setting would
      // need index 1 and a count of 2.
      env["GIT_CONFIG_COUNT"] = "1";
      env["GIT_CONFIG_KEY_0"] = "http." + remoteUrl + ".extraHeader";
      env["GIT_CONFIG_VALUE_0"] = header;
    }
  }
  return env;
}

Environment RivuGitCommandBuilder::remoteEnvironment(const Descriptor& d) {
  return remoteEnvironment(d, d.remoteLocator());
}

Environment RivuGitCommandBuilder::localMergeEnvironment(const std::string& indexPath) {
  Environment env = lfsSkippingEnvironment();
  // A separate index file lets a merge be worked out without disturbing the index of a worktree.
  // Every step of one merge must be given the same path.
  env["GIT_INDEX_FILE"] = RivuPathSafety::requireAbsolutePath("localMergeIndexPath", indexPath);
  return env;
}

Environment RivuGitCommandBuilder::commitIdentityEnvironment(Instant time) {
  Environment env = lfsSkippingEnvironment();
  // Author and committer share the given time, so the commit does not depend on when git happens
  // to run.
  const std::string when = time.toIso8601();
  env["GIT_AUTHOR_NAME"] = std::string(kCommitterName);
  env["GIT_AUTHOR_EMAIL"] = std::string(kCommitterEmail);
  env["GIT_COMMITTER_NAME"] = std::string(kCommitterName);
  env["GIT_COMMITTER_EMAIL"] = std::string(kCommitterEmail);
  env["GIT_AUTHOR_DATE"] = when;
  env["GIT_COMMITTER_DATE"] = when;
  return env;
}

// ---- Object store and main line -----------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::cloneBareObjectStore(const Descriptor& d) {
  // A bare clone sets up no remote-tracking refs by itself. The --config mapping adds them, so
  // later fetches land under refs/remotes/ and leave the local refs/heads/ alone.
  return command(
      "repository-clone-object-store",
      {"-c", "clone.defaultRemoteName=" + d.remoteName(), "clone", "--bare", "--no-tags",
       "--config",
       "remote." + d.remoteName() + ".fetch=+refs/heads/*:refs/remotes/" + d.remoteName() + "/*",
       "--", d.remoteLocator(), d.objectStoreDirectory()},
      remoteEnvironment(d), {.timeout = kLong, .workingDirectory = d.repositoryRootDirectory()});
}

RivuPlatformCommand RivuGitCommandBuilder::probeBareObjectStore(const Descriptor& d) {
  // Git exits 128 when the folder is missing or holds no repository. Accepting that code lets the
  // caller tell this case from exit 0, where the output says "true" or "false".
  return command("repository-probe-object-store",
                 {"--git-dir", d.objectStoreDirectory(), "rev-parse", "--is-bare-repository"},
                 promptFreeEnvironment(), {.exitCodes = {0, 128}});
}

RivuPlatformCommand RivuGitCommandBuilder::readRemoteLocator(const Descriptor& d) {
  // get-url prints the address after any insteadOf rewriting from the git configuration, which can
  // differ from the raw setting.
  return command("repository-read-remote-locator",
                 {"--git-dir", d.objectStoreDirectory(), "remote", "get-url", d.remoteName()},
                 promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::fetchRemote(const Descriptor& d,
                                                       bool defaultBranchOnly) {
  const std::string& o = d.remoteName();
  // Pruning deletes tracking refs whose branch is gone from the remote, but only within the
  // refspec given, so the narrow form leaves the refs of other branches alone. The plus lets a
  // tracking ref follow a branch whose history was rewritten.
  std::string refspec = defaultBranchOnly
                            ? "+refs/heads/" + d.defaultBranchName() + ":" + d.upstreamRevisionRef()
                            : "+refs/heads/*:refs/remotes/" + o + "/*";
  return command("repository-fetch-remote",
                 {"--git-dir", d.objectStoreDirectory(), "fetch", "--prune", "--no-tags",
                  "--no-recurse-submodules", o, std::move(refspec)},
                 remoteEnvironment(d), {.timeout = kLong});
}

RivuPlatformCommand RivuGitCommandBuilder::resolveRevision(const Descriptor& d,
                                                           const std::string& reference) {
  const std::string ref = RivuPathSafety::requireGitReference("revisionRef", reference);
  // The ^{commit} suffix peels a tag to its commit and fails for an object that leads to none, so
  // the output is a commit id. No extra exit code is listed here, whereas probeBranch() takes a
  // missing ref as an answer.
  return command(
      "repository-resolve-revision",
      {"--git-dir", d.objectStoreDirectory(), "rev-parse", "--verify", ref + "^{commit}"},
      promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::probeBranch(const std::string& branchRef,
                                                       const Descriptor& d) {
  const std::string ref = RivuPathSafety::requireGitReference("branchRef", branchRef);
  // Exit 0 means the ref exists and 1 that it does not. With --verify the full name must match,
  // not just its last part.
  return command("repository-probe-ticket-branch",
                 {"--git-dir", d.objectStoreDirectory(), "show-ref", "--verify", "--quiet", ref},
                 promptFreeEnvironment(), {.exitCodes = {0, 1}});
}

RivuPlatformCommand RivuGitCommandBuilder::readLaneBranches(const Descriptor& d, const Lane& lane) {
  // Reads the local and the remote-tracking branch in one process. for-each-ref prints no line for
  // a ref that does not exist and still exits 0, so the caller must go by the name on each line
  // and not by the number of lines.
  const std::string remote = "refs/remotes/" + d.remoteName() + "/" + shortBranch(lane);
  return command(
      laneLabel("read", lane, "branches"),
      {"--git-dir", d.objectStoreDirectory(), "for-each-ref", "--format=%(objectname) %(refname)",
       lane.revisionRef(), RivuPathSafety::requireGitReference("remoteCheckpointRef", remote)},
      promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::verifyRevisionAncestor(const std::string& ancestor,
                                                                  const std::string& descendant,
                                                                  const Descriptor& d) {
  // Exit 0 means yes and 1 means no. A commit is its own ancestor, so equal revisions answer yes,
  // while a revision absent from the object store is an error and not a no.
  const std::string a = objectId("ancestorRevision", ancestor);
  const std::string b = objectId("descendantRevision", descendant);
  return command("repository-verify-revision-ancestor",
                 {"--git-dir", d.objectStoreDirectory(), "merge-base", "--is-ancestor", a, b},
                 lfsSkippingEnvironment(), {.exitCodes = {0, 1}});
}

RivuPlatformCommand RivuGitCommandBuilder::initializeLocalDefaultReference(const Descriptor& d) {
  // The empty expected value makes git refuse when the reference already exists.
  return command("repository-initialize-local-default-reference",
                 {"--git-dir", d.objectStoreDirectory(), "update-ref", d.mainLane().revisionRef(),
                  d.upstreamRevisionRef(), ""},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::advanceLocalDefaultReference(
    const Descriptor& d, const std::string& expectedRevision, const std::string& nextRevision) {
  // Git moves the ref only if it still holds the expected revision, so an update made in between
  // causes a failure instead of being overwritten.
  const std::string next = objectId("nextLocalDefaultRevision", nextRevision);
  const std::string expected = objectId("expectedLocalDefaultRevision", expectedRevision);
  return command("repository-advance-local-default-reference",
                 {"--git-dir", d.objectStoreDirectory(), "update-ref", d.mainLane().revisionRef(),
                  next, expected},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readRevisionFile(const Descriptor& d,
                                                            const std::string& filePath,
                                                            const std::string& revision) {
  // Reads from the object store, so no worktree is needed and uncommitted edits do not show. For a
  // folder, git prints a listing instead of failing; inspectRevisionPath() is what tells the two
  // apart.
  const std::string rev = objectId("fileRevision", revision);
  const std::string path =
      RivuPathSafety::requireRepositoryRelativePath("committedFilePath", filePath);
  return command("repository-read-revision-file",
                 {"--git-dir", d.objectStoreDirectory(), "show", rev + ":" + path},
                 promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::inspectRevisionPath(const Descriptor& d,
                                                               const std::string& filePath,
                                                               const std::string& revision) {
  const std::string rev = objectId("fileRevision", revision);
  const std::string path =
      RivuPathSafety::requireRepositoryRelativePath("committedFilePath", filePath);
  // For a path that is not in the revision ls-tree still exits 0, with empty output; otherwise it
  // gives mode, type and object id. --literal-pathspecs keeps a name that begins with a colon from
  // being read as pathspec syntax.
  return command("repository-inspect-revision-path",
                 {"--git-dir", d.objectStoreDirectory(), "--literal-pathspecs", "ls-tree", "-z",
                  rev, "--", path},
                 promptFreeEnvironment());
}

// ---- Warm lanes ----------------------------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::addDetachedWorktree(const Descriptor& d,
                                                               const Lane& lane) {
  // Git refuses to check out one branch in two worktrees; a detached lane holds the commit without
  // claiming the branch. This environment does not ask LFS to skip its downloads, unlike the one
  // for source lanes.
  return command(laneLabel("add", lane, "worktree"),
                 {"--git-dir", d.objectStoreDirectory(), "worktree", "add", "--detach",
                  lane.sourceDirectory(), lane.revisionRef()},
                 promptFreeEnvironment(), {.timeout = kLong});
}

RivuPlatformCommand RivuGitCommandBuilder::clearStaleWorktree(const Descriptor& d,
                                                              const Lane& lane) {
  // Git removes only an entry whose folder is gone; a folder that is there is never touched.
  return command(
      laneLabel("clear", lane, "stale-worktree"),
      {"--git-dir", d.objectStoreDirectory(), "worktree", "remove", lane.sourceDirectory()},
      promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::switchDetachedLane(const Lane& lane) {
  // Moves to whatever the lane's ref names now, so a lane catches up after the ref has moved. Git
  // refuses when local edits would be overwritten; restoreTrackedLane() discards those in tracked
  // files.
  return command(laneLabel("refresh", lane, "lane"),
                 {"-C", lane.sourceDirectory(), "switch", "--detach", lane.revisionRef()},
                 promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::restoreTrackedLane(const Lane& lane) {
  // Index and files are both reset to HEAD, so staged and unstaged edits are lost, and a new file
  // that was staged is removed. Untracked files stay.
  return command(laneLabel("restore", lane, "lane"),
                 {"-C", lane.sourceDirectory(), "restore", "--source=HEAD", "--staged",
                  "--worktree", "--", "."},
                 promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readTrackedLaneStatus(const Lane& lane) {
  // Untracked files are left out, so empty output only means that the tracked files match HEAD.
  // readCompleteLaneStatus() covers the rest.
  return command(laneLabel("read", lane, "status"),
                 {"-C", lane.sourceDirectory(), "status", "--porcelain=v1", "--untracked-files=no"},
                 promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::switchDetachedLaneToRevision(
    const Lane& lane, const std::string& revision) {
  // Goes to one exact commit, whatever the lane's ref names, and leaves LFS files as pointers,
  // unlike switchDetachedLane().
  const std::string rev = objectId("detachedLaneRevision", revision);
  return command(laneLabel("switch", lane, "lane-to-revision"),
                 {"-C", lane.sourceDirectory(), "switch", "--detach", rev},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readLaneRevision(const Lane& lane) {
  return command(laneLabel("read", lane, "revision"),
                 {"-C", lane.sourceDirectory(), "rev-parse", "--verify", "HEAD"},
                 promptFreeEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readLaneBranch(const Lane& lane) {
  // On a detached HEAD symbolic-ref exits 1 without a message, so that code is an answer: the lane
  // is on no branch.
  return command(laneLabel("read", lane, "branch"),
                 {"-C", lane.sourceDirectory(), "symbolic-ref", "--quiet", "HEAD"},
                 promptFreeEnvironment(), {.exitCodes = {0, 1}});
}

RivuPlatformCommand RivuGitCommandBuilder::probeLaneCommonDirectory(const Lane& lane) {
  // All worktrees of a repository share one common directory, so it shows which object store the
  // folder belongs to. The absolute form can be compared with a known path. Exit 128 means there
  // is no repository.
  return command(
      laneLabel("probe", lane, "lane"),
      {"-C", lane.sourceDirectory(), "rev-parse", "--path-format=absolute", "--git-common-dir"},
      promptFreeEnvironment(), {.exitCodes = {0, 128}});
}

RivuPlatformCommand RivuGitCommandBuilder::probeLane(const Lane& lane) {
  // Asks three questions in one process, answered one per line in argument order: the common
  // directory, the path of MERGE_HEAD and the full ref name of HEAD. The path is printed whether
  // or not the file exists, so the caller has to test for it. A detached HEAD is printed as
  // "HEAD".
  return command(laneLabel("probe", lane, "lane"),
                 {"-C", lane.sourceDirectory(), "rev-parse", "--path-format=absolute",
                  "--git-common-dir", "--git-path", "MERGE_HEAD", "--symbolic-full-name", "HEAD"},
                 promptFreeEnvironment(), {.exitCodes = {0, 128}});
}

// With -z, records end in NUL and paths are not quoted. With rename detection off, a moved file
// shows as one deletion and one addition, so no record carries a second path.
RivuPlatformCommand RivuGitCommandBuilder::readLaneState(const Lane& lane) {
  // The lane's index keeps git's untracked cache (for this listing of every untracked file):
  // a later read looks again only into folders that changed since, instead of the whole tree.
  // Every untracked file is still listed. Of the branch lines only HEAD is read: no walk of the
  // history for counts ahead of and behind an upstream.
  return command(laneLabel("read", lane, "state"),
                 {"-C", lane.sourceDirectory(), "-c", "core.untrackedCache=true", "-c",
                  "status.showUntrackedFiles=all", "status", "--porcelain=v2", "-z", "--branch",
                  "--no-ahead-behind", "--untracked-files=all", "--no-renames"},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readTrackedChangesOf(
    const Lane& lane, const std::vector<std::string>& paths) {
  Args args{"-C",
            lane.sourceDirectory(),
            "--literal-pathspecs",
            "diff",
            "HEAD",
            "--no-renames",
            "--name-only",
            "-z",
            "--diff-filter=ACDMRTUXB",
            "--"};
  // The paths follow "--", so none can be read as an option, and --literal-pathspecs makes each
  // match as written. An empty list leaves no pathspec, and git then compares the whole tree, as
  // in readTicketTrackedChanges(), whose label this command shares.
  for (const std::string& path : paths) {
    args.push_back(RivuPathSafety::requireRepositoryRelativePath("changedPath", path));
  }
  return command("repository-read-ticket-tracked-changes", std::move(args),
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readCompleteLaneStatus(const Lane& lane) {
  // Untracked files are listed one by one instead of folded into their folder: a new folder with
  // three files gives three lines.
  return command(
      laneLabel("read", lane, "complete-status"),
      {"-C", lane.sourceDirectory(), "status", "--porcelain=v1", "--untracked-files=all"},
      lfsSkippingEnvironment());
}

// ---- Source lanes --------------------------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::addTicketWorktree(const std::string& baseRevision,
                                                             bool createBranch, const Descriptor& d,
                                                             const Lane& lane) {
  // The base must be a valid id in both cases, though only a new branch uses it. With -b git
  // creates the branch there and refuses if the name is taken; otherwise the lane opens at the
  // existing branch's own tip.
  const std::string base = objectId("baseRevision", baseRevision);
  Args args{"--git-dir", d.objectStoreDirectory(), "worktree", "add"};
  if (createBranch) {
    args.insert(args.end(), {"-b", shortBranch(lane), lane.sourceDirectory(), base});
  } else {
    args.insert(args.end(), {lane.sourceDirectory(), shortBranch(lane)});
  }
  return command(laneLabel("add", lane, "worktree"), std::move(args), lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::switchSourceLaneToNewBranch(
    const std::string& baseRevision, const Lane& lane) {
  // The first -c is a git setting that turns hooks off, as no hook can be found under /dev/null.
  // The second belongs to switch: it creates the branch and fails if the branch already exists.
  const std::string base = objectId("sourceLaneBaseRevision", baseRevision);
  return command(laneLabel("switch", lane, "to-new-branch"),
                 {"-C", lane.sourceDirectory(), "-c", "core.hooksPath=/dev/null", "switch",
                  "--no-guess", "-c", shortBranch(lane), base},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::switchSourceLaneToExistingBranch(const Lane& lane) {
  // Without --no-guess git could create a local branch from a remote one of the same name; with
  // it, a missing branch is an error.
  return command(laneLabel("switch", lane, "to-existing-branch"),
                 {"-C", lane.sourceDirectory(), "-c", "core.hooksPath=/dev/null", "switch",
                  "--no-guess", shortBranch(lane)},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::fastForwardTicketLane(const Lane& lane,
                                                                 const std::string& reference) {
  // Git refuses this when the lane has commits that the reference lacks, so the step never creates
  // a merge commit.
  const std::string ref =
      RivuPathSafety::requireGitReference("ticketFastForwardRevisionRef", reference);
  return command("repository-fast-forward-ticket-lane",
                 {"-C", lane.sourceDirectory(), "-c", "core.hooksPath=/dev/null", "merge",
                  "--ff-only", "--no-edit", ref},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::mergeDefaultIntoTicketLane(
    const std::string& mainLineRevision, const Lane& lane, const std::string& message) {
  // Conflicts end the merge with exit 1, which is accepted: the unfinished merge stays in the
  // lane, to be read with readUnmergedTicketPaths() or undone with abortSourceLaneMerge(). --no-ff
  // asks for a merge commit even where a fast-forward would do, but if the lane already contains
  // the revision, git exits 0 without a commit.
  const std::string rev = objectId("ticketDefaultRevision", mainLineRevision);
  const std::string text = RivuPathSafety::requireCommitMessage(message);
  // Its summary of what changed (every path, whole, on a wide line) tells the caller whether the
  // lane needs another look, without a diff of its own. No automatic maintenance after it (a
  // process of its own): the merge adds a handful of objects, and the fetches and checkpoint
  // commits that come as often still run it for the shared object store.
  Environment env = lfsSkippingEnvironment();
  env["COLUMNS"] = "4096";
  return command("repository-merge-default-into-ticket-lane",
                 {"-C", lane.sourceDirectory(), "-c", "core.hooksPath=/dev/null", "-c",
                  "maintenance.auto=false", "-c", committerNameSetting(), "-c",
                  committerEmailSetting(), "merge", "--stat",
                  "--no-ff", "--no-edit", "--no-verify", "--no-gpg-sign", "-m", text, rev},
                 std::move(env), {.exitCodes = {0, 1}});
}

RivuPlatformCommand RivuGitCommandBuilder::abortSourceLaneMerge(const Lane& lane) {
  // Works only while a merge is in progress, which readTicketMergeHead() can tell beforehand; git
  // reports an error otherwise.
  return command(
      "repository-abort-source-lane-merge",
      {"-C", lane.sourceDirectory(), "-c", "core.hooksPath=/dev/null", "merge", "--abort"},
      lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readTicketMergeHead(const Lane& lane) {
  // MERGE_HEAD exists only during an unfinished merge, so exit 128 is accepted as the answer that
  // none is running. On exit 0 the output is the commit being merged.
  return command("repository-read-ticket-merge-head",
                 {"-C", lane.sourceDirectory(), "rev-parse", "--verify", "MERGE_HEAD"},
                 lfsSkippingEnvironment(), {.exitCodes = {0, 128}});
}

RivuPlatformCommand RivuGitCommandBuilder::readUnmergedTicketPaths(const Lane& lane) {
  // The U filter keeps the paths that the index still holds as unmerged, so a path drops out as
  // soon as it is staged, whether or not its conflict text was edited.
  return command(
      "repository-read-unmerged-ticket-paths",
      {"-C", lane.sourceDirectory(), "diff", "--name-only", "-z", "--diff-filter=U", "--"},
      lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readTicketTrackedChanges(const Lane& lane) {
  // Comparing with HEAD covers staged and unstaged edits alike. Untracked files are not part of a
  // diff; readTicketUntrackedPaths() supplies them.
  return command("repository-read-ticket-tracked-changes",
                 {"-C", lane.sourceDirectory(), "diff", "HEAD", "--no-renames", "--name-only", "-z",
                  "--diff-filter=ACDMRTUXB", "--"},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readTicketUntrackedPaths(const Lane& lane) {
  // --exclude-standard applies the ignore rules, without which ignored build output would be
  // listed too.
  return command(
      "repository-read-ticket-untracked-paths",
      {"-C", lane.sourceDirectory(), "ls-files", "--others", "--exclude-standard", "-z", "--"},
      lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::removeSourceWorktree(const Descriptor& d,
                                                                const Lane& lane) {
  // --force makes git remove a worktree even with modified or untracked files in it, so whatever
  // was not committed is lost. The branch stays until deleteSourceBranch().
  return command(laneLabel("remove", lane, "worktree"),
                 {"--git-dir", d.objectStoreDirectory(), "worktree", "remove", "--force",
                  lane.sourceDirectory()},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::deleteSourceBranch(const Descriptor& d,
                                                              const std::string& expectedRevision,
                                                              const Lane& lane) {
  // Git deletes the ref only while it still names this revision, so a commit made in the meantime
  // keeps the branch. update-ref does not look at whether a worktree has the branch checked out,
  // so the worktree should be removed first.
  const std::string expected = objectId("expectedSourceBranchRevision", expectedRevision);
  return command(
      laneLabel("delete", lane, "branch"),
      {"--git-dir", d.objectStoreDirectory(), "update-ref", "-d", lane.revisionRef(), expected},
      lfsSkippingEnvironment());
}

// ---- Checkpoints ---------------------------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::verifyCheckpointBaseAncestor(
    const std::string& baseRevision, const Lane& lane) {
  // Exit 1 tells that the lane's history does not contain the base, for example after a reset to
  // an older commit.
  const std::string base = objectId("baseRevision", baseRevision);
  return command("repository-verify-checkpoint-base",
                 {"-C", lane.sourceDirectory(), "merge-base", "--is-ancestor", base, "HEAD"},
                 lfsSkippingEnvironment(), {.exitCodes = {0, 1}});
}

RivuPlatformCommand RivuGitCommandBuilder::stageEntireTicketLane(const Lane& lane) {
  // The :/ pathspec stands for the root of the worktree, and -A records deletions as well as new
  // and changed files. Ignored files stay out.
  return command("repository-stage-entire-ticket-lane",
                 {"-C", lane.sourceDirectory(), "add", "-A", "--", ":/"}, lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::stageTicketLanePaths(
    const Lane& lane, const std::vector<std::string>& paths) {
  // Plumbing, not `add`: it takes exactly the paths named, with no walk of the tree to match them.
  Args args{"-C", lane.sourceDirectory(), "update-index", "--add", "--remove", "--replace", "--"};
  // --remove drops a path whose file is gone, so the list may include deletions, and --replace
  // lets a file take the place of a folder of the same name or the reverse. An empty list stages
  // nothing.
  for (const std::string& path : paths) {
    args.push_back(RivuPathSafety::requireRepositoryRelativePath("stagedPath", path));
  }
  return command("repository-stage-entire-ticket-lane", std::move(args), lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readStagedCheckpointPaths(const Lane& lane) {
  // Each entry is a status letter and a path, both ended by NUL. With rename detection off there
  // is no second path, so the fields can be read in pairs.
  return command("repository-read-staged-checkpoint-paths",
                 {"-C", lane.sourceDirectory(), "diff", "--cached", "--no-renames", "--name-status",
                  "-z", "--diff-filter=ACDMRTUXB"},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::checkStagedCheckpoint(
    const std::optional<std::string>& baseRevision, const Lane& lane) {
  // Without a base the index is compared with HEAD; with one, problems committed since that base
  // show as well. Git exits 2 when it finds whitespace problems, and its report is in the form
  // that RivuCheckpointWhitespace parses.
  Args args{"-C", lane.sourceDirectory(), "diff", "--cached", "--check"};
  if (baseRevision) args.push_back(objectId("checkpointCheckBaseRevision", *baseRevision));
  return command("repository-check-staged-ticket-checkpoint", std::move(args),
                 lfsSkippingEnvironment(), {.exitCodes = {0, 2}});
}

RivuPlatformCommand RivuGitCommandBuilder::probeStagedCheckpoint(const Lane& lane) {
  // Exit 1 means something is staged and 0 that the index equals HEAD. Asking first matters
  // because git normally refuses a commit that changes nothing.
  return command("repository-probe-staged-checkpoint",
                 {"-C", lane.sourceDirectory(), "diff", "--cached", "--quiet", "--exit-code"},
                 lfsSkippingEnvironment(), {.exitCodes = {0, 1}});
}

RivuPlatformCommand RivuGitCommandBuilder::commitCheckpoint(const Lane& lane,
                                                            const std::string& message) {
  // Commits the index as it stands, so staging comes first. The hooks path also silences hooks
  // that --no-verify leaves running, such as post-commit, and signing is off because it could wait
  // for a passphrase.
  const std::string text = RivuPathSafety::requireCommitMessage(message);
  return command("repository-commit-ticket-checkpoint",
                 {"-C", lane.sourceDirectory(), "-c", "core.hooksPath=/dev/null", "-c",
                  committerNameSetting(), "-c", committerEmailSetting(), "commit", "--quiet",
                  "--no-verify", "--no-gpg-sign", "-m", text},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readLaneChanges(const std::string& fromRevision,
                                                           const std::string& toRevision,
                                                           const Lane& lane) {
  // The raw format gives both modes and both object ids for each path, and --no-abbrev keeps the
  // ids whole so they can be used for lookups.
  const std::string from = objectId("laneChangesFromRevision", fromRevision);
  const std::string to = objectId("laneChangesToRevision", toRevision);
  return command(laneLabel("read", lane, "changes"),
                 {"-C", lane.sourceDirectory(), "diff", "--raw", "-z", "--no-renames",
                  "--no-abbrev", from, to, "--"},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::readCandidateCheckpointPaths(
    const std::string& baseRevision, const std::string& commitRevision, const Lane& lane) {
  // Compares the two end points only: a file that was changed and then changed back between them
  // is not listed.
  const std::string base = objectId("checkpointBaseRevision", baseRevision);
  const std::string commit = objectId("checkpointCommitRevision", commitRevision);
  return command("repository-read-candidate-checkpoint-paths",
                 {"-C", lane.sourceDirectory(), "diff", "--no-renames", "--name-only", "-z", base,
                  commit, "--"},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::pushSourceCheckpoint(const Descriptor& d,
                                                                const Lane& lane) {
  // The refspec has no plus, so a push that would drop commits the remote branch already has is
  // refused. --set-upstream also records the remote branch as the upstream of the lane's branch.
  return command(laneLabel("push", lane, "checkpoint"),
                 {"-C", lane.sourceDirectory(), "push", "--porcelain", "--set-upstream",
                  d.remoteName(), "HEAD:" + lane.revisionRef()},
                 remoteEnvironment(d), {.timeout = kLong});
}

// ---- Local integration ---------------------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::checkCandidateDiff(const std::string& candidateBase,
                                                              const std::string& candidate,
                                                              const Descriptor& d) {
  // Three dots compare the candidate with the merge base of the two revisions, so whitespace
  // problems that came in on the other side alone are not counted against it.
  const std::string base = objectId("candidateBaseRevision", candidateBase);
  const std::string cand = objectId("candidateRevision", candidate);
  return command("repository-check-candidate-diff",
                 {"--git-dir", d.objectStoreDirectory(), "diff", "--check", base + "..." + cand},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::prepareLocalMergeIndex(
    const std::string& candidateBase, const std::string& candidate,
    const std::string& currentMainLineRevision, const Descriptor& d, const std::string& indexPath) {
  const std::string base = objectId("candidateBaseRevision", candidateBase);
  const std::string current = objectId("currentDefaultRevision", currentMainLineRevision);
  const std::string cand = objectId("candidateRevision", candidate);
  // The trees become stages 1, 2 and 3, so the order base, current main line, candidate matters.
  // -i skips the check against work-tree files. A path edited on one side only is settled at once;
  // others, such as one deleted on a single side, stay unmerged for the next steps.
  return command(
      "repository-prepare-local-merge-index",
      {"--git-dir", d.objectStoreDirectory(), "read-tree", "-m", "-i", base, current, cand},
      localMergeEnvironment(indexPath));
}

RivuPlatformCommand RivuGitCommandBuilder::readLocalMergeConflicts(const Descriptor& d,
                                                                   const std::string& indexPath) {
  // One path can give up to three entries, one per stage, so they have to be grouped by path. A
  // missing stage means that the base or that side has no such file.
  return command("repository-read-local-merge-conflicts",
                 {"--git-dir", d.objectStoreDirectory(), "ls-files", "--unmerged", "-z"},
                 localMergeEnvironment(indexPath));
}

RivuPlatformCommand RivuGitCommandBuilder::resolveTrivialLocalMergeDeletion(
    const Descriptor& d, const std::string& indexPath, const std::string& filePath) {
  // --force-remove drops all stages of the path, even if a file of that name exists on disk.
  // Whether deletion is the right outcome is for the caller to decide beforehand.
  const std::string path =
      RivuPathSafety::requireRepositoryRelativePath("trivialMergeDeletionPath", filePath);
  // The per-launch temporary folder is a scratch work tree, so no checkout is touched.
  return command("repository-resolve-trivial-local-merge-deletion",
                 {"--git-dir", d.objectStoreDirectory(), "--work-tree", d.temporaryRootDirectory(),
                  "update-index", "--force-remove", "--", path},
                 localMergeEnvironment(indexPath));
}

RivuPlatformCommand RivuGitCommandBuilder::writeLocalMergeTree(const Descriptor& d,
                                                               const std::string& indexPath) {
  // write-tree fails while an unmerged entry is left, so each conflict must be settled in this
  // index first. The printed id is the tree that createLocalIntegrationCommit() takes.
  return command("repository-write-local-merge-tree",
                 {"--git-dir", d.objectStoreDirectory(), "write-tree"},
                 localMergeEnvironment(indexPath));
}

RivuPlatformCommand RivuGitCommandBuilder::createLocalIntegrationCommit(
    const Descriptor& d, const std::string& message, const std::string& parentRevision,
    Instant time, const std::string& tree, const std::optional<std::string>& candidateRevision) {
  const std::string treeId = objectId("localIntegrationTree", tree);
  const std::string parent = objectId("localIntegrationParent", parentRevision);
  std::optional<std::string> candidate;
  if (candidateRevision) {
    candidate = objectId("localIntegrationCandidateParent", *candidateRevision);
  }
  const std::string text = RivuPathSafety::requireCommitMessage(message);
  Args args{"--git-dir", d.objectStoreDirectory(), "commit-tree", treeId, "-p", parent};
  // The main line goes first, so a first-parent walk follows it. Parent X with candidate Y gives
  // "-p X -p Y"; with candidate X, or none, there is just "-p X".
  if (candidate && *candidate != parent) args.insert(args.end(), {"-p", *candidate});
  args.insert(args.end(), {"-m", text});
  // commit-tree writes the commit object and prints its id, but no branch moves until a step such
  // as advanceLocalDefaultReference() points one at it.
  return command("repository-create-local-integration-commit", std::move(args),
                 commitIdentityEnvironment(time));
}

// ---- Publication ---------------------------------------------------------------------------

RivuPlatformCommand RivuGitCommandBuilder::readAttachedPublicationRemote(const Descriptor& d) {
  // Git matches the pattern against keys whose section and variable are lowercased and whose
  // subsection (the remote's name) is kept, so only the name needs its specials escaped.
  std::string name;
  // A remote named "my.fork" becomes "my\.fork"; unescaped, the dot would also match the settings
  // of a remote named "my-fork".
  for (const char c : d.remoteName()) {
    if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) name += '\\';
    name += c;
  }
  // Asks for url and pushurl in one process, and exit 1 means neither is set. The output is
  // redacted because a configured address can contain a password.
  return command("repository-read-attached-publication-remote",
                 {"-C", d.remoteLocator(), "config", "--null", "--get-regexp",
                  "^remote\\." + name + "\\.(pushurl|url)$"},
                 promptFreeEnvironment(), {.exitCodes = {0, 1}, .redactStandardOutput = true});
}

RivuPlatformCommand RivuGitCommandBuilder::readPublishedMain(const Descriptor& d,
                                                             const std::string& publicationRemote) {
  const std::string remote = publicationRemoteArgument(publicationRemote);
  // Git exits 2 here when the remote has no such branch, as in an empty repository. Redacted index
  // 5 is the remote, counted from zero after --git-dir, its path, ls-remote, --exit-code and "--";
  // an argument added before it would shift the index.
  return command("repository-verify-published-main",
                 {"--git-dir", d.objectStoreDirectory(), "ls-remote", "--exit-code", "--", remote,
                  "refs/heads/" + d.defaultBranchName()},
                 remoteEnvironment(d, publicationTarget(d, remote)),
                 {.exitCodes = {0, 2}, .timeout = kLong, .redacted = {5}});
}

RivuPlatformCommand RivuGitCommandBuilder::fetchPublicationDefault(
    const Descriptor& d, const std::string& publicationRemote) {
  const std::string remote = publicationRemoteArgument(publicationRemote);
  const std::string& branch = d.defaultBranchName();
  // The refs/remotes/trevix-publication/ folder keeps this tip apart from the refs that
  // fetchRemote() updates and prunes. The remote is again argument 5, here after --git-dir, its
  // path, fetch, --no-tags and "--".
  return command("repository-fetch-publication-main",
                 {"--git-dir", d.objectStoreDirectory(), "fetch", "--no-tags", "--", remote,
                  "refs/heads/" + branch + ":refs/remotes/trevix-publication/" + branch},
                 remoteEnvironment(d, publicationTarget(d, remote)),
                 {.timeout = kLong, .redacted = {5}});
}

RivuPlatformCommand RivuGitCommandBuilder::mergePublicationTree(
    const Descriptor& d, const std::string& publicationMainRevision,
    const std::string& remoteRevision) {
  // The merge happens in the object store alone: git writes a tree and leaves every index,
  // worktree and ref as it was. --no-messages keeps conflict notes out of the output that carries
  // the tree id.
  const std::string main = objectId("publicationMainRevision", publicationMainRevision);
  const std::string remote = objectId("publicationRemoteRevision", remoteRevision);
  return command("repository-merge-publication-tree",
                 {"--git-dir", d.objectStoreDirectory(), "merge-tree", "--write-tree",
                  "--no-messages", main, remote},
                 lfsSkippingEnvironment());
}

RivuPlatformCommand RivuGitCommandBuilder::pushManagedMainLane(const Descriptor& d,
                                                               const std::string& publicationRemote,
                                                               const std::string& revision) {
  // The remote has to stay at argument 5, as in the other two publication commands, for the
  // redaction to cover it.
  const std::string remote = publicationRemoteArgument(publicationRemote);
  return command("repository-push-managed-main-lane",
                 {"--git-dir", d.objectStoreDirectory(), "push", "--porcelain", "--", remote,
                  revision + ":refs/heads/" + d.defaultBranchName()},
                 remoteEnvironment(d, publicationTarget(d, remote)),
                 {.timeout = kLong, .redacted = {5}});
}

}  // namespace trevix
