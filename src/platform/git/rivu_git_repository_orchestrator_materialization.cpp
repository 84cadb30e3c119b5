/*
 * Turns a repository descriptor into a bare Git object store on disk plus a warm main worktree,
 * running each step as a command whose outcome goes into a trail. materializeRepository drives the
 * sequence: create and verify folders, probe or clone the store, check its remote, bring the
 * default branch up to date, then prepare the main lane. The steps it calls build their own trail
 * and result, which it merges into its own. Work on the managed default branch and on the main
 * lane goes through the integration lock. Failed commands come back as results, while a lane unfit
 * to be warm raises an exception.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/text.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_hub_credential_fallback_runner.h"
#include "platform/git/rivu_git_remote_read_runner.h"
#include "platform/git/rivu_git_repository_orchestrator_p.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <functional>
#include <utility>

namespace trevix {

namespace {

using orchestrator_detail::failureResult;
using orchestrator_detail::revisionResult;

using Builder = RivuGitCommandBuilder;
using Operation = RivuRepositoryOperation;
using Result = RivuRepositoryOperationResult;
using Trail = RivuGitRepositoryOrchestrator::Trail;

// Appends a nested operation's trail; its failure comes back under the caller's label.
std::optional<Result> appendNested(Trail& trail, const Result& nested, Operation operation) {
  // The commands are copied before success is checked, so the caller's trail shows them for a
  // failed step too. An empty return means carry on; a value is the finished failure that the
  // caller must return.
  trail.insert(trail.end(), nested.commandResults().begin(), nested.commandResults().end());
  if (nested.succeeded()) return std::nullopt;
  return Result(trail, operation,
                {.failureCode = nested.failureCode(), .failureMessage = nested.failureMessage()});
}

// Keeps the first occurrence and the insertion order. The comparison is on exact text, so "/a" and
// "/a/" would both stay in the list.
void appendUnique(std::vector<std::string>& folders, std::string folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
    folders.push_back(std::move(folder));
  }
}

// Falls back to the shared cache root when a lane names no cache of its own. The result is a
// reference, so the lane and descriptor must outlive its use.
const std::string& cacheOrRoot(const RivuRepositoryLaneDescriptor& lane,
                               const RivuRepositoryMaterializationDescriptor& d) {
  return lane.cacheDirectory() ? *lane.cacheDirectory() : d.cacheRootDirectory();
}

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
  // Must be declared before m_reader, which is constructed from it. Members are built in
  // declaration order and destroyed in reverse, so the reader never sees a fallback runner that is
  // not there.
  RivuGitHubCredentialFallbackRunner m_fallback;
  RivuGitRemoteReadRunner m_reader;
};

}  // namespace

QCoro::Task<Result> RivuGitRepositoryOrchestrator::materializeRepository(
    Descriptor descriptor, IntegrationLockContext context) const {
  constexpr Operation op = Operation::materializeRepository;
  // The descriptor is a by-value parameter and so lives in the coroutine frame, which keeps this
  // alias valid across every co_await. Do not move from descriptor while d is still in use.
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  Trail trail;

  std::vector<std::string> folders;
  appendUnique(folders, d.repositoryRootDirectory());
  // Only the parent of the object store is created, and likewise for the main worktree below. The
  // last folder is left to the Git clone or worktree step.
  appendUnique(folders,
               RivuPathSafety::parentAbsolute("objectStoreDirectory", d.objectStoreDirectory()));
  appendUnique(folders, d.ticketLaneRootDirectory());
  appendUnique(folders, d.mainChatLaneRootDirectory());
  appendUnique(folders, d.mainChatStateRootDirectory());
  appendUnique(folders, RivuPathSafety::parentAbsolute("mainLaneSourceDirectory",
                                                       d.mainLane().sourceDirectory()));
  // If neither lane has its own cache, both calls yield the cache root and appendUnique keeps it
  // once.
  appendUnique(folders, cacheOrRoot(d.mainLane(), d));
  appendUnique(folders, cacheOrRoot(d.validationLane(), d));
  appendUnique(folders, d.temporaryRootDirectory());
  const RivuPlatformCommandResult made = co_await run(Builder::ensureDirectories(folders), trail);
  if (!made.succeeded()) {
    co_return commandFailure(trail, made, "repository_directory_materialization_failed", op);
  }

  // The folders are checked against the root they belong to before any Git command runs: sources
  // under the workspace root, state under application support, caches under the cache root. Keep
  // this ahead of the probe, as the clone writes into these locations.
  const std::vector<std::string> sourceFolders{
      d.repositoryRootDirectory(),          d.objectStoreDirectory(),
      d.ticketLaneRootDirectory(),          d.mainLane().sourceDirectory(),
      d.validationLane().sourceDirectory(), d.mainChatLaneRootDirectory()};
  co_await m_pathVerifier.requireManagedDirectories(sourceFolders,
                                                    d.sourceWorkspaceRootDirectory());
  const std::vector<std::string> stateFolders{d.mainChatStateRootDirectory()};
  co_await m_pathVerifier.requireManagedDirectories(stateFolders,
                                                    d.applicationSupportRootDirectory());
  const std::vector<std::string> cacheFolders{cacheOrRoot(d.mainLane(), d),
                                              cacheOrRoot(d.validationLane(), d)};
  co_await m_pathVerifier.requireManagedDirectories(cacheFolders, d.cacheRootDirectory());

  RivuPlatformCommandResult probe = co_await run(Builder::probeBareObjectStore(d), trail);
  if (!probe.succeeded()) {
    co_return commandFailure(trail, probe, "repository_object_store_probe_failed", op);
  }
  // Git exits with 128 on a fatal error, such as finding no repository at the path. This sits
  // after the succeeded() check because the probe can count as succeeded and still carry that exit
  // code. Other non-zero codes do not lead to a clone and end in the failure below.
  if (probe.exitCode == 128) {
    const RivuPlatformCommandResult clone = co_await run(Builder::cloneBareObjectStore(d), trail);
    if (!clone.succeeded()) {
      co_return commandFailure(trail, clone, "repository_object_store_clone_failed", op);
    }
    // Probing again puts a fresh clone through the same test as a store that was already there:
    // exit code 0 and the output "true" once trimmed. A repository answering "false" is rejected.
    probe = co_await run(Builder::probeBareObjectStore(d), trail);
  }
  // An existing repository that is not bare is the user's or another tool's: left untouched.
  if (!probe.succeeded() || probe.exitCode != 0 || text::trim(probe.standardOutput) != "true") {
    co_return failureResult(trail, "repository_object_store_invalid",
                            "The managed Git object store is unavailable or is not bare.", op);
  }

  // The comparison is textual after trimming, so the same remote spelled with and without a ".git"
  // ending counts as a mismatch.
  const RivuPlatformCommandResult locator = co_await run(Builder::readRemoteLocator(d), trail);
  if (!locator.succeeded()) {
    co_return commandFailure(trail, locator, "repository_remote_read_failed", op);
  }
  if (text::trim(locator.standardOutput) != d.remoteLocator()) {
    co_return failureResult(trail, "repository_remote_mismatch",
                            "The managed object store belongs to a different Git remote.", op);
  }

  // Must come before refreshObjectStore, which does not fetch in this mode and only resolves the
  // main lane's ref; on a first run that ref is created here. The context is passed as a copy
  // since the warm lane step needs it again.
  if (d.usesLocalDefaultBranch()) {
    const Result imported = co_await ensureLocalDefaultReference(descriptor, context);
    if (auto failed = appendNested(trail, imported, op)) co_return std::move(*failed);
  }
  const Result refreshed = co_await refreshObjectStore(descriptor);
  if (auto failed = appendNested(trail, refreshed, op)) co_return std::move(*failed);

  const Result warm = co_await prepareWarmLane(descriptor, d.mainLane(), context);
  if (auto failed = appendNested(trail, warm, op)) co_return std::move(*failed);
  // Dereferencing the revision is valid because a successful prepareWarmLaneOwned always ends in
  // revisionResult. The value returned is the commit the lane really has checked out, not the one
  // refreshObjectStore resolved.
  co_return revisionResult(std::move(trail), *warm.revision(), op);
}

QCoro::Task<Result> RivuGitRepositoryOrchestrator::refreshObjectStore(Descriptor descriptor) const {
  constexpr Operation op = Operation::refreshObjectStore;
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  Trail trail;
  // Attached mode never fetches: only the host moves the managed local default branch.
  if (!d.usesLocalDefaultBranch()) {
    const RivuPlatformCommandResult fetched = co_await run(Builder::fetchRemote(d), trail);
    if (!fetched.succeeded())
      co_return commandFailure(trail, fetched, "repository_fetch_failed", op);
  }
  // Resolved after the fetch, so with a remote default branch the result reflects what was just
  // downloaded.
  const RivuPlatformCommandResult resolved =
      co_await run(Builder::resolveRevision(d, d.mainLane().revisionRef()), trail);
  if (!resolved.succeeded()) {
    co_return commandFailure(trail, resolved, "repository_default_branch_unavailable", op);
  }
  std::string revision =
      RivuPathSafety::requireGitObjectId("remoteRevision", text::trim(resolved.standardOutput));
  co_return revisionResult(std::move(trail), std::move(revision), op);
}

QCoro::Task<Result> RivuGitRepositoryOrchestrator::ensureLocalDefaultReference(
    Descriptor descriptor, IntegrationLockContext context) const {
  // Copied out before the descriptor is moved into the bound call below.
  std::string root = descriptor.repositoryRootDirectory();
  // The bound call holds a plain this pointer, so the orchestrator must stay alive until the
  // returned task has finished.
  std::function<QCoro::Task<Result>(IntegrationLockContext)> owned = std::bind_front(
      &RivuGitRepositoryOrchestrator::lockedLocalDefaultReference, this, std::move(descriptor));
  RivuRepositoryIntegrationLock lock = m_integrationLock;
  co_return co_await lock.run<Result>(std::move(context), std::move(root), std::move(owned));
}

QCoro::Task<Result> RivuGitRepositoryOrchestrator::lockedLocalDefaultReference(
    Descriptor descriptor, IntegrationLockContext) const {
  // Runs as the body of the integration lock. It is not a coroutine itself: it hands over the
  // inner task, whose frame takes ownership of the descriptor.
  return ensureLocalDefaultReferenceOwned(std::move(descriptor));
}

// Brings the managed default branch in line with the attached repository, moving it forward only.
// With history A-B-C, managed at A and attached at C, it advances to C; with managed at C and
// attached at A, it stays at C and C is returned. Call it through ensureLocalDefaultReference, so
// that the read, the comparison and the update happen under one lock.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::ensureLocalDefaultReferenceOwned(
    Descriptor descriptor) const {
  constexpr Operation op = Operation::materializeRepository;
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  const std::string& managedRef = d.mainLane().revisionRef();
  Trail trail;

  // The answer is kept and used only after the import: exit code 1 means the managed branch does
  // not exist yet.
  const RivuPlatformCommandResult probe = co_await run(Builder::probeBranch(managedRef, d), trail);
  if (!probe.succeeded()) {
    co_return commandFailure(trail, probe, "local_default_reference_probe_failed", op);
  }
  const RivuPlatformCommandResult imported = co_await run(Builder::fetchRemote(d, true), trail);
  if (!imported.succeeded()) {
    co_return commandFailure(trail, imported, "local_repository_import_failed", op);
  }
  const RivuPlatformCommandResult upstream =
      co_await run(Builder::resolveRevision(d, d.upstreamRevisionRef()), trail);
  if (!upstream.succeeded()) {
    co_return commandFailure(trail, upstream, "local_repository_default_branch_unavailable", op);
  }
  const std::string attached = RivuPathSafety::requireGitObjectId(
      "attachedDefaultRevision", text::trim(upstream.standardOutput));

  // On first use there is no managed work to protect, so the branch is initialized and the
  // imported revision is returned without an ancestry check.
  if (probe.exitCode == 1) {
    const RivuPlatformCommandResult created =
        co_await run(Builder::initializeLocalDefaultReference(d), trail);
    if (!created.succeeded()) {
      co_return commandFailure(trail, created, "local_default_reference_initialization_failed", op);
    }
    co_return revisionResult(std::move(trail), attached, op);
  }

  const RivuPlatformCommandResult managedRead =
      co_await run(Builder::resolveRevision(d, managedRef), trail);
  if (!managedRead.succeeded()) {
    co_return commandFailure(trail, managedRead, "local_default_reference_unavailable", op);
  }
  const std::string managed = RivuPathSafety::requireGitObjectId(
      "managedDefaultRevision", text::trim(managedRead.standardOutput));
  // Equal revisions need no update, and returning here means the ancestry test below deals only
  // with two different commits.
  if (managed == attached) co_return revisionResult(std::move(trail), managed, op);

  // The argument order matters: this asks whether managed is an ancestor of attached. Exit code 0
  // means yes; a non-zero code is an answer rather than a failure as long as succeeded() holds.
  const RivuPlatformCommandResult ancestry =
      co_await run(Builder::verifyRevisionAncestor(managed, attached, d), trail);
  if (!ancestry.succeeded()) {
    co_return commandFailure(trail, ancestry, "attached_default_ancestry_failed", op);
  }
  // Behind or diverged: the managed branch holds integrated work, so it never moves back.
  if (ancestry.exitCode != 0) co_return revisionResult(std::move(trail), managed, op);

  // Reached only when managed is a strict ancestor of attached, so the move is a fast-forward and
  // drops no commit.
  const RivuPlatformCommandResult advanced =
      co_await run(Builder::advanceLocalDefaultReference(d, managed, attached), trail);
  if (!advanced.succeeded()) {
    co_return commandFailure(trail, advanced, "attached_default_advance_failed", op);
  }
  co_return revisionResult(std::move(trail), attached, op);
}

QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareWarmLane(
    Descriptor descriptor, Lane lane, IntegrationLockContext context) const {
  // Only the main lane takes the integration lock; other kinds go straight to the work and are not
  // serialized with it here.
  if (lane.kind() != RivuRepositoryLaneKind::main) {
    co_return co_await prepareWarmLaneOwned(std::move(descriptor), std::move(lane));
  }
  std::string root = descriptor.repositoryRootDirectory();
  std::function<QCoro::Task<Result>(IntegrationLockContext)> owned = std::bind_front(
      &RivuGitRepositoryOrchestrator::lockedWarmLane, this, std::move(descriptor), std::move(lane));
  RivuRepositoryIntegrationLock lock = m_integrationLock;
  co_return co_await lock.run<Result>(std::move(context), std::move(root), std::move(owned));
}

QCoro::Task<Result> RivuGitRepositoryOrchestrator::lockedWarmLane(
    Descriptor descriptor, Lane lane, IntegrationLockContext) const {
  return prepareWarmLaneOwned(std::move(descriptor), std::move(lane));
}

QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareWarmLaneOwned(Descriptor descriptor,
                                                                        Lane lane) const {
  constexpr Operation op = Operation::prepareWarmLane;
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  // These two kinds are refused by exception, not by a failed result, so callers have to handle
  // both. The exception surfaces where the task is awaited.
  if (lane.kind() == RivuRepositoryLaneKind::ticket ||
      lane.kind() == RivuRepositoryLaneKind::mainChat) {
    throw RivuPlatformFoundationException(
        "source_lane_is_not_warm_lane",
        "Ticket and Main Chat worktrees cannot be prepared as warm build lanes.");
  }
  // There is no fallback to the cache root here, unlike in cacheOrRoot. The check also makes the
  // dereference below valid.
  if (!lane.cacheDirectory()) {
    throw RivuPlatformFoundationException("warm_lane_cache_missing",
                                          "A warm repository lane must own a cache directory.");
  }
  const std::string& cache = *lane.cacheDirectory();
  Trail trail;

  std::vector<std::string> folders;
  appendUnique(folders,
               RivuPathSafety::parentAbsolute("laneSourceDirectory", lane.sourceDirectory()));
  appendUnique(folders, cache);
  const RivuPlatformCommandResult made = co_await run(Builder::ensureDirectories(folders), trail);
  if (!made.succeeded()) {
    co_return commandFailure(trail, made, "warm_lane_directory_materialization_failed", op);
  }
  const std::vector<std::string> sourceFolders{d.repositoryRootDirectory(),
                                               d.objectStoreDirectory(), lane.sourceDirectory()};
  co_await m_pathVerifier.requireManagedDirectories(sourceFolders,
                                                    d.sourceWorkspaceRootDirectory());
  const std::vector<std::string> cacheFolders{cache};
  co_await m_pathVerifier.requireManagedDirectories(cacheFolders, d.cacheRootDirectory());

  const RivuPlatformCommandResult probe =
      co_await run(Builder::probeLaneCommonDirectory(lane), trail);
  if (!probe.succeeded()) co_return commandFailure(trail, probe, "warm_lane_probe_failed", op);

  // Exit code 128 is taken to mean that no worktree exists yet, so one is added. A new worktree
  // skips the ownership, status and switch steps, which matter only for a lane left by an earlier
  // run.
  if (probe.exitCode == 128) {
    const RivuPlatformCommandResult added =
        co_await run(Builder::addDetachedWorktree(d, lane), trail);
    if (!added.succeeded()) co_return commandFailure(trail, added, "warm_lane_creation_failed", op);
  } else {
    const std::string common = RivuPathSafety::requireAbsolutePath(
        "laneCommonDirectory", text::trim(probe.standardOutput));
    // Checked before anything in the lane is restored or switched, so a worktree of another
    // repository is left as it was found.
    if (!isExactObjectStore(common, d)) {
      co_return failureResult(trail, "warm_lane_repository_mismatch",
                              "The warm lane belongs to a different Git object store.", op);
    }
    const RivuPlatformCommandResult status =
        co_await run(Builder::readTrackedLaneStatus(lane), trail);
    if (!status.succeeded()) co_return commandFailure(trail, status, "warm_lane_status_failed", op);
    // Blank status output means there is nothing to restore. Otherwise the lane is restored and
    // its status read again, and both must come out well; tracked edits made in a warm lane
    // therefore do not survive a successful preparation.
    if (!text::isBlank(status.standardOutput)) {
      const RivuPlatformCommandResult restored =
          co_await run(Builder::restoreTrackedLane(lane), trail);
      const RivuPlatformCommandResult after =
          co_await run(Builder::readTrackedLaneStatus(lane), trail);
      if (!restored.succeeded() || !after.succeeded() || !text::isBlank(after.standardOutput)) {
        co_return failureResult(trail, "warm_lane_dirty",
                                "The warm lane has tracked changes that could not be restored.",
                                op);
      }
    }
    // Comes after the restore, because Git can refuse to switch while tracked files hold
    // conflicting changes.
    const RivuPlatformCommandResult switched =
        co_await run(Builder::switchDetachedLane(lane), trail);
    if (!switched.succeeded()) {
      co_return commandFailure(trail, switched, "warm_lane_refresh_failed", op);
    }
  }

  // Both branches meet here. The revision is read back from the lane instead of assumed, so the
  // result names what is checked out.
  const RivuPlatformCommandResult head = co_await run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) co_return commandFailure(trail, head, "warm_lane_revision_failed", op);
  std::string revision =
      RivuPathSafety::requireGitObjectId("warmLaneRevision", text::trim(head.standardOutput));
  co_return revisionResult(std::move(trail), std::move(revision), op);
}

std::unique_ptr<RivuPlatformCommandRunner> RivuGitRepositoryOrchestrator::remoteReadRunner() const {
  // Each call builds a new runner that the caller owns. It works through the orchestrator's
  // command runner and clock by reference, so those must outlive it.
  return std::make_unique<OwningRemoteReadRunner>(m_runner, m_clock);
}

std::unique_ptr<RivuGitHubCredentialFallbackRunner>
RivuGitRepositoryOrchestrator::remoteCredentialRunner() const {
  // Gives out the credential fallback runner on its own, without the read runner that
  // remoteReadRunner puts around it. The process environment is obtained anew on each call.
  return std::make_unique<RivuGitHubCredentialFallbackRunner>(
      m_runner, m_clock, RivuGitHubCredentialFallbackRunner::processEnvironment());
}

}  // namespace trevix
