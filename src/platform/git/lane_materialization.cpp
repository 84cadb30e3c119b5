/*
 * Turns a repository descriptor into a bare Git object store, a resolved default branch and a warm
 * build lane whose commit is the result. The steps run in sequence and stop at the first failure:
 * folders, store, remote check, import of the local default branch where the descriptor uses one,
 * refresh, then the main lane. The Owned methods do the work inside the integration lock, while
 * their outer counterparts acquire it and bind the arguments. Git calls are appended to a Trail
 * handed from step to step, and the `cloned` flag spares later steps a fetch of what the clone
 * already brought.
 */
#include "platform/git/lane_materialization.h"

#include "base/files.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <functional>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;

// Configured folders may coincide, for example when two lanes fall back to the same cache root, so
// a repeat is dropped. The first occurrence keeps its place in the order.
void appendUnique(std::vector<std::string>& folders, std::string folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
    folders.push_back(std::move(folder));
  }
}

// Whether a `status --porcelain=v1` listing names a tracked file: every line but an untracked
// file's ("?? path"; paths are quoted, so a line is one entry).
bool hasTrackedChanges(const std::string& listing) {
  for (const std::string& line : text::split(listing, '\n')) {
    if (!text::isBlank(line) && !line.starts_with("?? ")) return true;
  }
  return false;
}

// The lane's own cache directory wins. The descriptor's cache root stands in for a lane that names
// none, which makeWarmLaneFolders does not allow for.
const std::string& cacheOrRoot(const RivuRepositoryLaneDescriptor& lane,
                               const RivuRepositoryMaterializationDescriptor& d) {
  return lane.cacheDirectory() ? *lane.cacheDirectory() : d.cacheRootDirectory();
}

}  // namespace

// ---- Materialisation ----------------------------------------------------------------------------

QCoro::Task<Result> LaneMaterialization::materializeRepository(
    Descriptor descriptor, IntegrationLockContext context) const {
  // Validation comes before the first folder is made, so a refused descriptor leaves nothing on
  // disk.
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  Trail trail;
  // Folders are made and verified before the lock is requested for the repository root, so the
  // root exists by then.
  if (auto failed = co_await makeRepositoryFolders(descriptor, trail)) co_return *failed;
  // Projects of one repository share its object store, in this engine and in others: whoever
  // finds no store clones it while the others wait, and their fetches never overlap.
  std::string root = descriptor.repositoryRootDirectory();
  // The root was copied out first because the descriptor is moved into the body here.
  // std::bind_front leaves the last parameter open, and underIntegrationLock fills it with the
  // context the body runs with.
  GitLaneContext::LockedBody body = std::bind_front(
      &LaneMaterialization::materializeRepositoryOwned, this, std::move(descriptor));
  co_return co_await m_context.underIntegrationLock(std::move(root), std::move(context),
                                                    std::move(body));
}

// Expects to run inside underIntegrationLock. The descriptor is passed on by copy because several
// steps need it, and the context goes to the nested steps because they enter underIntegrationLock
// again for the same root.
QCoro::Task<Result> LaneMaterialization::materializeRepositoryOwned(
    Descriptor descriptor, IntegrationLockContext context) const {
  constexpr Operation op = Operation::materializeRepository;
  Trail trail;  // policy: stop on the first failure; a nested failure keeps its code and message
  bool cloned = false;
  if (auto failed = co_await openObjectStore(descriptor, cloned, trail)) co_return *failed;
  // A store cloned a moment ago has the descriptor's remote and all of its branches.
  if (!cloned) {
    // The remote is compared before the first fetch, so a store that belongs to another remote is
    // refused without being updated.
    if (auto failed = co_await checkStoreRemote(descriptor, trail)) co_return *failed;
  }

  if (descriptor.usesLocalDefaultBranch()) {
    // The import has to precede the refresh: with a local default branch, the main lane's ref is
    // the managed branch, which may not exist until this step creates it.
    const Result imported = co_await importLocalDefault(descriptor, cloned, context);
    if (auto failed = appendNested(trail, imported, op)) co_return std::move(*failed);
  }
  // After a clone, `cloned` is true and the fetch is skipped. For a store that was already there,
  // this is where the remote's new commits arrive, unless the local default branch is in use.
  const Result refreshed = co_await refresh(descriptor, cloned);
  if (auto failed = appendNested(trail, refreshed, op)) co_return std::move(*failed);

  const Result warm = co_await prepareWarmLane(descriptor, descriptor.mainLane(), context);
  if (auto failed = appendNested(trail, warm, op)) co_return std::move(*failed);
  // The dereference relies on appendNested having returned no failure: a successful
  // prepareWarmLane ends in revisionResult and so carries a commit.
  co_return revisionResult(std::move(trail), *warm.revision(), op);
}

// Makes the repository's folders, then verifies that they lie under the roots the descriptor
// assigns to them. A folder that cannot be made ends the step with a Result before verification
// starts.
QCoro::Task<std::optional<Result>> LaneMaterialization::makeRepositoryFolders(const Descriptor& d,
                                                                              Trail& trail) const {
  std::vector<std::string> folders;
  appendUnique(folders, d.repositoryRootDirectory());
  // For the object store and the main lane's source, just the parent is made. The later steps take
  // a missing path as the sign to clone or to add a worktree, so creating the folder itself would
  // cost them that shortcut.
  appendUnique(folders,
               RivuPathSafety::parentAbsolute("objectStoreDirectory", d.objectStoreDirectory()));
  appendUnique(folders, d.ticketLaneRootDirectory());
  appendUnique(folders, d.mainChatLaneRootDirectory());
  appendUnique(folders, d.mainChatStateRootDirectory());
  appendUnique(folders, RivuPathSafety::parentAbsolute("mainLaneSourceDirectory",
                                                       d.mainLane().sourceDirectory()));
  appendUnique(folders, cacheOrRoot(d.mainLane(), d));
  appendUnique(folders, cacheOrRoot(d.validationLane(), d));
  appendUnique(folders, d.temporaryRootDirectory());
  if (const auto failed = GitLaneContext::makeFolders(folders)) {
    co_return failureResult(trail, failure::kRepositoryDirectoryMaterializationFailed, *failed,
                            Operation::materializeRepository);
  }

  // Three groups are checked against three different roots: sources against the source workspace,
  // Main Chat state against the application support folder, and caches against the cache root. A
  // folder added above belongs in the group of the root that contains it.
  const RivuCanonicalPathVerifier& verifier = m_context.pathVerifier();
  const std::vector<std::string> sourceFolders{
      d.repositoryRootDirectory(),          d.objectStoreDirectory(),
      d.ticketLaneRootDirectory(),          d.mainLane().sourceDirectory(),
      d.validationLane().sourceDirectory(), d.mainChatLaneRootDirectory()};
  co_await verifier.requireManagedDirectories(sourceFolders, d.sourceWorkspaceRootDirectory());
  const std::vector<std::string> stateFolders{d.mainChatStateRootDirectory()};
  co_await verifier.requireManagedDirectories(stateFolders, d.applicationSupportRootDirectory());
  const std::vector<std::string> cacheFolders{cacheOrRoot(d.mainLane(), d),
                                              cacheOrRoot(d.validationLane(), d)};
  co_await verifier.requireManagedDirectories(cacheFolders, d.cacheRootDirectory());
  co_return std::nullopt;
}

// Leaves a usable bare store behind or returns the refusal. `cloned` is set just on the two paths
// that clone, and the caller uses it to skip the remote check and the fetches.
QCoro::Task<std::optional<Result>> LaneMaterialization::openObjectStore(const Descriptor& d,
                                                                        bool& cloned,
                                                                        Trail& trail) const {
  constexpr Operation op = Operation::materializeRepository;
  // Nothing at the store's path: it is cloned without asking git first.
  if (entryKind(d.objectStoreDirectory()) == EntryKind::Missing) {
    const RivuPlatformCommandResult clone =
        co_await m_context.run(Builder::cloneBareObjectStore(d), trail);
    if (!clone.succeeded()) {
      co_return GitLaneContext::commandFailure(trail, clone,
                                               failure::kRepositoryObjectStoreCloneFailed, op);
    }
    cloned = true;
    co_return std::nullopt;
  }
  // Exit code 128 passes the succeeded() check here, so the probe treats it as an answer and not
  // as a failure. It means git found no repository at that path, although something is there.
  RivuPlatformCommandResult probe = co_await m_context.run(Builder::probeBareObjectStore(d), trail);
  if (!probe.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, probe,
                                             failure::kRepositoryObjectStoreProbeFailed, op);
  }
  if (probe.exitCode == 128) {
    // Git refuses to clone into a folder that is not empty, so a path holding other files ends in
    // the clone failure and keeps its contents. An empty folder is filled.
    const RivuPlatformCommandResult clone =
        co_await m_context.run(Builder::cloneBareObjectStore(d), trail);
    if (!clone.succeeded()) {
      co_return GitLaneContext::commandFailure(trail, clone,
                                               failure::kRepositoryObjectStoreCloneFailed, op);
    }
    cloned = true;
    // The answer from before the clone is stale, so the store is probed again. The check below
    // then covers a new clone and an existing store alike.
    probe = co_await m_context.run(Builder::probeBareObjectStore(d), trail);
  }
  // An existing repository that is not bare is the user's or another tool's: left untouched.
  if (!probe.succeeded() || probe.exitCode != 0 || trimmedOutput(probe) != "true") {
    co_return failureResult(trail, failure::kRepositoryObjectStoreInvalid,
                            "The managed Git object store is unavailable or is not bare.", op);
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneMaterialization::checkStoreRemote(const Descriptor& d,
                                                                         Trail& trail) const {
  constexpr Operation op = Operation::materializeRepository;
  const RivuPlatformCommandResult locator =
      co_await m_context.run(Builder::readRemoteLocator(d), trail);
  if (!locator.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, locator, failure::kRepositoryRemoteReadFailed,
                                             op);
  }
  // This is an exact text comparison after trimming. Two spellings of one remote, such as a path
  // with and without ".git", count as different and are refused.
  if (trimmedOutput(locator) != d.remoteLocator()) {
    co_return failureResult(trail, failure::kRepositoryRemoteMismatch,
                            "The managed object store belongs to a different Git remote.", op);
  }
  co_return std::nullopt;
}

QCoro::Task<Result> LaneMaterialization::refreshObjectStore(Descriptor descriptor) const {
  // Passing false means that a call from outside fetches, unless the descriptor uses the local
  // default branch.
  return refresh(std::move(descriptor), false);
}

// Returns the commit that the main lane's ref names. `fetched` tells it that the caller has just
// obtained the remote's objects. The descriptor is taken by value so that the reference `d` stays
// valid while the coroutine is suspended.
QCoro::Task<Result> LaneMaterialization::refresh(Descriptor descriptor, bool fetched) const {
  constexpr Operation op = Operation::refreshObjectStore;
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  Trail trail;
  // Attached mode never fetches: only the host moves the managed local default branch.
  if (!d.usesLocalDefaultBranch() && !fetched) {
    const RivuPlatformCommandResult fetch = co_await m_context.run(Builder::fetchRemote(d), trail);
    if (!fetch.succeeded()) {
      co_return GitLaneContext::commandFailure(trail, fetch, failure::kRepositoryFetchFailed, op);
    }
  }
  // The branch's ref file names its commit; git is asked when the files do not plainly say.
  if (std::optional<std::string> tip =
          readBranchTip(d.objectStoreDirectory(), d.mainLane().revisionRef())) {
    co_return revisionResult(std::move(trail), std::move(*tip), op);
  }
  const RivuPlatformCommandResult resolved =
      co_await m_context.run(Builder::resolveRevision(d, d.mainLane().revisionRef()), trail);
  if (!resolved.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, resolved,
                                             failure::kRepositoryDefaultBranchUnavailable, op);
  }
  // The label says remote, but with a local default branch this commit comes from the managed
  // branch in the store.
  std::string revision = objectIdOutput("remoteRevision", resolved);
  co_return revisionResult(std::move(trail), std::move(revision), op);
}

// ---- The managed local default branch -----------------------------------------------------------

QCoro::Task<Result> LaneMaterialization::ensureLocalDefaultReference(
    Descriptor descriptor, IntegrationLockContext context) const {
  // False makes the import fetch: a call from outside has no clone made a moment ago to rely on.
  return importLocalDefault(std::move(descriptor), false, std::move(context));
}

QCoro::Task<Result> LaneMaterialization::importLocalDefault(Descriptor descriptor, bool imported,
                                                            IntegrationLockContext context) const {
  std::string root = descriptor.repositoryRootDirectory();
  // Bound, not captured: GCC 12 can share a lambda's copy of a coroutine parameter.
  GitLaneContext::LockedBody body =
      std::bind_front(&LaneMaterialization::ensureLocalDefaultReferenceOwned, this,
                      std::move(descriptor), imported);
  co_return co_await m_context.underIntegrationLock(std::move(root), std::move(context),
                                                    std::move(body));
}

// Brings the managed branch up to the attached repository's default branch and returns the commit
// the managed branch then has. If managed is at A and attached at B, a child of A, it moves to B.
// If managed has gone from A to M instead, it stays at M.
QCoro::Task<Result> LaneMaterialization::ensureLocalDefaultReferenceOwned(
    Descriptor descriptor, bool imported, IntegrationLockContext) const {
  constexpr Operation op = Operation::materializeRepository;
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  const std::string& managedRef = d.mainLane().revisionRef();
  Trail trail;

  // Exit code 1 is an accepted answer meaning that the managed branch does not exist yet. It is
  // acted on further down, once the attached commit is known.
  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeBranch(managedRef, d), trail);
  if (!probe.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, probe,
                                             failure::kLocalDefaultReferenceProbeFailed, op);
  }
  if (!imported) {
    const RivuPlatformCommandResult import =
        co_await m_context.run(Builder::fetchRemote(d, true), trail);
    if (!import.succeeded()) {
      co_return GitLaneContext::commandFailure(trail, import, failure::kLocalRepositoryImportFailed,
                                               op);
    }
  }
  // The upstream ref is resolved after the import, because before it the ref could still name an
  // older commit.
  const RivuPlatformCommandResult upstream =
      co_await m_context.run(Builder::resolveRevision(d, d.upstreamRevisionRef()), trail);
  if (!upstream.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, upstream,
                                             failure::kLocalRepositoryDefaultBranchUnavailable, op);
  }
  const std::string attached = objectIdOutput("attachedDefaultRevision", upstream);

  // First use: there is no managed work to protect, so the branch starts at the attached commit
  // and no ancestry check is needed.
  if (probe.exitCode == 1) {
    const RivuPlatformCommandResult created =
        co_await m_context.run(Builder::initializeLocalDefaultReference(d), trail);
    if (!created.succeeded()) {
      co_return GitLaneContext::commandFailure(
          trail, created, failure::kLocalDefaultReferenceInitializationFailed, op);
    }
    co_return revisionResult(std::move(trail), attached, op);
  }

  const RivuPlatformCommandResult managedRead =
      co_await m_context.run(Builder::resolveRevision(d, managedRef), trail);
  if (!managedRead.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, managedRead,
                                             failure::kLocalDefaultReferenceUnavailable, op);
  }
  const std::string managed = objectIdOutput("managedDefaultRevision", managedRead);
  // With equal commits there is nothing to move, so the ancestry check and the ref update are both
  // skipped.
  if (managed == attached) co_return revisionResult(std::move(trail), managed, op);

  // The order of the arguments matters. Exit code 0 means that managed is an ancestor of attached,
  // so moving forward loses no commit. Swapped, the test would approve moving the branch back.
  const RivuPlatformCommandResult ancestry =
      co_await m_context.run(Builder::verifyRevisionAncestor(managed, attached, d), trail);
  if (!ancestry.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, ancestry,
                                             failure::kAttachedDefaultAncestryFailed, op);
  }
  // Behind or diverged: the managed branch holds integrated work, so it never moves back.
  if (ancestry.exitCode != 0) co_return revisionResult(std::move(trail), managed, op);

  const RivuPlatformCommandResult advanced =
      co_await m_context.run(Builder::advanceLocalDefaultReference(d, managed, attached), trail);
  if (!advanced.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, advanced,
                                             failure::kAttachedDefaultAdvanceFailed, op);
  }
  co_return revisionResult(std::move(trail), attached, op);
}

// ---- Warm lanes ---------------------------------------------------------------------------------

QCoro::Task<Result> LaneMaterialization::prepareWarmLane(Descriptor descriptor, Lane lane,
                                                         IntegrationLockContext context,
                                                         WarmLaneMove move) const {
  // Just the main lane is prepared under the integration lock. Other kinds run directly, and
  // ticket and Main Chat lanes are then turned away inside prepareWarmLaneOwned.
  if (lane.kind() != RivuRepositoryLaneKind::main) {
    co_return co_await prepareWarmLaneOwned(std::move(descriptor), std::move(lane), move, context);
  }
  std::string root = descriptor.repositoryRootDirectory();
  GitLaneContext::LockedBody body =
      std::bind_front(&LaneMaterialization::prepareWarmLaneOwned, this, std::move(descriptor),
                      std::move(lane), move);
  co_return co_await m_context.underIntegrationLock(std::move(root), std::move(context),
                                                    std::move(body));
}

// Adds a detached worktree where the lane has none, or checks and refreshes the one that is there,
// then reports the commit the lane stands at. Repeating the call on a prepared lane is expected.
QCoro::Task<Result> LaneMaterialization::prepareWarmLaneOwned(Descriptor descriptor, Lane lane,
                                                              WarmLaneMove move,
                                                              IntegrationLockContext) const {
  constexpr Operation op = Operation::prepareWarmLane;
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  // Preparing a lane restores its tracked files and detaches it, which would discard uncommitted
  // work in a source lane. The refusal therefore comes before anything on disk is touched, and it
  // is thrown, so the awaiting caller gets an exception and not a Result.
  if (lane.kind() == RivuRepositoryLaneKind::ticket ||
      lane.kind() == RivuRepositoryLaneKind::mainChat) {
    throw RivuPlatformFoundationException(
        std::string(failure::kSourceLaneIsNotWarmLane),
        "Ticket and Main Chat worktrees cannot be prepared as warm build lanes.");
  }
  if (!lane.cacheDirectory()) {
    throw RivuPlatformFoundationException(std::string(failure::kWarmLaneCacheMissing),
                                          "A warm repository lane must own a cache directory.");
  }
  Trail trail;  // policy: stop on the first failure
  if (auto failed = co_await makeWarmLaneFolders(d, lane, trail)) co_return *failed;

  // No folder, no worktree: git need not be asked; nor when the lane's own files name its store.
  std::optional<std::string> commonDirectory;
  if (entryKind(lane.sourceDirectory()) != EntryKind::Missing) {
    if (auto linked = lane_steps::readLinkedWorktree(lane.sourceDirectory())) {
      commonDirectory = std::move(linked->commonDirectory);
    } else {
      const RivuPlatformCommandResult probe =
          co_await m_context.run(Builder::probeLaneCommonDirectory(lane), trail);
      if (!probe.succeeded()) {
        co_return GitLaneContext::commandFailure(trail, probe, failure::kWarmLaneProbeFailed, op);
      }
      // Exit code 128 means that the folder exists but is no worktree. commonDirectory then stays
      // empty and the lane is created, as it is for a missing folder.
      if (probe.exitCode != 128) commonDirectory = probe.standardOutput;
    }
  }
  if (!commonDirectory) {
    // Git refuses to add a worktree at a path it still has registered, even if the folder is gone,
    // so stale remains are cleared first. A failure here is reported under the creation code, as
    // part of the same step.
    if (auto failed = co_await m_context.clearStaleWorktree(d, lane, trail)) {
      co_return GitLaneContext::commandFailure(trail, *failed, failure::kWarmLaneCreationFailed,
                                               op);
    }
    const RivuPlatformCommandResult added =
        co_await m_context.run(Builder::addDetachedWorktree(d, lane), trail);
    if (!added.succeeded()) {
      co_return GitLaneContext::commandFailure(trail, added, failure::kWarmLaneCreationFailed, op);
    }
  } else if (auto failed =
                 co_await refreshExistingWarmLane(d, lane, *commonDirectory, move, trail)) {
    co_return *failed;
  }

  // The lane is detached: its HEAD file holds the commit, unless git keeps it otherwise.
  if (auto linked = lane_steps::readLinkedWorktree(lane.sourceDirectory())) {
    // Both routes arrive here, so the reported commit is read from the lane itself and not assumed
    // from the ref it was asked to follow. With WarmLaneMove::stay the two can differ.
    if (auto revision = lane_steps::readDetachedHead(*linked)) {
      co_return revisionResult(std::move(trail), std::move(*revision), op);
    }
  }
  const RivuPlatformCommandResult head =
      co_await m_context.run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, head, failure::kWarmLaneRevisionFailed, op);
  }
  std::string revision = objectIdOutput("warmLaneRevision", head);
  co_return revisionResult(std::move(trail), std::move(revision), op);
}

QCoro::Task<std::optional<Result>> LaneMaterialization::makeWarmLaneFolders(const Descriptor& d,
                                                                            const Lane& lane,
                                                                            Trail& trail) const {
  // Relies on prepareWarmLaneOwned having refused a lane without a cache directory.
  const std::string& cache = *lane.cacheDirectory();
  std::vector<std::string> folders;
  // The parent is made but not the lane's folder, whose absence tells prepareWarmLaneOwned to add
  // the worktree without probing.
  appendUnique(folders,
               RivuPathSafety::parentAbsolute("laneSourceDirectory", lane.sourceDirectory()));
  appendUnique(folders, cache);
  if (const auto failed = GitLaneContext::makeFolders(folders)) {
    co_return failureResult(trail, failure::kWarmLaneDirectoryMaterializationFailed, *failed,
                            Operation::prepareWarmLane);
  }
  const std::vector<std::string> sourceFolders{d.repositoryRootDirectory(),
                                               d.objectStoreDirectory(), lane.sourceDirectory()};
  co_await m_context.pathVerifier().requireManagedDirectories(sourceFolders,
                                                              d.sourceWorkspaceRootDirectory());
  const std::vector<std::string> cacheFolders{cache};
  co_await m_context.pathVerifier().requireManagedDirectories(cacheFolders, d.cacheRootDirectory());
  co_return std::nullopt;
}

// Handles a lane that already is a worktree. `stay` restores tracked files and keeps the commit,
// `cleanToMainLine` moves without looking at the files, and other moves restore first and then go
// to the main line.
QCoro::Task<std::optional<Result>> LaneMaterialization::refreshExistingWarmLane(
    const Descriptor& d, const Lane& lane, std::string commonDirectory, WarmLaneMove move,
    Trail& trail) const {
  constexpr Operation op = Operation::prepareWarmLane;
  // Output from git ends in a newline, so the path is trimmed before it is required to be absolute
  // and compared.
  const std::string common =
      RivuPathSafety::requireAbsolutePath("laneCommonDirectory", text::trim(commonDirectory));
  // This check precedes the restore and the switch, which would otherwise change files in a
  // worktree of some other repository.
  if (!GitLaneContext::isExactObjectStore(common, d)) {
    co_return failureResult(trail, failure::kWarmLaneRepositoryMismatch,
                            "The warm lane belongs to a different Git object store.", op);
  }
  // The caller must know that the tracked files are clean, because status and restore are skipped
  // and the shortcut in moveToMainLine compares commits, not files.
  if (move == WarmLaneMove::cleanToMainLine) {
    co_return co_await moveToMainLine(d, lane, common, trail);
  }
  // A lane that stays has its untracked files listed as well, in the same look: its caller
  // requires none (LocalIntegration::prepareCandidateValidationLane).
  const RivuPlatformCommandResult status =
      co_await m_context.run(move == WarmLaneMove::stay ? Builder::readCompleteLaneStatus(lane)
                                                        : Builder::readTrackedLaneStatus(lane),
                             trail);
  if (!status.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, status, failure::kWarmLaneStatusFailed, op);
  }
  if (hasTrackedChanges(status.standardOutput)) {
    // Both always run, so the trail shows whether the restore took.
    const RivuPlatformCommandResult restored =
        co_await m_context.run(Builder::restoreTrackedLane(lane), trail);
    // The second look asks for tracked changes alone, even for a lane that stays. Untracked files
    // therefore do not count against the blank listing that proves the restore worked.
    const RivuPlatformCommandResult after =
        co_await m_context.run(Builder::readTrackedLaneStatus(lane), trail);
    if (!restored.succeeded() || !after.succeeded() || !text::isBlank(after.standardOutput)) {
      co_return failureResult(trail, failure::kWarmLaneDirty,
                              "The warm lane has tracked changes that could not be restored.", op);
    }
  }
  if (move == WarmLaneMove::stay) co_return std::nullopt;
  co_return co_await moveToMainLine(d, lane, common, trail);
}

// Expects clean tracked files and the object store's path in `common`. It leaves the lane detached
// at the commit of its revision ref, and runs the switch whenever it cannot show that the lane is
// already there.
QCoro::Task<std::optional<Result>> LaneMaterialization::moveToMainLine(const Descriptor& d,
                                                                       const Lane& lane,
                                                                       std::string common,
                                                                       Trail& trail) const {
  constexpr Operation op = Operation::prepareWarmLane;
  // A lane already detached at the main line's commit, its tracked files clean, is where the
  // switch would leave it: the switch, which reads every file once more, is not run.
  if (const std::optional<LinkedWorktree> linked = readLinkedWorktree(lane.sourceDirectory())) {
    if (const std::optional<std::string> head = readDetachedHead(*linked)) {
      // The branch's own file is tried first because it costs no process. Git may keep a ref in
      // its packed file instead, and then the ref is resolved by command.
      std::optional<std::string> wanted = readLooseBranch(common, lane.revisionRef());
      if (!wanted) {
        const RivuPlatformCommandResult resolved =
            co_await m_context.run(Builder::resolveRevision(d, lane.revisionRef()), trail);
        // A failed lookup is not reported here. `wanted` stays empty, an empty optional does not
        // equal the head, and the switch below runs and gives the outcome.
        if (exitedWith(resolved, 0)) wanted = trimmedOutput(resolved);
      }
      if (wanted == *head) co_return std::nullopt;
    }
  }
  const RivuPlatformCommandResult switched =
      co_await m_context.run(Builder::switchDetachedLane(lane), trail);
  if (!switched.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, switched, failure::kWarmLaneRefreshFailed, op);
  }
  co_return std::nullopt;
}

}  // namespace trevix
