/*
 * Runs git commands for the lane operations and records their results in a trail, which later
 * becomes part of the operation's result. Where a repository's own files can answer a question,
 * the readers in lane_steps look there first and save a git process; an answer they cannot vouch
 * for comes back as none or unknown, and the caller turns to git. Other helpers serialise work
 * under the integration lock, clear stale worktree entries, build runners for remote access and
 * word failures. GitCommitFacts remembers positive answers about pairs of commits, so that they
 * need not be asked again.
 */
#include "platform/git/git_lane_context.h"

#include "base/async/timeout.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_hub_credential_fallback_runner.h"
#include "platform/git/rivu_git_remote_read_runner.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <filesystem>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// Keeps the credential fallback runner alive as long as the read runner that calls it.
class OwningRemoteReadRunner final : public RivuPlatformCommandRunner {
 public:
  OwningRemoteReadRunner(RivuPlatformCommandRunner& platform, Clock& clock)
      : m_fallback(platform, clock, RivuGitHubCredentialFallbackRunner::processEnvironment()),
        m_reader(m_fallback, clock) {}

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    return m_reader.run(std::move(command));
  }

 private:
  // Must be declared before m_reader: members are built in this order and destroyed in reverse,
  // and m_reader is constructed from this one.
  RivuGitHubCredentialFallbackRunner m_fallback;
  RivuGitRemoteReadRunner m_reader;
};

// The object store's entry for a worktree at `laneDirectory` whose folder is gone: git keeps the
// path of the worktree's ".git" file in "worktrees/<name>/gitdir".
bool hasStaleWorktreeEntry(const std::string& objectStore, const std::string& laneDirectory) {
  namespace fs = std::filesystem;
  // A folder that still exists, or something else in its place, is not stale. Without this test
  // the entry of a live worktree would match below and be cleared.
  if (entryKind(laneDirectory) != EntryKind::Missing) return false;
  const fs::path entries = fs::path(objectStore) / "worktrees";
  if (entryKind(entries) != EntryKind::Folder) return false;
  // The lane folder is gone, so a full canonical path could not be formed. weakly_canonical
  // resolves the part that exists and keeps the rest, which lets a path through a symbolic link
  // match the one git wrote down.
  const fs::path expected = fs::weakly_canonical(fs::path(laneDirectory) / ".git");
  for (const FolderEntry& entry : listFolder(entries)) {
    const fs::path gitdir = entries / entry.name / "gitdir";
    if (entry.kind != EntryKind::Folder || entryKind(gitdir) != EntryKind::File) continue;
    if (fs::weakly_canonical(text::trim(readRegularFile(gitdir))) == expected) return true;
  }
  return false;
}

}  // namespace

// The fact store starts empty, so the first question about a pair of commits finds no answer
// there.
GitLaneContext::GitLaneContext(RivuPlatformCommandRunner& runner, Clock& clock,
                               RivuRepositoryIntegrationLock integrationLock,
                               RivuMainChatLaneStateStore laneStateStore,
                               RivuCanonicalPathVerifier pathVerifier)
    : m_runner(runner),
      m_clock(clock),
      m_integrationLock(std::move(integrationLock)),
      m_laneStateStore(std::move(laneStateStore)),
      m_pathVerifier(std::move(pathVerifier)),
      m_facts(std::make_shared<GitCommitFacts>()) {}

// The result is copied into the trail whether the command succeeded or not, so a later failure
// carries its whole history. The trail is held by reference across the wait and has to outlive the
// task.
QCoro::Task<RivuPlatformCommandResult> GitLaneContext::run(RivuPlatformCommand command,
                                                           Trail& trail) const {
  RivuPlatformCommandResult result = co_await m_runner.run(std::move(command));
  trail.push_back(result);
  co_return result;
}

// Both runs are created before either is awaited and may overlap, so neither command may depend on
// the other's effect. The trail receives them in argument order, whichever ends first.
QCoro::Task<std::pair<RivuPlatformCommandResult, RivuPlatformCommandResult>>
GitLaneContext::runTogether(RivuPlatformCommand first, RivuPlatformCommand second,
                            Trail& trail) const {
  std::vector<QCoro::Task<RivuPlatformCommandResult>> runs;
  runs.push_back(m_runner.run(std::move(first)));
  runs.push_back(m_runner.run(std::move(second)));
  QCoro::Task<std::vector<RivuPlatformCommandResult>> both = whenAll(std::move(runs));
  std::vector<RivuPlatformCommandResult> results = co_await std::move(both);
  // Copy into the trail before the results are moved out below; the other way round the trail
  // would hold emptied entries.
  trail.insert(trail.end(), results.begin(), results.end());
  co_return std::pair{std::move(results[0]), std::move(results[1])};
}

// Tries the worktree's files first. In that case no command ran: the trail is unchanged and
// `command` is empty, so callers must not count on having one.
QCoro::Task<lane_steps::ProbedLane> GitLaneContext::probeLane(
    const RivuRepositoryLaneDescriptor& lane, Trail& trail) const {
  if (auto read = lane_steps::readLaneProbe(lane.sourceDirectory())) {
    co_return lane_steps::ProbedLane{.probe = std::move(*read), .command = std::nullopt};
  }
  RivuPlatformCommandResult probe = co_await run(RivuGitCommandBuilder::probeLane(lane), trail);
  lane_steps::LaneProbe found = lane_steps::laneProbe(probe);
  co_return lane_steps::ProbedLane{.probe = std::move(found), .command = std::move(probe)};
}

// The arguments are taken by value because the caller's own may be gone by the time the lock is
// granted. The body runs inside the lock's run call.
QCoro::Task<GitLaneContext::Result> GitLaneContext::underIntegrationLock(
    std::string repositoryRootDirectory, IntegrationLockContext context, LockedBody body) const {
  RivuRepositoryIntegrationLock lock = m_integrationLock;  // copies share one waiter table
  Result result = co_await lock.run<Result>(std::move(context), std::move(repositoryRootDirectory),
                                            std::move(body));
  co_return result;
}

// An empty return means that there was nothing to clear or that clearing worked. A value is the
// failed command, so a caller must not read "has a value" as success.
QCoro::Task<std::optional<RivuPlatformCommandResult>> GitLaneContext::clearStaleWorktree(
    const RivuRepositoryMaterializationDescriptor& descriptor,
    const RivuRepositoryLaneDescriptor& lane, Trail& trail) const {
  if (!hasStaleWorktreeEntry(descriptor.objectStoreDirectory(), lane.sourceDirectory())) {
    co_return std::nullopt;
  }
  RivuPlatformCommandResult cleared =
      co_await run(RivuGitCommandBuilder::clearStaleWorktree(descriptor, lane), trail);
  if (cleared.succeeded()) co_return std::nullopt;
  co_return cleared;
}

// The runner works through this context's platform runner and clock, which therefore have to
// outlive it.
std::unique_ptr<RivuPlatformCommandRunner> GitLaneContext::remoteReadRunner() const {
  return std::make_unique<OwningRemoteReadRunner>(m_runner, m_clock);
}

std::unique_ptr<RivuGitHubCredentialFallbackRunner> GitLaneContext::remoteCredentialRunner() const {
  return std::make_unique<RivuGitHubCredentialFallbackRunner>(
      m_runner, m_clock, RivuGitHubCredentialFallbackRunner::processEnvironment());
}

// Collects the paths that differ from HEAD. With changed {a}, unmerged {b}, untracked {c} and
// uncertain {d, e}, where git finds that only d differs, the result holds a, b, c and d. With
// nothing uncertain no command is run.
QCoro::Task<GitLaneContext::ChangedPaths> GitLaneContext::changedPaths(
    const RivuRepositoryLaneDescriptor& lane, const RivuGitOutputParser::LaneState& state,
    Trail& trail) const {
  std::vector<std::string> paths = state.changed;
  paths.insert(paths.end(), state.unmerged.begin(), state.unmerged.end());
  paths.insert(paths.end(), state.untracked.begin(), state.untracked.end());
  if (!state.uncertain.empty()) {
    // Staged and edited again: only the content tells whether it differs from HEAD.
    const RivuPlatformCommandResult tracked =
        co_await run(RivuGitCommandBuilder::readTrackedChangesOf(lane, state.uncertain), trail);
    // The paths gathered so far are dropped, since a partial list could pass for a complete one.
    // Callers must look at the failed command before they trust an empty list.
    if (!tracked.succeeded()) co_return ChangedPaths{{}, tracked};
    const std::vector<std::string> differing =
        RivuGitOutputParser::nullSeparatedRepositoryPaths(tracked.standardOutput);
    paths.insert(paths.end(), differing.begin(), differing.end());
  }
  co_return ChangedPaths{lane_steps::sortedPathSet(std::move(paths)), std::nullopt};
}

// Checks the whole list before making anything, so a bad third path does not leave the first two
// folders behind. A return value is an error message; none means success.
std::optional<std::string> GitLaneContext::makeFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> checked;
  for (const std::string& folder : folders) {
    checked.push_back(RivuPathSafety::requireAbsolutePath("directoryPath", folder));
  }
  for (const std::string& folder : checked) {
    std::error_code error;
    // A folder that already exists is no error here. The loop stops at the first failure and
    // leaves the folders made before it in place.
    std::filesystem::create_directories(folder, error);
    if (error) return "Could not create the folder " + folder + ": " + error.message() + ".";
  }
  return std::nullopt;
}

namespace lane_steps {

// Has three outcomes: known without a revision means no merge is under way, known with one means
// there is, and not known means the file could not be judged. The last must not be treated as "no
// merge".
MergeHead readMergeHead(const std::string& file) {
  try {
    const EntryKind kind = entryKind(file);
    if (kind == EntryKind::Missing) return {.known = true, .revision = std::nullopt};
    if (kind != EntryKind::File) return {};
    const std::string content = readRegularFile(file);
    // Git writes one id per line when several branches are merged at once, and only the first is
    // taken. Without a line break, find gives npos and the whole text is used.
    const std::string first = text::trim(std::string_view(content).substr(0, content.find('\n')));
    return {.known = true, .revision = RivuPathSafety::requireGitObjectId("laneMergeHead", first)};
  } catch (const Error&) {
    return {};
  } catch (const std::filesystem::filesystem_error&) {
    return {};
  }
}

// Follows git's pointers from the checkout to the shared store. A ".git" file with "gitdir:
// /s/worktrees/x" leads to that folder, and its "commondir" file with "../.." leads on to /s.
std::optional<LinkedWorktree> readLinkedWorktree(const std::string& sourceDirectory) {
  namespace fs = std::filesystem;
  try {
    const fs::path dotGit = fs::path(sourceDirectory) / ".git";
    if (entryKind(dotGit) != EntryKind::File) return std::nullopt;
    const std::string pointer = text::trim(readRegularFile(dotGit));
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!pointer.starts_with(kPrefix)) return std::nullopt;
    const fs::path gitFolder(pointer.substr(kPrefix.size()));
    if (!gitFolder.is_absolute() || entryKind(gitFolder) != EntryKind::Folder) return std::nullopt;
    const fs::path commonFile = gitFolder / "commondir";
    if (entryKind(commonFile) != EntryKind::File) return std::nullopt;
    // A relative "commondir" is resolved against the git folder. An absolute one replaces it,
    // because that is how joining paths works, so both forms give the right place.
    const fs::path common =
        fs::weakly_canonical(gitFolder / text::trim(readRegularFile(commonFile)));
    if (entryKind(common / "objects") != EntryKind::Folder ||
        entryKind(common / "refs") != EntryKind::Folder) {
      return std::nullopt;
    }
    return LinkedWorktree{.gitFolder = gitFolder.string(), .commonDirectory = common.string()};
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

namespace {

// The trimmed text of the worktree's HEAD file; none when it is not a plain file.
std::optional<std::string> readHeadFile(const LinkedWorktree& worktree) {
  // HEAD belongs to the single worktree, so it is read from gitFolder; the one in the common
  // directory is another checkout's. Read errors are left to the callers, which turn them into
  // none.
  const std::string headFile = worktree.gitFolder + "/HEAD";
  if (entryKind(headFile) != EntryKind::File) return std::nullopt;
  return text::trim(readRegularFile(headFile));
}

}  // namespace

// None covers both a HEAD that names a branch and one that could not be read, so it does not prove
// that the worktree is on a branch.
std::optional<std::string> readDetachedHead(const LinkedWorktree& worktree) {
  try {
    const std::optional<std::string> head = readHeadFile(worktree);
    if (!head || head->starts_with("ref: ")) return std::nullopt;
    return RivuPathSafety::requireGitObjectId("laneRevision", *head);
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

std::optional<LinkedWorktree> readCheckoutFolders(const std::string& directory) {
  namespace fs = std::filesystem;
  try {
    const fs::path dotGit = fs::path(directory) / ".git";
    if (entryKind(dotGit) != EntryKind::Folder) return readLinkedWorktree(directory);
    // A "commondir" entry would mean that objects and branches are kept elsewhere, and the return
    // below could not then give one folder for both roles.
    if (entryKind(dotGit / "commondir") != EntryKind::Missing ||
        entryKind(dotGit / "objects") != EntryKind::Folder ||
        entryKind(dotGit / "refs") != EntryKind::Folder) {
      return std::nullopt;
    }
    return LinkedWorktree{.gitFolder = dotGit.string(), .commonDirectory = dotGit.string()};
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> readHeadBranch(const LinkedWorktree& worktree) {
  try {
    const std::optional<std::string> head = readHeadFile(worktree);
    constexpr std::string_view kRef = "ref: refs/heads/";
    if (!head || !head->starts_with(kRef) || head->find("..") != std::string::npos) {
      return std::nullopt;
    }
    // Drops the five characters of "ref: " and keeps the rest: "ref: refs/heads/main" becomes
    // "refs/heads/main", the form that readLooseBranch and readBranchTip expect.
    return head->substr(5);
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

// Gives a full probe or none at all; a half-filled one would keep probeLane from asking git.
std::optional<LaneProbe> readLaneProbe(const std::string& sourceDirectory) {
  try {
    const std::optional<LinkedWorktree> worktree = readLinkedWorktree(sourceDirectory);
    if (!worktree) return std::nullopt;
    const std::optional<std::string> head = readHeadFile(*worktree);
    constexpr std::string_view kRef = "ref: ";
    if (!head || !head->starts_with(kRef)) return std::nullopt;  // detached: git words it
    const std::string branch = head->substr(kRef.size());
    // The name is about to be joined to a folder path, where ".." could climb out of the store.
    // Git does not allow it in a branch name either.
    if (branch.find("..") != std::string::npos) return std::nullopt;
    // A branch without a commit yet, or a packed one: git tells.
    if (!readLooseBranch(worktree->commonDirectory, branch)) return std::nullopt;
    return LaneProbe{.worktree = true,
                     .commonDirectory = worktree->commonDirectory,
                     .mergeHeadFile = worktree->gitFolder + "/MERGE_HEAD",
                     .branch = branch};
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> readLooseBranch(const std::string& commonDirectory,
                                           const std::string& branch) {
  // Only these two kinds are looked up in the common directory. Some others, such as refs/bisect,
  // belong to a single worktree and would be sought in the wrong place.
  if (!branch.starts_with("refs/heads/") && !branch.starts_with("refs/remotes/")) {
    return std::nullopt;
  }
  if (branch.find("..") != std::string::npos) return std::nullopt;
  try {
    const std::string file = commonDirectory + "/" + branch;
    if (entryKind(file) != EntryKind::File) return std::nullopt;
    return RivuPathSafety::requireGitObjectId("laneBranchHead", text::trim(readRegularFile(file)));
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

// The loose file is asked first because git writes new tips there and may leave an older line for
// the same branch in "packed-refs".
std::optional<std::string> readBranchTip(const std::string& commonDirectory,
                                         const std::string& branch) {
  if (std::optional<std::string> loose = readLooseBranch(commonDirectory, branch)) return loose;
  // Needed again although readLooseBranch has the same test: its none does not say whether the
  // name was refused or merely had no loose file.
  if (!branch.starts_with("refs/heads/") && !branch.starts_with("refs/remotes/")) {
    return std::nullopt;
  }
  if (branch.find("..") != std::string::npos) return std::nullopt;
  try {
    // A loose file of any kind wins over the packed line, and a store with the reftable format
    // has neither that git would read.
    if (entryKind(commonDirectory + "/" + branch) != EntryKind::Missing ||
        entryKind(commonDirectory + "/reftable") != EntryKind::Missing) {
      return std::nullopt;
    }
    const std::string packed = commonDirectory + "/packed-refs";
    if (entryKind(packed) != EntryKind::File) return std::nullopt;
    // "<object id> <ref name>" per line; "#" heads the file and "^" lines peel tags.
    for (const std::string& line : text::split(readRegularFile(packed), '\n')) {
      if (line.empty() || line.front() == '#' || line.front() == '^') continue;
      // The name after the space must match in full, so "refs/heads/main" does not pick up the
      // line of "refs/heads/main2".
      const std::size_t space = line.find(' ');
      if (space == std::string::npos || line.substr(space + 1) != branch) continue;
      return RivuPathSafety::requireGitObjectId("packedBranchHead", line.substr(0, space));
    }
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

}  // namespace lane_steps

// Takes the most telling source first: a failure to start, then a refused SSH key, error output,
// standard output, and last a sentence made from the label. A command that timed out after writing
// something is thus reported by what it wrote.
std::string GitLaneContext::commandFailureMessage(const RivuPlatformCommandResult& result) {
  if (result.startFailure && !text::isBlank(*result.startFailure))
    return text::trim(*result.startFailure);
  const std::string standardError = result.shownStandardError();
  // The closing bracket is left out on purpose of matching longer lists, such as
  // "(publickey,password)". Lower case on both sides makes the spelling of the message irrelevant.
  if (text::toLower(standardError).find("permission denied (publickey") != std::string::npos) {
    return "The connected Mac could not authenticate with the Git server using SSH. Check that "
           "the repository\u2019s SSH key is available and has access on that Mac, then retry "
           "this ticket. Any saved ticket work is retained.";
  }
  if (!standardError.empty()) return standardError;
  std::string standardOutput = result.shownStandardOutput();
  if (!standardOutput.empty()) return standardOutput;
  const std::string& label = result.command.label();
  return result.timedOut ? "The " + label + " command timed out."
                         : "The " + label + " command failed.";
}

GitLaneContext::Result GitLaneContext::commandFailure(Trail trail,
                                                      const RivuPlatformCommandResult& failed,
                                                      std::string_view failureCode,
                                                      RivuRepositoryOperation operation) {
  // Worded before the trail is moved into the result, so the text does not depend on where the
  // failed command lives afterwards.
  std::string message = commandFailureMessage(failed);
  return Result(std::move(trail), operation,
                {.failureCode = std::string(failureCode), .failureMessage = std::move(message)});
}

// Both paths are made canonical first, so one store reached through a symbolic link still counts
// as the same.
bool GitLaneContext::isExactObjectStore(const std::string& laneCommonDirectory,
                                        const RivuRepositoryMaterializationDescriptor& descriptor) {
  return canonicalPath(laneCommonDirectory).string() ==
         canonicalPath(descriptor.objectStoreDirectory()).string();
}

namespace {

// One fact's key: the object store (each has its own objects) and the two commit ids.
std::string factKey(const RivuRepositoryMaterializationDescriptor& descriptor,
                    const std::string& first, const std::string& second) {
  // A zero character cannot occur in a path or an id, so it keeps the parts apart: "ab" with "c"
  // and "a" with "bc" give different keys. It has to be a char, because the string literal "\0"
  // would append nothing.
  return descriptor.objectStoreDirectory() + '\0' + first + '\0' + second;
}

}  // namespace

// False means "not known", never "not an ancestor". The order of the two ids is part of the key,
// so swapping them asks another question.
bool GitCommitFacts::isAncestor(const RivuRepositoryMaterializationDescriptor& descriptor,
                                const std::string& ancestor, const std::string& descendant) const {
  return m_ancestry.contains(factKey(descriptor, ancestor, descendant));
}

// Call this only after git has said yes. A commit id fixes its whole history, so the answer does
// not go out of date when branches move.
void GitCommitFacts::rememberAncestor(const RivuRepositoryMaterializationDescriptor& descriptor,
                                      const std::string& ancestor, const std::string& descendant) {
  remember(m_ancestry, factKey(descriptor, ancestor, descendant));
}

bool GitCommitFacts::hasCleanDiff(const RivuRepositoryMaterializationDescriptor& descriptor,
                                  const std::string& base, const std::string& candidate) const {
  return m_cleanDiffs.contains(factKey(descriptor, base, candidate));
}

// To be called only for a diff that was found clean, since hasCleanDiff takes the mere presence of
// the key as the answer.
void GitCommitFacts::rememberCleanDiff(const RivuRepositoryMaterializationDescriptor& descriptor,
                                       const std::string& base, const std::string& candidate) {
  remember(m_cleanDiffs, factKey(descriptor, base, candidate));
}

void GitCommitFacts::remember(std::set<std::string>& facts, std::string fact) {
  // At the limit the whole set is emptied and the new fact becomes its only entry. That bounds the
  // memory and costs no correctness, as a forgotten fact only has to be asked again.
  if (facts.size() >= kLimit) facts.clear();
  facts.insert(std::move(fact));
}

}  // namespace trevix
