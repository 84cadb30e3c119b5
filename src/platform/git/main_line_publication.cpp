/*
 * Brings a finished main revision together with what the attached checkout and the server gained
 * meanwhile, pushes it, and offers the same import inside a source lane. The preparation merges
 * the checkout's default branch first and the server's second, each merge building on the revision
 * the one before returned. Publication does not receive that revision: it pushes whatever commit
 * the main lane has checked out, reads the server back, and only then synchronises the attached
 * checkout. When a merge conflicts, the preparation hands back the incoming commit, and the source
 * lane import reports conflict paths. The commands that were run travel in a trail, in the order
 * they ran, so a failure shows what led to it.
 */
#include "platform/git/main_line_publication.h"

#include "base/clock.h"
#include "platform/git/default_branch_files.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/lane_reconciliation.h"
#include "platform/git/rivu_attached_checkout_synchronizer.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_hub_credential_fallback_runner.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <functional>
#include <memory>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;
using Reconciliation = RivuTicketBranchReconciliation;

// The preparation's results carry this operation too, so a caller cannot tell preparing from
// pushing by the operation alone.
constexpr Operation kPublish = Operation::publishManagedMainLane;

// The first line of merge-tree's output is the merged tree.
std::string mergedTree(const RivuPlatformCommandResult& merge) {
  // With a conflict-free merge the first line is the whole answer. Output without a newline is
  // taken entire, because find then returns npos and substr accepts that as "to the end".
  const std::string& output = merge.standardOutput;
  return text::trim(output.substr(0, output.find('\n')));
}

// Success of the preparation: the revision is ready to be published, and nothing has been pushed
// yet.
Result published(Trail trail, std::string revision) {
  return Result(std::move(trail), kPublish, {.revision = std::move(revision)});
}

// For a command that broke down on its own. No incoming revision is attached, unlike
// incomingFailure, so there is nothing for the caller to merge elsewhere.
Result reconciliationFailed(Trail trail, const RivuPlatformCommandResult& failed) {
  return GitLaneContext::commandFailure(std::move(trail), failed,
                                        failure::kMainPublicationReconciliationFailed, kPublish);
}

// A failure the caller can resolve: it carries the incoming revision.
Result incomingFailure(Trail trail, std::string incoming, std::string_view code,
                       std::string message) {
  // The revision here is the commit that could not be merged in, not a new main. Callers must look
  // at the failure code before using the revision.
  return Result(std::move(trail), kPublish,
                {.revision = std::move(incoming),
                 .failureCode = std::string(code),
                 .failureMessage = std::move(message)});
}

// A copy of `reconciliation` whose trail starts with `prefix`.
Reconciliation afterTrail(const Trail& prefix, const Reconciliation& reconciliation) {
  // Prefix first, then the reconciliation's own commands: [fetch, resolve] before [merge] gives
  // [fetch, resolve, merge]. The prefix must not already contain the reconciliation's commands, or
  // they appear twice.
  Trail all = prefix;
  appendTrail(all, reconciliation.commandResults());
  return Reconciliation({.commandResults = std::move(all),
                         .defaultRevision = reconciliation.defaultRevision(),
                         .laneRevision = reconciliation.laneRevision(),
                         .conflictPaths = reconciliation.conflictPaths(),
                         .failureCode = reconciliation.failureCode(),
                         .failureMessage = reconciliation.failureMessage()});
}

}  // namespace

// Outcome of one merge step. When failure is set the revision is empty, so failure has to be
// tested first.
struct MainLinePublication::Folded {
  std::string revision;
  std::optional<Result> failure;
};

// ---- Preparation --------------------------------------------------------------------------------

QCoro::Task<Result> MainLinePublication::prepareManagedMainPublication(
    Descriptor descriptor, std::string publicationMainRevision) const {
  // Both inputs are checked before the first git command runs.
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  std::string main =
      RivuPathSafety::requireGitObjectId("publicationMainRevision", publicationMainRevision);
  Trail trail;  // policy: stop on the first failure; the checkout side first, the server after
  // Without a local default branch neither step applies: the given revision comes back unchanged,
  // with an empty trail.
  if (!descriptor.usesLocalDefaultBranch()) co_return published(std::move(trail), main);

  // The steps are chained through their revisions. With main M, a checkout tip A outside M gives
  // M1, which joins both; a server tip S outside M1 then gives M2, and M2 is returned. If S is
  // already in M1, M1 is returned.
  Folded checkout = co_await foldCheckout(descriptor, std::move(main), trail);
  if (checkout.failure) co_return std::move(*checkout.failure);

  // Without a remote to publish to, the checkout's merge is the last step.
  const std::optional<std::string> remote = co_await m_defaultBranch.publicationRemote(descriptor);
  if (!remote) co_return published(std::move(trail), std::move(checkout.revision));
  Folded server = co_await foldServer(descriptor, *remote, std::move(checkout.revision), trail);
  if (server.failure) co_return std::move(*server.failure);
  co_return published(std::move(trail), std::move(server.revision));
}

// Descriptor and trail are references into the caller's coroutine frame, so this task must be
// awaited while that frame is alive. Failures copy the trail, leaving the caller's own intact.
QCoro::Task<MainLinePublication::Folded> MainLinePublication::foldCheckout(
    const Descriptor& descriptor, std::string main, Trail& trail) const {
  const RivuPlatformCommandResult imported =
      co_await m_context.run(Builder::fetchRemote(descriptor, true), trail);
  if (!imported.succeeded()) co_return Folded{{}, reconciliationFailed(trail, imported)};
  // Resolved only after the fetch, so that the comparison uses the upstream tip the fetch left
  // behind.
  const RivuPlatformCommandResult resolved = co_await m_context.run(
      Builder::resolveRevision(descriptor, descriptor.upstreamRevisionRef()), trail);
  if (!resolved.succeeded()) co_return Folded{{}, reconciliationFailed(trail, resolved)};
  const std::string attached = objectIdOutput("attachedDefaultRevision", resolved);
  // Asks whether main already contains the attached tip. Both answers pass succeeded(): exit 1
  // means "not an ancestor" and must not be handled as a broken command.
  const RivuPlatformCommandResult contained =
      co_await m_context.run(Builder::verifyRevisionAncestor(attached, main, descriptor), trail);
  if (!contained.succeeded()) co_return Folded{{}, reconciliationFailed(trail, contained)};
  if (contained.exitCode != 1) co_return Folded{std::move(main), std::nullopt};

  // merge-tree writes its result as git objects and leaves index and worktrees alone, so a
  // conflict here needs no cleanup.
  const RivuPlatformCommandResult merge =
      co_await m_context.run(Builder::mergePublicationTree(descriptor, main, attached), trail);
  if (!merge.succeeded()) {
    // Exit 1 is merge-tree's answer for conflicting content, which can be resolved in a source
    // lane. Other failures say nothing about the content and get the pending code below, also with
    // the incoming revision.
    if (merge.exitCode == 1) {
      co_return Folded{{},
                       incomingFailure(trail, attached, failure::kAttachedMainDiverged,
                                       "New attached source overlaps the completed work. Trevix "
                                       "will resolve and validate it in an isolated source lane.")};
    }
    co_return Folded{{},
                     incomingFailure(trail, attached, failure::kAttachedMainSyncPending,
                                     GitLaneContext::commandFailureMessage(merge))};
  }
  // A tree has no history. The commit ties the merged tree to both main and the attached tip, so
  // that later ancestor checks find both sides contained.
  const RivuPlatformCommandResult commit = co_await m_context.run(
      Builder::createLocalIntegrationCommit(
          descriptor, "Trevix Rivu: reconcile attached source before publication", main,
          m_context.clock().now(), mergedTree(merge), attached),
      trail);
  if (!commit.succeeded()) co_return Folded{{}, reconciliationFailed(trail, commit)};
  co_return Folded{objectIdOutput("publicationMainRevision", commit), std::nullopt};
}

// Same pattern as foldCheckout, against the server's default branch. The main passed in already
// includes the checkout's work.
QCoro::Task<MainLinePublication::Folded> MainLinePublication::foldServer(
    const Descriptor& descriptor, std::string remote, std::string main, Trail& trail) const {
  // Commands that reach the server use a runner of their own, which is not given the trail. Their
  // results are appended by hand, before the success check, so that a failure includes them.
  const std::unique_ptr<RivuPlatformCommandRunner> lister = m_context.remoteReadRunner();
  const RivuPlatformCommandResult listed =
      co_await lister->run(Builder::readPublishedMain(descriptor, remote));
  trail.push_back(listed);
  if (!listed.succeeded()) co_return Folded{{}, reconciliationFailed(trail, listed)};
  // Exit 2: the server has no default branch yet.
  if (listed.exitCode == 2) co_return Folded{std::move(main), std::nullopt};

  // Reached only when the server listed a default branch; fetching one that does not exist would
  // turn a first publication into a failure.
  const std::unique_ptr<RivuPlatformCommandRunner> fetcher = m_context.remoteReadRunner();
  const RivuPlatformCommandResult fetched =
      co_await fetcher->run(Builder::fetchPublicationDefault(descriptor, remote));
  trail.push_back(fetched);
  if (!fetched.succeeded()) co_return Folded{{}, reconciliationFailed(trail, fetched)};
  // The publication reference is read after the fetch; read earlier, it could still name an older
  // server commit.
  const RivuPlatformCommandResult origin = co_await m_context.run(
      Builder::resolveRevision(descriptor, publicationReference(descriptor)), trail);
  if (!origin.succeeded()) co_return Folded{{}, reconciliationFailed(trail, origin)};
  const std::string server = objectIdOutput("publicationRemoteRevision", origin);
  const RivuPlatformCommandResult behind =
      co_await m_context.run(Builder::verifyRevisionAncestor(server, main, descriptor), trail);
  if (!behind.succeeded()) co_return Folded{{}, reconciliationFailed(trail, behind)};
  // The server's tip is already part of main, so its branch can move forward to main without
  // another merge.
  if (behind.exitCode == 0) co_return Folded{std::move(main), std::nullopt};

  const RivuPlatformCommandResult merge =
      co_await m_context.run(Builder::mergePublicationTree(descriptor, main, server), trail);
  if (!merge.succeeded()) {
    // As with the checkout, exit 1 means overlapping content. The server's commit goes into the
    // failure so the caller knows what to merge in a source lane.
    if (merge.exitCode == 1) {
      co_return Folded{{},
                       incomingFailure(trail, server, failure::kMainPublicationConflict,
                                       "New origin source overlaps the completed work. Trevix "
                                       "will resolve and validate it in an isolated source lane.")};
    }
    co_return Folded{{},
                     incomingFailure(trail, server, failure::kMainPublicationReconciliationFailed,
                                     GitLaneContext::commandFailureMessage(merge))};
  }
  // Main and the server's tip are joined in one commit, so the server's history stays contained in
  // what is published next.
  const RivuPlatformCommandResult commit =
      co_await m_context.run(Builder::createLocalIntegrationCommit(
                                 descriptor, "Trevix Rivu: reconcile concurrent origin publication",
                                 main, m_context.clock().now(), mergedTree(merge), server),
                             trail);
  if (!commit.succeeded()) co_return Folded{{}, reconciliationFailed(trail, commit)};
  co_return Folded{objectIdOutput("publicationMainRevision", commit), std::nullopt};
}

// ---- Publication --------------------------------------------------------------------------------

QCoro::Task<Result> MainLinePublication::publishManagedMainLane(
    Descriptor descriptor, PublicationConflictResolver resolver,
    IntegrationLockContext context) const {
  // Validation comes before the lock is requested, so a rejected descriptor never waits for it.
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  // Copied out now because the descriptor is moved into the body below.
  std::string root = descriptor.repositoryRootDirectory();
  // Bound, not captured: GCC 12 can share a lambda's copy of a coroutine parameter.
  GitLaneContext::LockedBody body = std::bind_front(&MainLinePublication::publishOwned, this,
                                                    std::move(descriptor), std::move(resolver));
  // The push, its confirmation and the checkout's synchronisation all run in the body, under one
  // hold of the lock. The body is bound to this object, which must outlive the task.
  co_return co_await m_context.underIntegrationLock(std::move(root), std::move(context),
                                                    std::move(body));
}

// Runs as the locked body of publishManagedMainLane; calling it directly would push without the
// integration lock.
QCoro::Task<Result> MainLinePublication::publishOwned(Descriptor descriptor,
                                                      PublicationConflictResolver resolver,
                                                      IntegrationLockContext) const {
  Trail trail;  // policy: stop on the first failure; the synchroniser's exceptions pass through
  // The main lane is detached: its HEAD file holds the commit, unless git keeps it otherwise.
  std::optional<std::string> published;
  // Reading the HEAD file spares a git process. If the lane is not a linked worktree, or no commit
  // can be read from its HEAD, the value stays empty and git is asked.
  if (const auto linked = readLinkedWorktree(descriptor.mainLane().sourceDirectory())) {
    published = readDetachedHead(*linked);
  }
  if (!published) {
    const RivuPlatformCommandResult head =
        co_await m_context.run(Builder::readLaneRevision(descriptor.mainLane()), trail);
    if (!head.succeeded()) {
      co_return GitLaneContext::commandFailure(std::move(trail), head,
                                               failure::kMainPublishRevisionUnavailable, kPublish);
    }
    published = objectIdOutput("publishedManagedMainRevision", head);
  }
  // Fixed once: the same commit is pushed, looked for on the server and given to the checkout,
  // even if the lane's head moves meanwhile.
  const std::string revision = std::move(*published);

  const std::optional<std::string> remote = co_await m_defaultBranch.publicationRemote(descriptor);
  if (!remote) {
    // Purely local publication: the checkout still receives the revision, and the result says that
    // no server has it.
    const Trail synchronized =
        co_await synchronizeAttachedCheckout(descriptor, false, resolver, revision);
    appendTrail(trail, synchronized);
    co_return Result(std::move(trail), kPublish,
                     {.revision = revision, .publishedToRemote = false});
  }

  // The push goes through the credential fallback runner, while the reads of the server use the
  // plain remote read runner.
  const std::unique_ptr<RivuGitHubCredentialFallbackRunner> pusher =
      m_context.remoteCredentialRunner();
  const RivuPlatformCommandResult pushed =
      co_await pusher->run(Builder::pushManagedMainLane(descriptor, *remote, revision));
  trail.push_back(pushed);
  // After a failed push the attached checkout is left as it was, so it does not run ahead of the
  // server.
  if (!pushed.succeeded()) {
    co_return GitLaneContext::commandFailure(std::move(trail), pushed,
                                             failure::kMainPublishPushFailed, kPublish);
  }

  // The server is asked what its default branch holds now, rather than relying on the push's exit
  // code.
  const std::unique_ptr<RivuPlatformCommandRunner> reader = m_context.remoteReadRunner();
  const RivuPlatformCommandResult confirmed =
      co_await reader->run(Builder::readPublishedMain(descriptor, *remote));
  trail.push_back(confirmed);
  if (!confirmed.succeeded()) {
    co_return GitLaneContext::commandFailure(std::move(trail), confirmed,
                                             failure::kMainPublishVerificationFailed, kPublish);
  }
  // The tab ends the object id, so only the complete id matches: shortened, "abc1" matches
  // "abc1\trefs/heads/main" but not "abc12\t...". Empty output, as from a server without the
  // branch, fails here too. The push is not undone on this path.
  if (!confirmed.standardOutput.starts_with(revision + "\t")) {
    co_return failureResult(std::move(trail), failure::kMainPublishVerificationFailed,
                            "The origin did not confirm the integrated revision on its default "
                            "branch.",
                            kPublish);
  }
  // Only a confirmed revision reaches the attached checkout with the published flag set.
  const Trail synchronized =
      co_await synchronizeAttachedCheckout(descriptor, true, resolver, revision);
  appendTrail(trail, synchronized);
  co_return Result(std::move(trail), kPublish, {.revision = revision, .publishedToRemote = true});
}

// Exceptions from the synchroniser are not caught here; they end the publication, even after a
// successful push.
QCoro::Task<MainLinePublication::Trail> MainLinePublication::synchronizeAttachedCheckout(
    Descriptor descriptor, bool publishedToRemote, PublicationConflictResolver resolver,
    std::string target) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  // The synchroniser lives in this coroutine's frame, so its task is awaited here. Returning the
  // task unawaited would destroy the synchroniser while it is still in use.
  RivuAttachedCheckoutSynchronizer synchronizer(m_context.runner(), m_context.clock(),
                                                &m_context.facts().processBirth());
  co_return co_await synchronizer.synchronize(std::move(descriptor), publishedToRemote,
                                              std::move(resolver), std::move(target));
}

// ---- The attached default branch in a source lane -----------------------------------------------

QCoro::Task<Reconciliation> MainLinePublication::reconcileAttachedDefault(
    AttachedDefaultRequest request) const {
  // The request is held by value, so this reference stays valid across every suspension below.
  const Descriptor& descriptor = request.descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  RivuRepositoryDescriptorSafety::validateLane(descriptor, request.lane);
  // A wrong kind of lane is a caller's mistake and throws, whereas git failures further down come
  // back as results. The check precedes the fetch, so nothing has changed by then.
  if (!descriptor.usesLocalDefaultBranch() || !request.lane.sourceOnly()) {
    throw RivuPlatformFoundationException(std::string(failure::kAttachedSourceLaneRequired),
                                          "Attached main imports require an owned local source "
                                          "lane.");
  }
  const std::string managed = RivuPathSafety::requireGitObjectId(
      "attachedImportManagedDefault", request.attachedImportManagedDefault);
  // The default revision stays the managed one in these failures, even in the server half. The
  // lane revision tells how far the lane got: the managed revision before the first merge, the
  // first merge's result after it.
  const auto failed = [&managed](Trail trail, std::string laneRevision, std::string_view code,
                                 std::string message) {
    return Reconciliation({.commandResults = std::move(trail),
                           .defaultRevision = managed,
                           .laneRevision = std::move(laneRevision),
                           .failureCode = std::string(code),
                           .failureMessage = std::move(message)});
  };

  // Policy: the first failure, or the first conflicts, end it; the server is asked only after
  // the checkout's default branch merged cleanly.
  Trail trail;
  const RivuPlatformCommandResult fetched =
      co_await m_context.run(Builder::fetchRemote(descriptor), trail);
  if (!fetched.succeeded()) {
    co_return failed(std::move(trail), managed, failure::kAttachedDefaultFetchFailed,
                     GitLaneContext::commandFailureMessage(fetched));
  }
  // The fetch just wrote the upstream ref (or left it as it was); git is asked when its file
  // does not plainly name the commit.
  std::optional<std::string> attached =
      readBranchTip(descriptor.objectStoreDirectory(), descriptor.upstreamRevisionRef());
  if (!attached) {
    // The slower way to the same answer. The tip must be known before the lane is touched, so
    // failing here leaves the lane as it was.
    const RivuPlatformCommandResult resolved = co_await m_context.run(
        Builder::resolveRevision(descriptor, descriptor.upstreamRevisionRef()), trail);
    if (!resolved.succeeded()) {
      co_return failed(std::move(trail), managed, failure::kAttachedDefaultUnavailable,
                       GitLaneContext::commandFailureMessage(resolved));
    }
    attached = objectIdOutput("attachedDefaultRevision", resolved);
  }
  // First of two merges into the same lane, this one bringing in the checkout's tip.
  ReconciliationRequest fromCheckout{.message = request.mergeCommitMessage,
                                     .defaultRevision = std::move(*attached),
                                     .descriptor = descriptor,
                                     .lane = request.lane};
  QCoro::Task<Reconciliation> firstReconciling =
      m_reconciliation.reconcileSourceLane(std::move(fromCheckout));
  const Reconciliation first = co_await std::move(firstReconciling);
  // The import's own commands lead every returned trail.
  if (first.failureCode() || !first.conflictPaths().empty()) co_return afterTrail(trail, first);

  // From here on the lane already contains the checkout's default branch without conflicts.
  const std::optional<std::string> remote = co_await m_defaultBranch.publicationRemote(descriptor);
  if (!remote) co_return afterTrail(trail, first);

  // From now on the trail holds the first merge's commands as well, so the remaining returns must
  // not add them again.
  trail = afterTrail(trail, first).commandResults();
  const std::unique_ptr<RivuPlatformCommandRunner> lister = m_context.remoteReadRunner();
  const RivuPlatformCommandResult listed =
      co_await lister->run(Builder::readPublishedMain(descriptor, *remote));
  trail.push_back(listed);
  // Exit 2 counts as success for this command and means the server has no default branch, so the
  // first merge is the final result.
  if (listed.succeeded() && listed.exitCode == 2) {
    // Built afresh instead of through afterTrail, which would list the first merge's commands a
    // second time. Conflict paths and failure are left out because both were found empty above.
    co_return Reconciliation({.commandResults = std::move(trail),
                              .defaultRevision = first.defaultRevision(),
                              .laneRevision = first.laneRevision()});
  }
  if (!listed.succeeded()) {
    // The lane keeps the first merge; its revision is reported so the caller knows where the lane
    // stands.
    co_return failed(std::move(trail), first.laneRevision(),
                     failure::kPublicationDefaultUnavailable,
                     GitLaneContext::commandFailureMessage(listed));
  }

  const std::unique_ptr<RivuPlatformCommandRunner> fetcher = m_context.remoteReadRunner();
  const RivuPlatformCommandResult publishedMain =
      co_await fetcher->run(Builder::fetchPublicationDefault(descriptor, *remote));
  trail.push_back(publishedMain);
  if (!publishedMain.succeeded()) {
    co_return failed(std::move(trail), first.laneRevision(),
                     failure::kPublicationDefaultFetchFailed,
                     GitLaneContext::commandFailureMessage(publishedMain));
  }
  // Taken after the fetch, so the second merge works with the server commit just received.
  const RivuPlatformCommandResult origin = co_await m_context.run(
      Builder::resolveRevision(descriptor, publicationReference(descriptor)), trail);
  if (!origin.succeeded()) {
    co_return failed(std::move(trail), first.laneRevision(),
                     failure::kPublicationDefaultUnavailable,
                     GitLaneContext::commandFailureMessage(origin));
  }
  // Same lane and message as before, but now with the server's tip. The lane already stands on the
  // first merge's result, so both sources end up in it.
  ReconciliationRequest fromServer{
      .message = request.mergeCommitMessage,
      .defaultRevision = objectIdOutput("publicationRemoteRevision", origin),
      .descriptor = descriptor,
      .lane = request.lane};
  QCoro::Task<Reconciliation> secondReconciling =
      m_reconciliation.reconcileSourceLane(std::move(fromServer));
  const Reconciliation second = co_await std::move(secondReconciling);
  // Conflicts or a failure of the second merge pass through unchanged; only the trail is extended,
  // giving the import's commands, the first merge, the server reads and then the second merge.
  co_return afterTrail(trail, second);
}

}  // namespace trevix
