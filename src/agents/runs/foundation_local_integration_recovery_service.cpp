/*
 * Brings the managed repository into line with what the backend says about a saved local
 * integration, then drops the saved record. reconcile() turns a record into an intent, sends it as
 * an "inspect" request and branches on the directive that comes back. rollback() and complete()
 * first check or move the managed git state, then report it, and delete the record once the reply
 * has been checked. For an outcome that is already resolved, git must show that managed main
 * contains the revision named. A failed check throws PlatformStateError before the deletion, while
 * an unusable record or a false from complete() puts the run id into the waiting set.
 */
#include "agents/runs/foundation_local_integration_recovery_service.h"

#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/host/rivu_host_gateway.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

namespace fs = std::filesystem;
using Directive = RivuLocalIntegrationRecoveryDirective;

constexpr const char* kDifferentRevision =
    "The server returned a different managed local recovery revision.";
constexpr const char* kNoCleanup =
    "The completed local integration returned no durable ticket lane cleanup.";

// An attached checkout recovery is still in progress while any of its folders holds its file.
bool attachedRecoveryInProgress(const std::string& repositoryRoot) {
  const fs::path folder = fs::path(repositoryRoot) / "attached-main-recovery";
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder, error))) return false;
  if (error) return true;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    // Looks at the entry itself and not at a link's target, so a link to a folder is skipped like
    // a plain file.
    const fs::file_status status = entry->symlink_status(error);
    if (error) return true;
    if (!fs::is_directory(status)) continue;
    if (fs::exists(fs::symlink_status(entry->path() / "recovery.json", error))) return true;
    if (error) return true;
  }
  // The loop ends either with the listing exhausted or with a listing error. An error answers
  // true, so complete() postpones the record instead of confirming on half a listing.
  return static_cast<bool>(error);
}

}  // namespace

FoundationLocalIntegrationRecoveryService::FoundationLocalIntegrationRecoveryService(
    Services services)
    : m_services(std::move(services)) {}

// Pure conversion with no I/O. The intent carries the trimmed integrated revision and the parsed
// times, the other fields go over as saved, and the later steps compare git and the backend's
// answers against it.
std::optional<FoundationLocalIntegrationRecoveryService::Intent>
FoundationLocalIntegrationRecoveryService::recoveryIntent(const Record& record) {
  // Absent and blank are treated alike. A record written before the squash has no integrated
  // revision yet, so a crash in that window yields no intent and the run waits.
  const std::string integrated = text::trim(record.integratedRevision.value_or(""));
  const std::optional<Instant> validatedAt = parseIso8601(record.validatedAtIso8601);
  const std::optional<Instant> committedAt = parseIso8601(record.commitTimestampIso8601);
  // The fence must be positive, so 0 is refused like a missing one. The key must match the form
  // written when the intent was saved: authorization "a7" needs "local-integration:a7".
  if (!record.authorizationFence || *record.authorizationFence <= 0 || integrated.empty() ||
      !validatedAt || !committedAt ||
      record.recordIdempotencyKey != "local-integration:" + record.authorizationId) {
    return std::nullopt;
  }
  return Intent{.organizationId = record.organizationId,
                .projectId = record.projectId,
                .repositoryId = record.repositoryId,
                .runId = record.runId,
                .ticketId = record.ticketId,
                .authorizationId = record.authorizationId,
                .authorizationFence = *record.authorizationFence,
                .candidateValidationId = record.validationId,
                .validationDigest = record.validationDigest,
                .validatedAt = *validatedAt,
                .checkpointId = record.checkpointId,
                .candidateRevision = record.candidateRevision,
                .candidateBaseRevision = record.candidateBaseRevision,
                .currentDefaultBranchRevision = record.currentDefaultBranchRevision,
                .defaultBranch = record.defaultBranch,
                .commitMessage = record.commitMessage,
                .commitTimestamp = *committedAt,
                .integratedRevision = integrated,
                .validationStepKeys = record.validationStepKeys};
}

QCoro::Task<std::set<std::string>> FoundationLocalIntegrationRecoveryService::reconcile(
    RivuHostLaunchIdentity identity, std::vector<Record> records) const {
  const Services services = m_services;
  std::set<std::string> waiting;
  // Policy: strictly one record after the other; the first error ends the pass.
  for (Record& record : records) {
    // A record without a usable intent is not sent to the backend and not deleted; its run id is
    // reported and the pass goes on to the next record.
    const std::optional<Intent> intent = recoveryIntent(record);
    if (!intent) {
      waiting.insert(record.runId);
      continue;
    }
    QCoro::Task<Answer> inspecting = services.hostGateway->invokeLocalRunIntegrationRecovery(
        identity,
        RivuLocalIntegrationRecoveryRequest{
            .action = "inspect", .idempotencyKey = record.recordIdempotencyKey, .intent = *intent});
    const Answer answer = co_await std::move(inspecting);
    // The directive decides which revision the answer must name. With base a1 and squash b2,
    // resume and complete must say b2 and rollback must say a1; a mismatch throws before anything
    // is changed for this record.
    switch (answer.directive) {
      // Nothing is moved or deleted here. The record stays on disk for the run to finish by its
      // normal path.
      case Directive::resume:
        requireExpectedRevision(intent->integratedRevision, answer);
        waiting.insert(record.runId);
        break;
      case Directive::rollback: {
        requireExpectedRevision(record.currentDefaultBranchRevision, answer);
        QCoro::Task<void> rollingBack = rollback(identity, *intent, record);
        co_await std::move(rollingBack);
        break;
      }
      case Directive::complete: {
        requireExpectedRevision(intent->integratedRevision, answer);
        QCoro::Task<bool> completing = complete(identity, *intent, record);
        // False means the attached checkout is not ready yet. That is no error, so the record
        // stays, the run waits and the following records are still handled.
        if (!co_await std::move(completing)) waiting.insert(record.runId);
        break;
      }
      // There is no revision in the record to compare with here, so the one in the answer is
      // checked against managed main by git. A cleanup ticket is demanded for "completed" alone,
      // and the record goes last, after both checks.
      case Directive::resolved: {
        QCoro::Task<void> verifying =
            verifyResolvedManagedRevision(answer.expectedManagedRevision, identity, record);
        co_await std::move(verifying);
        if (answer.resolution == "completed") requireDiscoverableCompletionCleanup(answer);
        deleteResolved(identity, record);
        break;
      }
    }
  }
  co_return waiting;
}

// Git moves back first, the backend is told second, the record is deleted third. A throw at either
// of the first two steps leaves the record for a later pass.
QCoro::Task<void> FoundationLocalIntegrationRecoveryService::rollback(
    RivuHostLaunchIdentity identity, Intent intent, Record record) const {
  const Services services = m_services;
  QCoro::Task<RivuRepositoryMaterializationDescriptor> describing =
      recoveryDescriptor(identity, record);
  const RivuRepositoryMaterializationDescriptor descriptor = co_await std::move(describing);
  QCoro::Task<RivuRepositoryOperationResult> rollingBack =
      services.orchestrator->rollbackLocalIntegration(
          LocalRollbackRequest{.localIntegrationBaseRevision = intent.currentDefaultBranchRevision,
                               .localIntegratedRevision = intent.integratedRevision,
                               .descriptor = descriptor});
  const RivuRepositoryOperationResult restored = co_await std::move(rollingBack);
  // Success alone is not enough: the reported revision must be exactly the authorized base. A
  // result without a revision compares unequal and is refused too.
  if (!restored.succeeded() || restored.revision() != intent.currentDefaultBranchRevision) {
    throw PlatformStateError(restored.failureMessage().value_or(
        "The managed local integration could not be rolled back safely."));
  }
  QCoro::Task<Answer> confirming = services.hostGateway->confirmLocalRunIntegrationRollback(
      identity, intent, intent.currentDefaultBranchRevision);
  const Answer answer = co_await std::move(confirming);
  // Both the directive and the resolution must fit; a "completed" answer to a rollback would mean
  // that the backend and managed main disagree, so the record is kept.
  if (answer.directive != Directive::resolved || answer.resolution != "rolledBack") {
    throw PlatformStateError("The server did not confirm the exact local integration rollback.");
  }
  requireExpectedRevision(intent.currentDefaultBranchRevision, answer);
  deleteResolved(identity, record);
}

// Checks run from the managed branch to the main lane, then the record's own delivery evidence,
// then the attached checkout. The backend is asked to complete after all of them pass.
QCoro::Task<bool> FoundationLocalIntegrationRecoveryService::complete(
    RivuHostLaunchIdentity identity, Intent intent, Record record) const {
  const Services services = m_services;
  QCoro::Task<RivuRepositoryMaterializationDescriptor> describing =
      recoveryDescriptor(identity, record);
  const RivuRepositoryMaterializationDescriptor descriptor = co_await std::move(describing);
  const std::string& integrated = intent.integratedRevision;
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      services.orchestrator->refreshObjectStore(descriptor);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  // Demands the exact integrated revision. A branch that has moved on from b2 to c3 is refused
  // here, whereas verifyResolvedManagedRevision() accepts a tip that merely contains the expected
  // one.
  if (!refreshed.succeeded() || refreshed.revision() != integrated) {
    throw PlatformStateError(refreshed.failureMessage().value_or(
        "The managed local default branch no longer matches the accepted merge."));
  }
  QCoro::Task<RivuRepositoryOperationResult> warming =
      services.orchestrator->prepareWarmLane(descriptor, descriptor.mainLane());
  const RivuRepositoryOperationResult warmed = co_await std::move(warming);
  if (!warmed.succeeded() || warmed.revision() != integrated) {
    throw PlatformStateError(warmed.failureMessage().value_or(
        "The managed main lane no longer matches the accepted merge."));
  }
  // The cleanup context is sent along with the completion, so it has to be present, valid and
  // saved for the same workspace that the descriptor resolves to now.
  if (!record.completionCleanupContext || !record.completionCleanupContext->isValid() ||
      !record.matchesRecoveryWorkspace(descriptor)) {
    throw PlatformStateError(
        "The accepted local integration has no exact ticket lane cleanup "
        "context.");
  }
  // A record without an executed revision falls back to the completed one. Completed b2 with none
  // executed passes for integrated b2; completed b2 with executed c3 does not.
  const std::optional<std::string>& executed = record.deliveryExecutedRevision
                                                   ? record.deliveryExecutedRevision
                                                   : record.deliveryCompletedRevision;
  // An absent completed revision compares unequal, so an integration that was squashed but not
  // delivered stops here. This path does not run deliveries itself.
  if (record.deliveryCompletedRevision != integrated || executed != integrated ||
      !record.hasVerifiedRequiredDeliveries(integrated)) {
    throw PlatformStateError(
        "This integration still needs verified publication and delivery. Restore project access "
        "to resume its normal delivery gate.");
  }
  QCoro::Task<bool> checking = attachedDefaultContains(descriptor, integrated);
  // Leaves before the backend is told, so the integration stays open there and the record stays
  // here.
  if (!co_await std::move(checking)) co_return false;

  // Receipts saved before the interruption are passed on; a record without any sends an empty
  // list.
  std::vector<Value> receipts;
  if (record.deliveryReceipts) {
    for (const Value& receipt : *record.deliveryReceipts) receipts.push_back(receipt);
  }
  QCoro::Task<Answer> completing = services.hostGateway->completeLocalRunIntegrationRecovery(
      identity, intent, integrated, record.completionCleanupContext, std::move(receipts));
  const Answer answer = co_await std::move(completing);
  if (answer.directive != Directive::resolved || answer.resolution != "completed") {
    throw PlatformStateError("The server did not complete the accepted local integration.");
  }
  requireExpectedRevision(integrated, answer);
  requireDiscoverableCompletionCleanup(answer);
  deleteResolved(identity, record);
  co_return true;
}

// Accepts a managed branch that has moved past the resolved revision. It reads the tip, asks git
// whether the expected revision is an ancestor of it, then requires the main lane to be at that
// same tip.
QCoro::Task<void> FoundationLocalIntegrationRecoveryService::verifyResolvedManagedRevision(
    std::string expectedRevision, RivuHostLaunchIdentity identity, Record record) const {
  const Services services = m_services;
  QCoro::Task<RivuRepositoryMaterializationDescriptor> describing =
      recoveryDescriptor(identity, record);
  const RivuRepositoryMaterializationDescriptor descriptor = co_await std::move(describing);
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      services.orchestrator->refreshObjectStore(descriptor);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  if (!refreshed.succeeded() || !refreshed.revision()) {
    throw PlatformStateError(refreshed.failureMessage().value_or(
        "The managed local branch does not match the resolved recovery."));
  }
  const std::string tip = *refreshed.revision();
  std::optional<RivuPlatformCommandResult> contained;
  try {
    QCoro::Task<RivuPlatformCommandResult> running = services.runner->run(
        RivuGitCommandBuilder::verifyRevisionAncestor(expectedRevision, tip, descriptor));
    contained = co_await std::move(running);
  } catch (const RivuPlatformFoundationException&) {
    // An expected revision that is no object id is not contained either.
  }
  // Refuses when the command threw, failed or ended with a code other than 0. A missing exit code
  // compares unequal to 0 and is refused as well.
  if (!contained || !contained->succeeded() || contained->exitCode != 0) {
    throw PlatformStateError("Managed main does not contain the resolved recovery.");
  }
  QCoro::Task<RivuRepositoryOperationResult> warming =
      services.orchestrator->prepareWarmLane(descriptor, descriptor.mainLane());
  const RivuRepositoryOperationResult warmed = co_await std::move(warming);
  // Compared with the tip read above and not with the expected revision, so a branch that moved in
  // between is noticed.
  if (!warmed.succeeded() || warmed.revision() != tip) {
    throw PlatformStateError(warmed.failureMessage().value_or(
        "The managed main lane does not match the resolved recovery."));
  }
}

// Rebuilds the descriptor from the attachment and workspace as they are now, since the record
// holds ids and not the checkout path.
QCoro::Task<RivuRepositoryMaterializationDescriptor>
FoundationLocalIntegrationRecoveryService::recoveryDescriptor(RivuHostLaunchIdentity identity,
                                                              Record record) const {
  const Services services = m_services;
  QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> reading =
      services.attachments->read(record.organizationId, record.repositoryId);
  const std::optional<RivuLocalRepositoryAttachment> attachment = co_await std::move(reading);
  // The ids are compared again after the lookup, so the checkout path of another repository cannot
  // end up in the descriptor.
  if (!attachment || attachment->organizationId != record.organizationId ||
      attachment->repositoryId != record.repositoryId) {
    throw PlatformStateError(
        "The Mac owning this local integration no longer has its repository attachment.");
  }
  QCoro::Task<RivuWorkspaceRootDescriptor> resolving =
      services.workspaceStorage->resolveWorkspaceDescriptor(identity, record.organizationId,
                                                            record.repositoryId);
  const RivuWorkspaceRootDescriptor workspace = co_await std::move(resolving);
  co_return RivuRepositoryMaterializationDescriptor::create(
      record.defaultBranch, attachment->checkoutPath, record.repositoryId, true, workspace);
}

// Answers whether the attached checkout's default branch already contains the revision. A negative
// answer makes complete() wait instead of failing the pass.
QCoro::Task<bool> FoundationLocalIntegrationRecoveryService::attachedDefaultContains(
    RivuRepositoryMaterializationDescriptor descriptor, std::string revision) const {
  const Services services = m_services;
  // Without a local default branch there is no attached checkout to wait for.
  if (!descriptor.usesLocalDefaultBranch()) co_return true;
  if (attachedRecoveryInProgress(descriptor.repositoryRootDirectory())) co_return false;
  // git merge-base --is-ancestor reports through its exit code: 0 for contained, 1 for not. The
  // full name, such as refs/heads/main, keeps a tag called main from being picked.
  QCoro::Task<RivuPlatformCommandResult> running = services.runner->run(
      RivuPlatformCommand("verify-recovered-attached-main", RivuGitCommandBuilder::kGitExecutable,
                          {"-C", descriptor.remoteLocator(), "merge-base", "--is-ancestor",
                           revision, "refs/heads/" + descriptor.defaultBranchName()}));
  const RivuPlatformCommandResult contained = co_await std::move(running);
  co_return contained.exitCode == 0 && contained.exitAccepted();
}

// Compares the full strings, so an abbreviated revision does not match its long form.
void FoundationLocalIntegrationRecoveryService::requireExpectedRevision(const std::string& revision,
                                                                        const Answer& answer) {
  if (answer.expectedManagedRevision != revision) throw PlatformStateError(kDifferentRevision);
}

void FoundationLocalIntegrationRecoveryService::requireDiscoverableCompletionCleanup(
    const Answer& answer) {
  const std::string id = text::trim(answer.completionCleanupId.value_or(""));
  const std::string state = answer.completionCleanupState.value_or("");
  // A missing state becomes an empty string and is refused. "completed" is accepted beside
  // "pending" and "claimed", because the cleanup may already be done when the answer arrives.
  if (id.empty() || (state != "pending" && state != "claimed" && state != "completed")) {
    throw PlatformStateError(kNoCleanup);
  }
}

// The callers come here after the outcome was confirmed; deleting earlier would lose what a later
// pass needs to finish or undo the integration.
void FoundationLocalIntegrationRecoveryService::deleteResolved(
    const RivuHostLaunchIdentity& identity, const Record& record) const {
  m_services.store->deleteResolved(identity, record.organizationId, record.runId);
}

}  // namespace trevix
