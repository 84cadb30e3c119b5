/*
 * Builds the source a ticket run works in, starting from the run's context and ending with a lane
 * directory and a base revision. prepare first resolves where the repository comes from, then
 * materialises it, then cuts the ticket lane from the resulting revision; each step needs the one
 * before. A connected repository is reached by its remote URL, any other through the code folder
 * attached on this machine. Problems end the preparation with an exception, and a run that already
 * has a merge record gets a separate code when its folder is unavailable.
 */
#include "agents/runs/foundation_run_preparation.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_access.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_text.h"
#include "base/text.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <filesystem>
#include <utility>

namespace trevix {

namespace {

// Stripped from draft branches and put back when checkpoints are matched, so both sides must use
// the same constant.
constexpr std::string_view kBranchPrefix = "trevix/";
// Begins with "attached_main_", the prefix FoundationRunPublication::attachedMainFailure lets
// through unchanged.
constexpr std::string_view kAttachmentUnavailable = "attached_main_sync_attachment_unavailable";

// Text made only of spaces counts as absent.
bool hasText(const std::optional<std::string>& text) {
  return text && !text::trim(*text).empty();
}

[[noreturn]] void sourceNotReady(std::string_view code, std::string message) {
  throw RivuSourceReadinessException(code, std::move(message));
}

}  // namespace

FoundationRunPreparation::FoundationRunPreparation(Services services)
    : m_services(std::move(services)) {}

// One id without the other leaves the repository unconnected, and the run then needs an attached
// folder.
bool FoundationRunPreparation::remoteConnected(const RivuRepository& repository) {
  return hasText(repository.providerRepositoryId) && hasText(repository.providerInstallationId);
}

// A draft of "trevix/fix-login" gives "fix-login", while "feature/x" lacks the prefix and is
// ignored in favour of a generated name.
std::string FoundationRunPreparation::branchNameOf(const FoundationRunContext& context) {
  if (context.run.draftBranch) {
    const std::string draft = text::trim(*context.run.draftBranch);
    if (draft.starts_with(kBranchPrefix)) return draft.substr(kBranchPrefix.size());
  }
  return FoundationRunText::branchName(context);
}

// Keeps a resumed run comparing against the base its work started from, even when the default
// branch has moved since.
std::string FoundationRunPreparation::baseRevisionOf(const RivuRun& run,
                                                     const std::string& branchName,
                                                     const std::string& revisionRef,
                                                     const std::string& materializedRevision) {
  const std::string prefixed = std::string(kBranchPrefix) + branchName;
  // Walks from the newest checkpoint back. For branch "fix", a checkpoint may name "fix",
  // "trevix/fix" or the lane's full ref, and all three match.
  for (auto checkpoint = run.checkpoints.rbegin(); checkpoint != run.checkpoints.rend();
       ++checkpoint) {
    if (checkpoint->branch != branchName && checkpoint->branch != prefixed &&
        checkpoint->branch != revisionRef) {
      continue;
    }
    if (checkpoint->baseCommitSha && !checkpoint->baseCommitSha->empty()) {
      return *checkpoint->baseCommitSha;
    }
    // Only the newest match counts. If it has no base, older ones are not tried and the
    // materialised revision is used.
    break;
  }
  return materializedRevision;
}

QCoro::Task<FoundationRepositoryPreparation> FoundationRunPreparation::resolveRepositoryPreparation(
    Run access) {
  const FoundationRunContext& context = access.state().context;
  const RivuRepository repository = context.repository;
  const RivuFoundationProject project = context.project;
  // A run with a merge record has finished source to keep, so a missing folder is reported as an
  // attachment problem and not as missing configuration.
  const bool integratedBefore = hasText(context.run.mergeRecordId);
  QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> reading =
      m_services.repositoryAttachments->read(project.organizationId, project.repositoryId);
  const std::optional<RivuLocalRepositoryAttachment> attachment = co_await std::move(reading);
  const bool connected = remoteConnected(repository);
  // A connected repository can do without an attachment; an unconnected one has no other source.
  if (!connected && !attachment) {
    if (integratedBefore) {
      throw RivuPlatformFoundationException(
          std::string(kAttachmentUnavailable),
          "The completed source is retained while this Mac reconnects to its attached code "
          "folder.");
    }
    sourceNotReady(RivuSourceReadinessException::kConfigurationMissing,
                   "Choose or create a code folder on a connected Mac before starting this "
                   "ticket.");
  }
  // The resolved path is discarded: the call is made to find out early whether the project's
  // folder can be reached.
  if (!connected) {
    std::exception_ptr folderFailure;
    try {
      QCoro::Task<std::string> resolving = m_services.repositoryAttachments->resolveProjectDirectory(
          *attachment, project.pathInRepository);
      co_await std::move(resolving);
    } catch (...) {
      folderFailure = std::current_exception();
    }
    // With a merge record the error is turned into the attachment code with readable text;
    // otherwise the original exception goes on unchanged.
    if (folderFailure) {
      if (integratedBefore) {
        throw RivuPlatformFoundationException(std::string(kAttachmentUnavailable),
                                              FoundationRunFailure::readable(folderFailure));
      }
      std::rethrow_exception(folderFailure);
    }
  }
  // A connected repository tries its own remote URL, then the attachment's. An unconnected one has
  // only the checkout path, and blank values are passed over.
  const std::optional<std::string> locator =
      connected ? text::firstNonBlank({repository.remoteUrl,
                                       attachment ? attachment->remoteUrl : std::nullopt})
                : text::firstNonBlank({attachment ? std::optional(attachment->checkoutPath)
                                                  : std::nullopt});
  if (!locator) {
    sourceNotReady(RivuSourceReadinessException::kConfigurationMissing,
                   "The connected repository does not expose a clone URL.");
  }
  QCoro::Task<RivuWorkspaceRootDescriptor> resolvingRoot =
      m_services.workspaceStorage->resolveWorkspaceDescriptor(
          access.identity(), project.organizationId, repository.id);
  const RivuWorkspaceRootDescriptor root = co_await std::move(resolvingRoot);
  // The repository's setting wins over the attachment's, and "main" is the last resort when both
  // are blank.
  const std::string defaultBranch =
      text::firstNonBlank({repository.defaultBranch,
                           attachment ? std::optional(attachment->defaultBranch) : std::nullopt})
          .value_or("main");
  co_return FoundationRepositoryPreparation{
      .attachment = attachment,
      .descriptor = RivuRepositoryMaterializationDescriptor::create(
          defaultBranch, *locator, repository.id, !connected, root),
      .remoteConnected = connected};
}

// The order is fixed: the lane needs the materialised revision, and the base revision needs the
// lane's ref.
QCoro::Task<FoundationPreparedRun> FoundationRunPreparation::prepare(Run access) {
  QCoro::Task<FoundationRepositoryPreparation> resolving = resolveRepositoryPreparation(access);
  const FoundationRepositoryPreparation preparation = co_await std::move(resolving);
  // Copied, because it is used after several awaits and then handed on as part of the result.
  const FoundationRunContext context = access.state().context;

  // The credential, when there is one, lives only in this descriptor and its lane commands.
  RivuRepositoryMaterializationDescriptor working = preparation.descriptor;
  // Only a connected repository is authenticated. The plain descriptor stays untouched, since the
  // lane and the returned result are built from it.
  if (preparation.remoteConnected) {
    QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
        access.authenticatedRemoteDescriptor(preparation.descriptor);
    working = co_await std::move(authenticating);
  }
  QCoro::Task<RivuRepositoryOperationResult> materializing =
      m_services.orchestrator->materializeRepository(working);
  const RivuRepositoryOperationResult materialized = co_await std::move(materializing);
  // Success without a revision is refused too, as the lane would have nothing to start from.
  if (!materialized.succeeded() || !materialized.revision()) {
    sourceNotReady(RivuSourceReadinessException::kManagedCheckoutUnavailable,
                   materialized.failureMessage().value_or(
                       "Trevix Rivu could not materialize the repository."));
  }
  const std::string revision = *materialized.revision();
  // Awaited for its effect alone, as the returned string is dropped. An exception here ends the
  // preparation before a lane exists.
  if (preparation.descriptor.usesLocalDefaultBranch() && m_services.tipGateway) {
    // Local integration records come with their own part of the road: none is held yet.
    QCoro::Task<std::string> publishing = m_services.tipGateway->reconcile(
        preparation.descriptor, revision, access.identity(), context.project.id);
    co_await std::move(publishing);
  }
  const std::string branchName = branchNameOf(context);
  // Derived from the descriptor without a credential; the orchestrator receives the working one
  // separately.
  const RivuRepositoryLaneDescriptor lane =
      preparation.descriptor.ticketLane(branchName, context.ticket.ticket.id, context.run.id);
  QCoro::Task<RivuRepositoryOperationResult> preparingLane =
      m_services.orchestrator->prepareTicketLane(revision, working, lane);
  const RivuRepositoryOperationResult prepared = co_await std::move(preparingLane);
  if (!prepared.succeeded() || !prepared.revision()) {
    sourceNotReady(RivuSourceReadinessException::kManagedCheckoutUnavailable,
                   prepared.failureMessage().value_or(
                       "Trevix Rivu could not prepare the ticket worktree."));
  }
  // The project's folder inside the lane; linked sources come with the remote lane hand-off.
  const std::string root =
      RivuRepositoryAttachmentsImpl::normalizeProjectRoot(context.project.pathInRepository);
  const std::filesystem::path laneDirectory(lane.sourceDirectory());
  // With a lane at /w/lane, root "apps/web" gives /w/lane/apps/web. Root "." gives the lane
  // itself, without a trailing "/.".
  const std::string projectDirectory =
      root == "." ? laneDirectory.string() : (laneDirectory / root).string();
  co_return FoundationPreparedRun{
      .context = context,
      .attachment = preparation.attachment,
      .descriptor = preparation.descriptor,
      .ticketLane = lane,
      .baseRevision = baseRevisionOf(context.run, branchName, lane.revisionRef(), revision),
      .projectDirectory = projectDirectory,
      .client = access.services().client,
      .remoteConnected = preparation.remoteConnected};
}

}  // namespace trevix
