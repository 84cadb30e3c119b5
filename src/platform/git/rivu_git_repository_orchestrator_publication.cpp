// Managed main publication.

#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/clock.h"
#include "base/text.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_hub_credential_fallback_runner.h"
#include "platform/git/rivu_git_repository_orchestrator_p.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"

#include <functional>
#include <memory>
#include <utility>

namespace trevix {

namespace {

using orchestrator_detail::publicationReference;

using Builder = RivuGitCommandBuilder;
using Operation = RivuRepositoryOperation;
using Result = RivuRepositoryOperationResult;
using Trail = std::vector<RivuPlatformCommandResult>;

// Tags each result of both publication methods, including prepareManagedMainPublication, which
// pushes nothing. The operation alone therefore doesn't say whether a push was tried.
constexpr Operation kPublish = Operation::publishManagedMainLane;
// Shared by the failed commands of the preparation step. Overlapping source gets a code of its
// own, but a server-side merge that fails for another reason also reports this code, and then with
// a revision attached.
constexpr const char* kReconciliationFailed = "main_publication_reconciliation_failed";

// The first line of merge-tree's output is the merged tree.
std::string mergedTree(const RivuPlatformCommandResult& merge) {
  const std::string& output = merge.standardOutput;
  // With output "<tree>\n<more>" the result is "<tree>". Without a newline, find returns npos and
  // substr keeps the whole output, so a one-line or empty output needs no special case.
  return text::trim(output.substr(0, output.find('\n')));
}

Result published(Trail trail, std::string revision) {
  return Result(std::move(trail), kPublish, {.revision = std::move(revision)});
}

// A failure the caller can resolve: it carries the incoming revision.
Result incomingFailure(Trail trail, std::string incoming, std::string rivu, std::string message) {
  // Revision and failure code are both set here, so a caller must look at the failure first: the
  // revision is the one that could not be merged, not one ready to publish.
  return Result(std::move(trail), kPublish,
                {.revision = std::move(incoming),
                 .failureCode = std::move(rivu),
                 .failureMessage = std::move(message)});
}

}  // namespace

// Works out which revision can be published without dropping source that arrived meanwhile. It
// starts from the given revision and merges in the attached checkout's default branch, then the
// publication remote's, each only if not yet contained. With M given, A attached and S on the
// server, M and A become C1, then C1 and S become C2, and C2 is returned. Nothing is pushed; the
// new commits exist only locally.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareManagedMainPublication(
    Descriptor descriptor, std::string publicationMainRevision) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  std::string main =
      RivuPathSafety::requireGitObjectId("publicationMainRevision", publicationMainRevision);
  Trail trail;
  // Without a local default branch there is no attached source to fold in, so the checked revision
  // goes back with an empty trail and neither remote is asked.
  if (!descriptor.usesLocalDefaultBranch()) co_return published(std::move(trail), main);

  // The checkout side first.
  RivuPlatformCommandResult imported = co_await run(Builder::fetchRemote(descriptor, true), trail);
  if (!imported.succeeded()) {
    co_return commandFailure(std::move(trail), imported, kReconciliationFailed, kPublish);
  }
  RivuPlatformCommandResult resolved =
      co_await run(Builder::resolveRevision(descriptor, descriptor.upstreamRevisionRef()), trail);
  if (!resolved.succeeded()) {
    co_return commandFailure(std::move(trail), resolved, kReconciliationFailed, kPublish);
  }
  const std::string attached =
      RivuPathSafety::requireGitObjectId("attachedDefaultRevision", resolved.standardOutput);
  // Asks whether main already contains the attached revision. Exit 0 means yes and exit 1 means
  // no; both count as success for this command, so the failure check below catches only a command
  // that could not answer.
  RivuPlatformCommandResult contained =
      co_await run(Builder::verifyRevisionAncestor(attached, main, descriptor), trail);
  if (!contained.succeeded()) {
    co_return commandFailure(std::move(trail), contained, kReconciliationFailed, kPublish);
  }
  if (contained.exitCode == 1) {
    // The merge is computed as a tree, with no working directory involved, so a conflict leaves no
    // half-merged checkout to tidy up.
    RivuPlatformCommandResult merge =
        co_await run(Builder::mergePublicationTree(descriptor, main, attached), trail);
    if (!merge.succeeded()) {
      // For the merge, unlike the ancestor check, exit 1 is not a success: it means conflicting
      // content. Other failures are reported as pending. Both carry the attached revision so that
      // the caller knows what still has to come in.
      if (merge.exitCode == 1) {
        co_return incomingFailure(std::move(trail), attached, "attached_main_diverged",
                                  "New attached source overlaps the completed work. Trevix will "
                                  "resolve and validate it in an isolated source lane.");
      }
      co_return incomingFailure(std::move(trail), attached, "attached_main_sync_pending",
                                commandFailureMessage(merge));
    }
    // Turns the merged tree into a commit tied to both sides. That link is what lets a later
    // ancestor check find the attached revision inside main and skip this merge.
    RivuPlatformCommandResult commit =
        co_await run(Builder::createLocalIntegrationCommit(
                         descriptor, "Trevix Rivu: reconcile attached source before publication",
                         main, m_clock.now(), mergedTree(merge), attached),
                     trail);
    if (!commit.succeeded()) {
      co_return commandFailure(std::move(trail), commit, kReconciliationFailed, kPublish);
    }
    // From here on main is the merge commit. The server side below must compare and merge against
    // it, or the attached source just taken in would be lost from the result.
    main = RivuPathSafety::requireGitObjectId("publicationMainRevision", commit.standardOutput);
  }

  // Then the server side.
  const std::optional<std::string> remote = co_await publicationRemote(descriptor);
  if (!remote) co_return published(std::move(trail), main);

  // Remote reads go through a runner of their own instead of run(), which is handed the trail.
  // Their results have to be appended by hand, and before the success check, so that a failed
  // command shows up in the trail too.
  const std::unique_ptr<RivuPlatformCommandRunner> lister = remoteReadRunner();
  RivuPlatformCommandResult listed =
      co_await lister->run(Builder::readPublishedMain(descriptor, *remote));
  trail.push_back(listed);
  if (!listed.succeeded()) {
    co_return commandFailure(std::move(trail), listed, kReconciliationFailed, kPublish);
  }
  // Exit 2 is an accepted answer: the remote has no such branch yet. There is nothing to reconcile
  // with, and the first publication can create it.
  if (listed.exitCode == 2) co_return published(std::move(trail), main);

  const std::unique_ptr<RivuPlatformCommandRunner> fetcher = remoteReadRunner();
  RivuPlatformCommandResult fetched =
      co_await fetcher->run(Builder::fetchPublicationDefault(descriptor, *remote));
  trail.push_back(fetched);
  if (!fetched.succeeded()) {
    co_return commandFailure(std::move(trail), fetched, kReconciliationFailed, kPublish);
  }
  // The fetch stores the server's branch under a separate ref, for example
  // refs/remotes/trevix-publication/main for "main", so it is not confused with the attached
  // checkout's upstream ref resolved earlier.
  const std::string reference = publicationReference(descriptor);
  RivuPlatformCommandResult origin =
      co_await run(Builder::resolveRevision(descriptor, reference), trail);
  if (!origin.succeeded()) {
    co_return commandFailure(std::move(trail), origin, kReconciliationFailed, kPublish);
  }
  const std::string server =
      RivuPathSafety::requireGitObjectId("publicationRemoteRevision", origin.standardOutput);
  RivuPlatformCommandResult behind =
      co_await run(Builder::verifyRevisionAncestor(server, main, descriptor), trail);
  if (!behind.succeeded()) {
    co_return commandFailure(std::move(trail), behind, kReconciliationFailed, kPublish);
  }
  // The server's revision is already part of main, so main can be pushed as a plain fast-forward
  // and needs no merge commit.
  if (behind.exitCode == 0) co_return published(std::move(trail), main);

  RivuPlatformCommandResult merge =
      co_await run(Builder::mergePublicationTree(descriptor, main, server), trail);
  if (!merge.succeeded()) {
    if (merge.exitCode == 1) {
      // Here the incoming revision is the server's, not the attached one. The code differs from
      // attached_main_diverged so the caller can tell which side overlaps.
      co_return incomingFailure(std::move(trail), server, "main_publication_conflict",
                                "New origin source overlaps the completed work. Trevix will "
                                "resolve and validate it in an isolated source lane.");
    }
    co_return incomingFailure(std::move(trail), server, kReconciliationFailed,
                              commandFailureMessage(merge));
  }
  RivuPlatformCommandResult commit =
      co_await run(Builder::createLocalIntegrationCommit(
                       descriptor, "Trevix Rivu: reconcile concurrent origin publication", main,
                       m_clock.now(), mergedTree(merge), server),
                   trail);
  if (!commit.succeeded()) {
    co_return commandFailure(std::move(trail), commit, kReconciliationFailed, kPublish);
  }
  co_return published(std::move(trail), RivuPathSafety::requireGitObjectId(
                                            "publicationMainRevision", commit.standardOutput));
}

// Runs publishManagedMainLaneOwned under the integration lock for the repository's root directory,
// so that reading, pushing, confirming and synchronizing happen as one turn. The bound body holds
// a plain pointer to this orchestrator, which must outlive the returned task.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::publishManagedMainLane(
    Descriptor descriptor, PublicationConflictResolver resolver,
    IntegrationLockContext context) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  // Copied out before the descriptor is moved into the bound body; reading it afterwards would use
  // a moved-from object.
  std::string root = descriptor.repositoryRootDirectory();
  // Bound, not captured: GCC 12 can share a lambda's copy of a coroutine parameter.
  std::function<QCoro::Task<Result>(IntegrationLockContext)> body =
      std::bind_front(&RivuGitRepositoryOrchestrator::publishManagedMainLaneOwned, this,
                      std::move(descriptor), std::move(resolver));
  RivuRepositoryIntegrationLock lock = m_integrationLock;  // copies share one waiter table
  Result result = co_await lock.run<Result>(std::move(context), std::move(root), std::move(body));
  co_return result;
}

// Expects the integration lock to be held already, so call it through publishManagedMainLane. The
// unnamed context parameter is there to match the signature of the body that the lock runs.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::publishManagedMainLaneOwned(
    Descriptor descriptor, PublicationConflictResolver resolver,
    IntegrationLockContext) const {
  Trail trail;
  RivuPlatformCommandResult head =
      co_await run(Builder::readLaneRevision(descriptor.mainLane()), trail);
  if (!head.succeeded()) {
    co_return commandFailure(std::move(trail), head, "main_publish_revision_unavailable", kPublish);
  }
  // Read once and then used for the push, the confirmation and the checkout synchronization.
  // Reading the lane again between steps could confirm a different commit from the one pushed.
  const std::string revision =
      RivuPathSafety::requireGitObjectId("publishedManagedMainRevision", head.standardOutput);

  const std::optional<std::string> remote = co_await publicationRemote(descriptor);
  // Having no remote is not an error. The checkout is still synchronized and the revision is
  // returned with publishedToRemote false, which callers need to tell a local-only publication
  // from a pushed one.
  if (!remote) {
    const Trail synchronized =
        co_await synchronizeAttachedCheckout(descriptor, false, resolver, revision);
    trail.insert(trail.end(), synchronized.begin(), synchronized.end());
    co_return Result(std::move(trail), kPublish,
                     {.revision = revision, .publishedToRemote = false});
  }

  const std::unique_ptr<RivuGitHubCredentialFallbackRunner> pusher = remoteCredentialRunner();
  RivuPlatformCommandResult pushed =
      co_await pusher->run(Builder::pushManagedMainLane(descriptor, *remote, revision));
  trail.push_back(pushed);
  if (!pushed.succeeded()) {
    co_return commandFailure(std::move(trail), pushed, "main_publish_push_failed", kPublish);
  }

  // A successful push is not taken as proof. The remote's default branch is read back with a
  // separate command before success is reported.
  const std::unique_ptr<RivuPlatformCommandRunner> reader = remoteReadRunner();
  RivuPlatformCommandResult confirmed =
      co_await reader->run(Builder::readPublishedMain(descriptor, *remote));
  trail.push_back(confirmed);
  if (!confirmed.succeeded()) {
    co_return commandFailure(std::move(trail), confirmed, "main_publish_verification_failed",
                             kPublish);
  }
  // The listing prints the id, a tab and the ref name, so the tab makes the whole id match and not
  // just its beginning. A missing branch, which the command accepts with exit 2, prints no such
  // line and fails here as well.
  if (!confirmed.standardOutput.starts_with(revision + "\t")) {
    co_return Result(std::move(trail), kPublish,
                     {.failureCode = "main_publish_verification_failed",
                      .failureMessage = "The origin did not confirm the integrated revision on "
                                        "its default branch."});
  }
  // Runs only after the remote has confirmed the revision, so the local checkout never moves ahead
  // on an unconfirmed push. The call returns just a trail, so its commands are visible there while
  // the result stays a success.
  const Trail synchronized =
      co_await synchronizeAttachedCheckout(descriptor, true, resolver, revision);
  trail.insert(trail.end(), synchronized.begin(), synchronized.end());
  co_return Result(std::move(trail), kPublish, {.revision = revision, .publishedToRemote = true});
}

// Brings a source lane up to date in two passes: first with the attached checkout's default
// branch, then with the publication remote's, if there is one. The second pass builds on the lane
// the first one left. Command failures and conflicts come back in the result, while an unsuitable
// descriptor or lane throws.
QCoro::Task<RivuTicketBranchReconciliation> RivuGitRepositoryOrchestrator::reconcileAttachedDefault(
    std::string mergeCommitMessage, std::string attachedImportManagedDefault, Descriptor descriptor,
    Lane lane) const {
  using Reconciliation = RivuTicketBranchReconciliation;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  RivuRepositoryDescriptorSafety::validateLane(descriptor, lane);
  if (!descriptor.usesLocalDefaultBranch() || !lane.sourceOnly()) {
    throw RivuPlatformFoundationException("attached_source_lane_required",
                                          "Attached main imports require an owned local source "
                                          "lane.");
  }
  const std::string managed = RivuPathSafety::requireGitObjectId("attachedImportManagedDefault",
                                                                 attachedImportManagedDefault);
  // Failures built here always name the managed default as the default revision. Before the first
  // pass it also serves as the lane revision, since no lane result exists yet; later failures pass
  // the lane revision the first pass reached.
  const auto failed = [&managed](Trail trail, std::string laneRevision, std::string rivu,
                                 std::string message) {
    return Reconciliation({.commandResults = std::move(trail),
                           .defaultRevision = managed,
                           .laneRevision = std::move(laneRevision),
                           .failureCode = std::move(rivu),
                           .failureMessage = std::move(message)});
  };

  Trail trail;
  RivuPlatformCommandResult fetched = co_await run(Builder::fetchRemote(descriptor), trail);
  if (!fetched.succeeded()) {
    co_return failed(std::move(trail), managed, "attached_default_fetch_failed",
                     commandFailureMessage(fetched));
  }
  RivuPlatformCommandResult resolved =
      co_await run(Builder::resolveRevision(descriptor, descriptor.upstreamRevisionRef()), trail);
  if (!resolved.succeeded()) {
    co_return failed(std::move(trail), managed, "attached_default_unavailable",
                     commandFailureMessage(resolved));
  }
  const std::string attached =
      RivuPathSafety::requireGitObjectId("attachedDefaultRevision", resolved.standardOutput);

  const Reconciliation first =
      co_await reconcileSourceLaneInternal(mergeCommitMessage, attached, descriptor, lane);
  // The import's own commands lead every returned trail.
  const auto withImport = [&trail](const Reconciliation& reconciliation) {
    Trail all = trail;
    all.insert(all.end(), reconciliation.commandResults().begin(),
               reconciliation.commandResults().end());
    return Reconciliation({.commandResults = std::move(all),
                           .defaultRevision = reconciliation.defaultRevision(),
                           .laneRevision = reconciliation.laneRevision(),
                           .conflictPaths = reconciliation.conflictPaths(),
                           .failureCode = reconciliation.failureCode(),
                           .failureMessage = reconciliation.failureMessage()});
  };
  // A failure or open conflicts end the work here, so that the second pass doesn't merge more
  // source into a lane still waiting for a resolution.
  if (first.failureCode() || !first.conflictPaths().empty()) co_return withImport(first);

  const std::optional<std::string> remote = co_await publicationRemote(descriptor);
  if (!remote) co_return withImport(first);

  // Makes the trail hold the import commands followed by those of the first pass. withImport reads
  // this same variable, so using it on the first result after this point would list the first pass
  // twice.
  trail = withImport(first).commandResults();
  const std::unique_ptr<RivuPlatformCommandRunner> lister = remoteReadRunner();
  RivuPlatformCommandResult listed =
      co_await lister->run(Builder::readPublishedMain(descriptor, *remote));
  trail.push_back(listed);
  // The remote has no default branch yet, so the first pass already is the full answer and its
  // revisions are returned without a failure.
  if (listed.succeeded() && listed.exitCode == 2) {
    co_return Reconciliation({.commandResults = std::move(trail),
                              .defaultRevision = first.defaultRevision(),
                              .laneRevision = first.laneRevision()});
  }
  if (!listed.succeeded()) {
    co_return failed(std::move(trail), first.laneRevision(), "publication_default_unavailable",
                     commandFailureMessage(listed));
  }

  const std::unique_ptr<RivuPlatformCommandRunner> fetcher = remoteReadRunner();
  RivuPlatformCommandResult published =
      co_await fetcher->run(Builder::fetchPublicationDefault(descriptor, *remote));
  trail.push_back(published);
  if (!published.succeeded()) {
    co_return failed(std::move(trail), first.laneRevision(), "publication_default_fetch_failed",
                     commandFailureMessage(published));
  }
  const std::string reference = publicationReference(descriptor);
  RivuPlatformCommandResult origin =
      co_await run(Builder::resolveRevision(descriptor, reference), trail);
  if (!origin.succeeded()) {
    co_return failed(std::move(trail), first.laneRevision(), "publication_default_unavailable",
                     commandFailureMessage(origin));
  }
  const std::string server =
      RivuPathSafety::requireGitObjectId("publicationRemoteRevision", origin.standardOutput);
  // The server's revision is merged into the same lane, so the returned default, lane revision and
  // conflicts are those of this pass. The trail then reads in order: import, first pass, listing,
  // fetch, resolve, second pass.
  const Reconciliation second =
      co_await reconcileSourceLaneInternal(mergeCommitMessage, server, descriptor, lane);
  trail.insert(trail.end(), second.commandResults().begin(), second.commandResults().end());
  co_return Reconciliation({.commandResults = std::move(trail),
                            .defaultRevision = second.defaultRevision(),
                            .laneRevision = second.laneRevision(),
                            .conflictPaths = second.conflictPaths(),
                            .failureCode = second.failureCode(),
                            .failureMessage = second.failureMessage()});
}

}  // namespace trevix
