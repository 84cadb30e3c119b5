// The completion paths of a Main Chat change: an interrupted merge, a journalled local
// integration with its rollback, the finishing of a merged generation and a discard.

#include "agents/host/main_chat/foundation_main_chat_change_completion.h"

#include "agents/host/main_chat/foundation_active_main_chat_change.h"
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/foundation_build_slot.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/git/rivu_git_repository_orchestrator.h"

#include <utility>

namespace trevix {

namespace {

using Change = FoundationActiveMainChatChange;
using Completion = FoundationMainChatChangeCompletion;

// Turns a short branch name into a full Git ref in nextDeliveryGeneration, and is also the test
// for whether a name already is one.
constexpr std::string_view kCompletionHeadsPrefix = "refs/heads/";

// Folds a missing value and one of spaces alone into the same empty string, so that callers need a
// single empty() test for both.
std::string completionTrimmed(const std::optional<std::string>& text) {
  return text ? text::trim(*text) : std::string();
}

// Prefers the message carried by the result. A missing or blank one gives way to the fallback, so
// the error raised from it has readable text.
std::string completionFailureText(const RivuRepositoryOperationResult& result,
                                  const char* fallback) {
  const std::optional<std::string>& message = result.failureMessage();
  return message && !text::isBlank(*message) ? *message : std::string(fallback);
}

// Rethrows the stored exception because an exception_ptr can be inspected only by catching it. The
// argument must not be null, and both callers' paths keep to that: the error has just been caught.
bool isPermissionDenied(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& foundation) {
    return foundation.code() == "permission-denied";
  } catch (...) {
    // An error of another type counts as not denied, so the caller treats it as a real failure and
    // passes it on.
    return false;
  }
}

}  // namespace

// Only binds the reference: the change is still under construction here, so shared_from_this()
// cannot be used yet. The methods below call it later, when a shared_ptr owns the change.
Completion::FoundationMainChatChangeCompletion(Change& change) : m_change(change) {}

// The root the journal's listing reads, so that a scheduler finds the record after a restart; the
// descriptor's own root is the workspace's folder below it.
std::string Completion::journalRoot() const {
  return FoundationMainChatLocalIntegrationStoreImpl::applicationSupportRoot();
}

// Looks the record up by generation, organization and project of the current lease. An empty
// result means that no local integration is journalled for this generation.
std::optional<FoundationPendingMainChatLocalIntegration> Completion::readJournal() const {
  return m_change.m_c.journal->read(journalRoot(), m_change.m_lease.generationId,
                                    m_change.m_lease.organizationId, m_change.m_lease.projectId);
}

// Builds the first journal record of an integration. Identity comes from the lease and the
// context, while the revisions and commit data come from the authorization, so the record alone
// describes the integration and its rollback target.
FoundationPendingMainChatLocalIntegration Completion::pendingLocalIntegration(
    const RivuMainChatLocalIntegrationAuthorization& authorization) const {
  FoundationPendingMainChatLocalIntegration record;
  record.organizationId = m_change.m_lease.organizationId;
  record.projectId = m_change.m_lease.projectId;
  record.laneId = m_change.m_lease.laneId;
  record.generationId = m_change.m_lease.generationId;
  record.scopeRevision = m_change.m_lease.scopeRevision;
  record.repositoryId = m_change.m_c.context.repository.id;
  record.project = m_change.m_c.context.project;
  record.repository = m_change.m_c.context.repository;
  record.hostId = m_change.m_c.identity.hostId();
  record.authorizationId = authorization.authorizationId;
  record.candidateReadyId = authorization.candidateReadyId;
  record.checkpointId = authorization.checkpointId;
  record.candidateRevision = authorization.candidateRevision;
  record.candidateBaseRevision = authorization.candidateBaseRevision;
  record.currentDefaultBranchRevision = authorization.currentDefaultBranchRevision;
  record.commitMessage = authorization.commitMessage;
  record.commitTimestampIso8601 = authorization.commitTimestampIso8601;
  // The host's clock dates the record itself. The commit's own time is the separate authorized
  // timestamp above, which does not change between attempts.
  record.createdAtIso8601 = m_change.m_c.clock->now().toIso8601();
  // The state moves from "authorized" to "integratedLocally" once the default branch holds the
  // candidate, and to "rolledBackLocally" if that is undone. Recovery chooses its step by
  // comparing these exact strings, and the record is removed after a completed merge or an
  // acknowledged rollback.
  record.state = "authorized";
  return record;
}

// ---- an interrupted merge -----------------------------------------------------------------------

QCoro::Task<bool> Completion::resumeIntegratedMerge() {
  // True means that an interrupted merge was found and finished, false that there was none.
  // Missing recovery data is an error rather than false, so the caller cannot take a half-merged
  // generation for one without work.
  const RivuMainChatGeneration& generation = m_change.m_lease.generation;
  // Either status is enough to resume: the method gives up only when neither the lease nor its
  // generation says integrating.
  if (m_change.m_lease.status != RivuMainChatChangeStatus::integrating &&
      generation.status != RivuMainChatChangeStatus::integrating) {
    co_return false;
  }
  const std::shared_ptr<const RivuMainChatCheckpoint> checkpoint = generation.latestCheckpoint;
  const std::string mergeRecordId = completionTrimmed(generation.mergeRecordId);
  const std::string integratedRevision = completionTrimmed(generation.integratedRevision);
  const std::string mainLaneRevision = completionTrimmed(generation.mainLaneRevision);
  // The completion call has to name the checkpoint, the merge record and the integrated revision,
  // and managed main is advanced to the main lane revision. Without one of the four the merge
  // cannot be finished, and blank strings count as missing.
  if (!checkpoint || mergeRecordId.empty() || integratedRevision.empty() ||
      mainLaneRevision.empty()) {
    throw AgentStateError("The interrupted Main Chat merge is missing recovery identity.");
  }
  // The merge is already recorded, so this goes straight to the finishing step without another
  // integration request. The journal record, if there is one, is passed along to be removed at the
  // end and to allow completion without Preview access.
  co_await finishIntegratedRecord(*checkpoint, integratedRevision, mainLaneRevision, mergeRecordId,
                                  readJournal());
  co_return true;
}

// ---- a local integration ------------------------------------------------------------------------

QCoro::Task<bool> Completion::resumeLocalIntegration() {
  // Authorization and journal record are weighed together: neither means no work, a record alone
  // is an error, an authorization alone starts a new integration, and both resume the recorded
  // one.
  const std::optional<RivuMainChatLocalIntegrationAuthorization> authorization =
      m_change.m_lease.localIntegrationAuthorization;
  const std::optional<FoundationPendingMainChatLocalIntegration> record = readJournal();
  if (!authorization && !record) co_return false;
  if (!authorization) {
    throw AgentStateError(
        "The Mac has local Main Chat integration state without server authorization.");
  }
  const std::shared_ptr<const RivuMainChatCheckpoint> checkpoint =
      m_change.m_lease.generation.latestCheckpoint;
  if (!checkpoint) {
    throw AgentStateError("The authorized local Main Chat integration has no checkpoint.");
  }
  // In this state the default branch has already been moved back and only the backend has yet to
  // hear of it. Integrating again here would repeat work that was rejected.
  if (record && record->state == "rolledBackLocally") {
    co_await acknowledgeLocalRollback(*record);
  } else {
    co_await performLocalIntegration(*authorization, *checkpoint, record);
  }
  co_return true;
}

QCoro::Task<void> Completion::performLocalIntegration(
    RivuMainChatLocalIntegrationAuthorization authorization, RivuMainChatCheckpoint checkpoint,
    std::optional<FoundationPendingMainChatLocalIntegration> given) {
  // Keeps the change, and with it this completion object, alive across the awaits below.
  const std::shared_ptr<FoundationActiveMainChatChange> self = m_change.shared_from_this();
  FoundationPendingMainChatLocalIntegration record =
      given ? std::move(*given) : pendingLocalIntegration(authorization);
  // Written before the default branch moves, so that a stop from here on resumes from it.
  m_change.m_c.journal->write(journalRoot(), record);
  // A record resumed as "integratedLocally" skips the Git step and goes on to the backend call.
  // One still marked "authorized" runs it again, with the same authorized revisions, message and
  // commit time as before.
  if (record.state != "integratedLocally") {
    const RivuRepositoryOperationResult integrated =
        co_await m_change.m_c.orchestrator->integrateLocalCandidate(LocalIntegrationRequest{
            .candidateBaseRevision = authorization.candidateBaseRevision,
            .candidateRevision = authorization.candidateRevision,
            .commitMessage = authorization.commitMessage,
            .integrationTime = parseIso8601Strict(authorization.commitTimestampIso8601),
            .currentDefaultRevision = authorization.currentDefaultBranchRevision,
            .descriptor = m_change.requirePrepared().descriptor,
            .localIntegrationId = authorization.authorizationId,
        });
    // Success without a revision is refused as well, since the journal, the backend request and a
    // later rollback all need to name the integrated commit.
    if (!integrated.succeeded() || !integrated.revision()) {
      throw AgentStateError(
          completionFailureText(integrated, "The Main Chat candidate was not integrated locally."));
    }
    record = record.copyWith("integratedLocally", integrated.revision(),
                             integrated.validationStepKeys());
    // Journalled before the backend is told. If the host stops during the call below, the next
    // claim finds the revision here and reports it without integrating a second time.
    m_change.m_c.journal->write(journalRoot(), record);
  }
  // Guards the resumed case: a record read from the journal can claim "integratedLocally" and
  // still lack a revision, and the requests below depend on it.
  if (!record.integratedRevision) {
    throw AgentStateError("The local Main Chat integration has no revision.");
  }
  // The error is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the rollback below has to be awaited.
  std::exception_ptr rejection;
  try {
    // The integrated and the main lane revision are the same commit here, because the local
    // integration moved the default branch itself to that commit.
    const RivuMainChatMergeIntegrationResult answer =
        co_await m_change.m_c.conversations->integrateMainChatMerge(
            RivuMainChatMergeIntegrationRequest{
                .checkpointId = checkpoint.id,
                .integratedRevision = record.integratedRevision,
                .localIntegrationAuthorizationId = authorization.authorizationId,
                .mainLaneRevision = record.integratedRevision,
            },
            m_change.m_c.identity, m_change.m_lease);
    // Kept inside the try block, so an error from the finishing steps passes through the same
    // rollback decision as one from the backend call.
    co_await finishIntegration(checkpoint, answer, record);
  } catch (...) {
    rejection = std::current_exception();
  }
  if (!rejection) co_return;
  // Only a rejection the backend will not revisit moves the default branch back; anything else
  // leaves the journal for the next claim.
  if (!m_change.m_end.finished() && Change::isDefinitiveLocalIntegrationRejection(rejection)) {
    co_await rollbackLocalIntegration(record);
  }
  // The rejection reaches the caller even after a successful rollback. By then the change is
  // marked released, which tells the caller that no further terminal call is due. If the rollback
  // itself throws, that error leaves in place of this one.
  std::rethrow_exception(rejection);
}

QCoro::Task<void> Completion::rollbackLocalIntegration(
    FoundationPendingMainChatLocalIntegration record) {
  // Without an integrated revision there is no local commit to undo.
  if (!record.integratedRevision) co_return;
  const std::shared_ptr<FoundationActiveMainChatChange> self = m_change.shared_from_this();
  const RivuRepositoryOperationResult restored =
      co_await m_change.m_c.orchestrator->rollbackLocalIntegration(LocalRollbackRequest{
          .localIntegrationBaseRevision = record.currentDefaultBranchRevision,
          .localIntegratedRevision = *record.integratedRevision,
          .descriptor = m_change.requirePrepared().descriptor,
      });
  // Success alone is not enough: the branch must be back at the revision it had before the
  // integration. If that was A and the integration made B, only a result naming A is accepted;
  // otherwise the record stays "integratedLocally".
  if (!restored.succeeded() ||
      restored.revision() != std::optional(record.currentDefaultBranchRevision)) {
    throw AgentStateError(completionFailureText(
        restored, "Trevix Rivu could not roll back the rejected local integration."));
  }
  FoundationPendingMainChatLocalIntegration rolledBack = record.copyWith("rolledBackLocally");
  // Written between the Git rollback and the backend call. A stop in between leaves
  // "rolledBackLocally", and resumeLocalIntegration then goes directly to the acknowledgement.
  m_change.m_c.journal->write(journalRoot(), rolledBack);
  co_await acknowledgeLocalRollback(std::move(rolledBack));
}

QCoro::Task<void> Completion::acknowledgeLocalRollback(
    FoundationPendingMainChatLocalIntegration record) {
  const std::shared_ptr<FoundationActiveMainChatChange> self = m_change.shared_from_this();
  // The first argument is built from recorded values alone, so a repeated attempt sends the same
  // text. Authorization a1 with base revision 9f gives "main-local-rollback:a1:9f".
  co_await m_change.m_c.conversations->rollbackMainChatLocalIntegration(
      "main-local-rollback:" + record.authorizationId + ":" + record.currentDefaultBranchRevision,
      m_change.m_c.identity, m_change.m_lease, record.authorizationId,
      record.currentDefaultBranchRevision);
  // Removed only after the backend has accepted the rollback. If the call above throws, the record
  // survives and the acknowledgement can be sent again.
  m_change.m_c.journal->remove(journalRoot(), record);
  // The acknowledgement ended the lease on the backend; no release follows.
  m_change.m_end.markReleased();
  m_change.cancelRenewalTimer();
}

// ---- a merged generation ------------------------------------------------------------------------

QCoro::Task<void> Completion::finishIntegration(
    RivuMainChatCheckpoint checkpoint, RivuMainChatMergeIntegrationResult result,
    std::optional<FoundationPendingMainChatLocalIntegration> record) {
  // Checks that the answer belongs to the leased generation and scope and carries the three values
  // the completion needs. Nothing has been advanced from this answer yet, so a mismatch stops
  // before managed main moves.
  if (result.generationId != m_change.m_lease.generationId ||
      result.scopeRevision != m_change.m_lease.scopeRevision ||
      text::isBlank(result.mergeRecordId) || text::isBlank(result.integratedRevision) ||
      text::isBlank(result.mainLaneRevision)) {
    throw AgentStateError("The server integrated a different Main Chat generation.");
  }
  co_await finishIntegratedRecord(std::move(checkpoint), result.integratedRevision,
                                  result.mainLaneRevision, result.mergeRecordId, std::move(record));
}

QCoro::Task<void> Completion::finishIntegratedRecord(
    RivuMainChatCheckpoint checkpoint, std::string integratedRevision, std::string mainLaneRevision,
    std::string mergeRecordId, std::optional<FoundationPendingMainChatLocalIntegration> record) {
  // Shared by a fresh integration and a resumed merge. The work runs inside the build slot, under
  // the change's command cancellation.
  const std::shared_ptr<FoundationActiveMainChatChange> self = m_change.shared_from_this();
  // The closure owns a reference to the change and copies of its inputs, so it does not depend on
  // the parameters of this call. It hands them by value to the coroutine, which keeps its own
  // copies.
  std::function<QCoro::Task<void>()> action = [self, checkpoint, integratedRevision,
                                               mainLaneRevision, mergeRecordId, record] {
    return self->completion().finishIntegratedRecordInSlot(checkpoint, integratedRevision,
                                                           mainLaneRevision, mergeRecordId, record);
  };
  co_await m_change.m_c.buildSlot->run(m_change.commandCancellation(), std::move(action));
}

QCoro::Task<void> Completion::finishIntegratedRecordInSlot(
    RivuMainChatCheckpoint checkpoint, std::string integratedRevision, std::string mainLaneRevision,
    std::string mergeRecordId, std::optional<FoundationPendingMainChatLocalIntegration> record) {
  // A copy, because realignNextGeneration replaces m_prepared near the end of this method.
  const FoundationPreparedMainChatChange prepared = m_change.requirePrepared();
  const RivuFoundationProject& project = m_change.m_c.context.project;
  const RivuRepository& repository = m_change.m_c.context.repository;
  // The revision returned here, not the one passed in, goes to Preview and into the completion
  // request, so both name what managed main really holds.
  const std::string managedMain =
      co_await m_change.m_c.repositories->advanceManagedMain(mainLaneRevision, prepared);

  bool mounted = false;
  std::exception_ptr previewFailure;
  try {
    co_await m_change.m_c.preview->advanceManagedMain(prepared.descriptor, project, repository,
                                                      managedMain);
    mounted = true;
  } catch (...) {
    previewFailure = std::current_exception();
  }
  if (previewFailure) {
    // Only a denied permission during a journalled local integration is tolerated: the code is
    // already on this host's default branch, and lost project access must not keep the merge open.
    // Without a record, or with another error, the failure is rethrown and the merge stays
    // uncompleted.
    if (!record || !isPermissionDenied(previewFailure)) std::rethrow_exception(previewFailure);
    m_change.writeLine(
        "Trevix Rivu completed owning-Mac local integration recovery without mounting "
        "Preview because project access was revoked: " +
        agentErrorText(previewFailure));
  }

  // Affects the wording of the completion message alone. A failed lookup leaves it false and is
  // logged, so an unconfirmed Preview is not reported as up to date.
  bool upToDate = false;
  if (mounted) {
    std::exception_ptr confirmFailure;
    try {
      const std::string folder = co_await m_change.m_c.repositories->resolveLaneProjectDirectory(
          prepared.descriptor.mainLane().sourceDirectory(), project.pathInRepository);
      const std::optional<std::vector<Value>> surfaces =
          co_await m_change.m_c.preview->readDeclaredSurfaces(project.organizationId, folder,
                                                              project.id, repository.id);
      // Both no answer and an empty list leave this false: at least one declared surface is needed
      // to claim an up-to-date Preview.
      upToDate = surfaces && !surfaces->empty();
    } catch (...) {
      confirmFailure = std::current_exception();
    }
    if (confirmFailure)
      m_change.writeLine("Trevix Rivu could not confirm Preview availability", confirmFailure);
  }
  const std::string message =
      !mounted   ? "Changes are merged. Preview could not be updated because this Mac no longer "
                   "has access to the project."
      : upToDate ? "Changes are merged and Preview is up to date."
                 : "Changes are merged.";

  // Comes after managed main and Preview have been advanced, so the backend does not record a
  // completed merge before the host's steps are done. If this call throws, the change is not
  // marked finished and the journal record is still there.
  const RivuMainChatMergeCompletion completion =
      co_await m_change.m_c.conversations->completeMainChatMerge(
          RivuMainChatMergeCompletionRequest{
              .checkpointId = checkpoint.id,
              .completionMessage = message,
              .integratedRevision = integratedRevision,
              .mainLaneRevision = managedMain,
              .mergeRecordId = mergeRecordId,
              .model = m_change.resolvedModel(),
              .provider = m_change.m_c.client->backend(),
          },
          m_change.m_c.identity, m_change.m_lease);
  // The generation is complete on the backend from here on: nothing later may fail it.
  m_change.m_end.markFinished();
  m_change.cancelRenewalTimer();
  // Dropped only now, since until the completion succeeded a later claim might have needed it to
  // resume.
  if (record) m_change.m_c.journal->remove(journalRoot(), *record);
  // Moving the lane is follow-up work on a merge that already counts as complete, so its error is
  // caught and logged and does not leave this method.
  std::exception_ptr realignFailure;
  try {
    co_await realignNextGeneration(completion);
  } catch (...) {
    realignFailure = std::current_exception();
  }
  // The repository service recovers the lane at the next claim of the lane.
  if (realignFailure) {
    m_change.writeLine("Trevix Rivu could not move the Main Chat lane to its next generation",
                       realignFailure);
  }
}

// Turns the server's answer into the generation the lane moves to. It throws unless the answer
// describes an untouched successor of the generation just delivered.
RivuMainChatDeliveryGeneration Completion::nextDeliveryGeneration(
    const RivuMainChatMergeCompletion& completion, const std::string& generationId) {
  constexpr const char* kInvalidNext =
      "The server returned an invalid next Main Chat delivery generation.";
  const RivuMainChatGeneration& next = completion.nextGeneration;
  const std::string branch = completionTrimmed(next.branch);
  // The successor must point back to the delivered generation, be preallocated and idle, and have
  // base and head both at the new main revision, which means that it holds no work yet. A missing
  // scope revision counts as 0; a scope revision of 1 is refused.
  const bool accepted =
      next.id == completion.nextGenerationId &&
      next.previousGenerationId == std::optional(generationId) &&
      next.preallocatedNextGeneration == std::optional(true) &&
      next.status == RivuMainChatChangeStatus::idle && next.scopeRevision.value_or(0) == 0 &&
      next.baseRevision == std::optional(completion.mainLaneRevision) &&
      next.headRevision == std::optional(completion.mainLaneRevision) && !branch.empty();
  const std::optional<Instant> createdAt = parseIso8601(next.createdAtIso8601);
  const std::optional<Instant> updatedAt = parseIso8601(next.updatedAtIso8601);
  if (!accepted || !createdAt || !updatedAt) throw AgentStateError(kInvalidNext);
  try {
    // A branch named "chat/next" becomes "refs/heads/chat/next", while one that already starts
    // with the prefix is kept as it is.
    return RivuMainChatDeliveryGeneration({
        .generationId = next.id,
        .branchRef = branch.starts_with(kCompletionHeadsPrefix)
                         ? branch
                         : std::string(kCompletionHeadsPrefix) + branch,
        .baseRevision = completion.mainLaneRevision,
        .headRevision = completion.mainLaneRevision,
        .createdAt = *createdAt,
        .updatedAt = *updatedAt,
    });
  } catch (const Error&) {
    // Values refused while the generation is built are reported with the same message as the
    // failed checks above.
    throw AgentStateError(kInvalidNext);
  }
}

// Validates the successor before the lane is touched, then realigns it in integration mode.
QCoro::Task<void> Completion::realignNextGeneration(RivuMainChatMergeCompletion completion) {
  const RivuMainChatDeliveryGeneration next =
      nextDeliveryGeneration(completion, m_change.m_lease.generationId);
  co_await realignPreparedLane(next, completion.mainLaneRevision, false);
}

// Moves the persistent lane to the next generation after a delivery or a discard. The flag selects
// the orchestrator operation and the matching failure text; the request is built the same way for
// both.
QCoro::Task<void> Completion::realignPreparedLane(RivuMainChatDeliveryGeneration next,
                                                  std::string mainLaneRevision, bool afterDiscard) {
  const FoundationPreparedMainChatChange prepared = m_change.requirePrepared();
  RivuRepositoryMaterializationDescriptor descriptor = co_await m_change.repositoryDescriptor();
  // Passes the last known lane state as the expected one, beside the target generation and the
  // main revision it starts from.
  MainChatRealignRequest request{
      .laneDescriptor = prepared.laneDescriptor,
      .descriptor = std::move(descriptor),
      .expectedState = prepared.laneState,
      .nextGeneration = std::move(next),
      .verifiedDefaultRevision = std::move(mainLaneRevision),
  };
  const RivuMainChatLaneResult result =
      afterDiscard
          ? co_await m_change.m_c.orchestrator->realignMainChatLaneAfterDiscard(std::move(request))
          : co_await m_change.m_c.orchestrator->realignMainChatLaneAfterIntegration(
                std::move(request));
  if (!result.succeeded()) {
    throw AgentStateError(completionFailureText(
        result.result(), afterDiscard
                             ? "The persistent Main Chat lane did not reset after discard."
                             : "The persistent Main Chat lane did not rotate after delivery."));
  }
  // The prepared change must follow the lane, because later steps read it through
  // requirePrepared(). On a failed result the old state is kept.
  m_change.m_prepared = m_change.m_prepared->copyWith(*result.state(), result.laneDescriptor());
}

// ---- a discard ----------------------------------------------------------------------------------

void Completion::validateDiscardPreparation(
    const RivuMainChatDiscardPreparation& preparation) const {
  // Compares the full identity of the preparation with the lease, because the next steps reset the
  // lane and discard its work. The record and authorization ids and the main revision must not be
  // blank, and the status must be discarding.
  if (preparation.organizationId != m_change.m_lease.organizationId ||
      preparation.projectId != m_change.m_lease.projectId ||
      preparation.laneId != m_change.m_lease.laneId ||
      preparation.generationId != m_change.m_lease.generationId ||
      preparation.scopeRevision != m_change.m_lease.scopeRevision ||
      text::isBlank(preparation.discardAuthorizationId) ||
      text::isBlank(preparation.discardRecordId) || text::isBlank(preparation.mainLaneRevision) ||
      preparation.status != RivuMainChatChangeStatus::discarding) {
    throw AgentStateError("The server prepared a different Main Chat discard.");
  }
}

QCoro::Task<void> Completion::discardCurrentGeneration() {
  const std::shared_ptr<FoundationActiveMainChatChange> self = m_change.shared_from_this();
  // A change that has already finished, been released or lost its lease must not make another
  // terminal call.
  if (m_change.m_end.ended()) co_return;
  if (!m_change.m_lease.discardPreparation) {
    // Saves the source lane before it is reset. The false argument asks for no pull request, as
    // this work is being thrown away.
    co_await m_change.checkpointLane(
        "The Mac checkpointed the complete Main Chat source lane before discarding it.", false);
    // The authorization on the lease comes first, and the id on the generation is used when that
    // one is missing or blank. With neither, the discard stops before the backend prepares
    // anything.
    std::string authorizationId =
        m_change.m_lease.discardAuthorization
            ? text::trim(m_change.m_lease.discardAuthorization->discardAuthorizationId)
            : std::string();
    if (authorizationId.empty()) {
      authorizationId = completionTrimmed(m_change.m_lease.generation.discardAuthorizationId);
    }
    if (authorizationId.empty()) {
      throw AgentStateError("The Main Chat discard has no durable user authorization.");
    }
    RivuMainChatDiscardPreparation preparation =
        co_await m_change.m_c.conversations->prepareMainChatDiscard(
            authorizationId, m_change.m_c.identity, m_change.m_lease);
    // Kept on the lease, so a resumed discard skips the checkpoint and this call.
    m_change.m_lease.status = RivuMainChatChangeStatus::discarding;
    m_change.m_lease.discardPreparation = std::move(preparation);
  }
  const RivuMainChatDiscardPreparation preparation = *m_change.m_lease.discardPreparation;
  // Runs for a preparation restored with the lease as well as for one just received, so a resumed
  // discard passes the same checks.
  validateDiscardPreparation(preparation);
  const RivuMainChatDeliveryGeneration next =
      FoundationMainChatRepositoryService::discardDeliveryGeneration(preparation);

  const RivuMainChatDeliveryGeneration& current = m_change.requirePrepared().laneState.generation();
  // Detects an earlier attempt that stopped after the reset. The lane counts as reset only if id,
  // branch, base and head all match; if just the head differs, it is realigned again.
  const bool alreadyReset = current.generationId() == next.generationId() &&
                            current.branchRef() == next.branchRef() &&
                            current.baseRevision() == preparation.mainLaneRevision &&
                            current.headRevision() == preparation.mainLaneRevision;
  if (!alreadyReset) co_await realignPreparedLane(next, preparation.mainLaneRevision, true);
  // Reads the prepared change again, since a realignment has just replaced it. An error here or in
  // the Preview step below leaves the method before the discard is completed on the backend.
  const std::string managedMain = co_await m_change.m_c.repositories->advanceManagedMain(
      preparation.mainLaneRevision, m_change.requirePrepared());
  co_await m_change.m_c.preview->advanceManagedMain(m_change.requirePrepared().descriptor,
                                                    m_change.m_c.context.project,
                                                    m_change.m_c.context.repository, managedMain);
  // Reports the same revision for main lane and Preview, as both were advanced to it just above.
  const RivuMainChatDiscardCompletion completion =
      co_await m_change.m_c.conversations->completeMainChatDiscard(
          RivuMainChatDiscardCompletionRequest{
              .discardAuthorizationId = preparation.discardAuthorizationId,
              .discardRecordId = preparation.discardRecordId,
              .mainLaneRevision = managedMain,
              .previewRevision = managedMain,
          },
          m_change.m_c.identity, m_change.m_lease);
  // The backend completed the discard: a mismatching answer is reported, never failed.
  m_change.m_end.markFinished();
  m_change.cancelRenewalTimer();
  // Runs after the change is marked finished, so a mismatch still throws, but the end already set
  // keeps the discard from being failed or released afterwards.
  if (completion.generationId != m_change.m_lease.generationId ||
      completion.scopeRevision != m_change.m_lease.scopeRevision ||
      completion.discardAuthorizationId != preparation.discardAuthorizationId ||
      completion.discardRecordId != preparation.discardRecordId ||
      completion.mainLaneRevision != managedMain ||
      completion.nextGenerationId != next.generationId() ||
      completion.status != RivuMainChatChangeStatus::discarded) {
    throw AgentStateError("The server completed a different Main Chat discard.");
  }
}

}  // namespace trevix
