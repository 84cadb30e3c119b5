// What a host reports under a Main Chat lease: checkpoints and pull requests of the generation,
// its integration and merge, the rollback of a local integration, and its discard.
#include "gateway/conversation/rivu_main_chat_deliveries.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/main_chat_callables.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_main_chat_leases.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <utility>

namespace trevix {

namespace {

// A trimmed text; blank means absent.
std::optional<std::string> given(const std::optional<std::string>& value) {
  // Text made only of whitespace counts as absent: "  " trims to "" and gives nothing, while " r1
  // " gives "r1". The pairing checks in integrateMainChatMerge rely on this.
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// The methods keep no state between calls. Each one derives the hold from the host identity and
// the lane lease, checks its input while filling the request and then awaits a single call, so
// input that is refused sends nothing. Identity and lease are taken by value because a coroutine
// may outlive the caller's own objects.
RivuMainChatDeliveries::RivuMainChatDeliveries(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

// Records a checkpoint and returns the generation as it stands afterwards. The generation is put
// together from two sources: the record the backend answers with, and the checkpoint the caller
// passed in, which is set into that record before it is parsed.
QCoro::Task<RivuMainChatGeneration> RivuMainChatDeliveries::recordMainChatCheckpoint(
    RivuMainChatCheckpoint checkpoint, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  // The id and the four texts are checked here; the outcome, the paths and the pushed flag go out
  // as given. Absent source message ids are sent as an empty list, so the backend sees no
  // difference between the two.
  contract::RecordMainChatCheckpoint::Request request{
      .hold = RivuMainChatLeases::mainChatLeaseHold(identity, lease),
      .checkpointId = RivuFoundationPaths::identifier(checkpoint.id, "checkpointId"),
      .branch = RivuConversationCalls::requiredValue(checkpoint.branch, "branch"),
      .commitSha = RivuConversationCalls::requiredValue(checkpoint.commitSha, "commitSha"),
      .baseCommitSha =
          RivuConversationCalls::requiredValue(checkpoint.baseCommitSha, "baseCommitSha"),
      .message = RivuConversationCalls::requiredValue(checkpoint.message, "message"),
      .workerOutcome = checkpoint.workerOutcome,
      .paths = checkpoint.paths,
      .pushedToRemote = checkpoint.pushedToRemote,
      .sourceMessageIds = checkpoint.sourceMessageIds.value_or(std::vector<std::string>{})};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::RecordMainChatCheckpoint>(std::move(request),
                                                        "record-main-chat-checkpoint");
  // Taken as a value of its own because the record is changed below before it is parsed.
  Value answer = (co_await std::move(calling)).record;
  Value latest = checkpoint.toMap();
  // A creation time in the answer replaces the one in the caller's checkpoint. When the answer has
  // none, or a null, whatever toMap() produced stays, so a known time is not overwritten with
  // null.
  if (const auto created = answer.find("createdAtIso8601");
      created != answer.end() && !created->is_null()) {
    latest["createdAtIso8601"] = *created;
  }
  // Replaces any latestCheckpoint the answer already carries, so the parsed generation shows the
  // checkpoint just recorded.
  answer["latestCheckpoint"] = std::move(latest);
  co_return RivuMainChatLeases::mainChatGenerationFromResult(answer, lease);
}

// Works like recordMainChatCheckpoint: the pull request is sent under the lease and then set into
// the answered record. The pull request number is passed on as given, whereas the id and the texts
// have to get through their checks.
QCoro::Task<RivuMainChatGeneration> RivuMainChatDeliveries::recordMainChatPullRequest(
    std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    RivuMainChatPullRequest pullRequest) const {
  contract::RecordMainChatPullRequest::Request request{
      .hold = RivuMainChatLeases::mainChatLeaseHold(identity, lease),
      .checkpointId = RivuFoundationPaths::identifier(checkpointId, "checkpointId"),
      .providerRepositoryId = RivuConversationCalls::requiredValue(
          pullRequest.providerRepositoryId, "providerRepositoryId"),
      .pullRequestNumber = pullRequest.pullRequestNumber,
      .pullRequestUrl =
          RivuConversationCalls::requiredValue(pullRequest.pullRequestUrl, "pullRequestUrl"),
      .headBranch = RivuConversationCalls::requiredValue(pullRequest.headBranch, "headBranch"),
      .headSha = RivuConversationCalls::requiredValue(pullRequest.headSha, "headSha"),
      .baseBranch = RivuConversationCalls::requiredValue(pullRequest.baseBranch, "baseBranch"),
      .state = RivuConversationCalls::requiredValue(pullRequest.state, "state"),
      .openedAtIso8601 =
          RivuConversationCalls::requiredValue(pullRequest.openedAtIso8601, "openedAtIso8601")};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::RecordMainChatPullRequest>(std::move(request),
                                                         "record-main-chat-pull-request");
  Value answer = (co_await std::move(calling)).record;
  // The caller's pull request is used whole and replaces a currentPullRequest in the answer;
  // unlike the checkpoint, it takes no field over from the answer.
  answer["currentPullRequest"] = pullRequest.toMap();
  co_return RivuMainChatLeases::mainChatGenerationFromResult(answer, lease);
}

// Serves two kinds of integration, told apart only by which optional values are present. A local
// one carries both revisions and an authorization, a remote one carries none of the three, and
// every mixture is refused before the call is made.
QCoro::Task<RivuMainChatMergeIntegrationResult> RivuMainChatDeliveries::integrateMainChatMerge(
    RivuMainChatMergeIntegrationRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  constexpr const char* kOperation = "integrate-main-chat-merge";
  // Blanks are turned into absent values before the checks, so an integrated revision "r1" with a
  // main lane revision of "  " is refused as half a pair and not sent with an empty text.
  const std::optional<std::string> integrated = given(request.integratedRevision);
  const std::optional<std::string> mainLane = given(request.mainLaneRevision);
  const std::optional<std::string> authorization = given(request.localIntegrationAuthorizationId);
  // Refuses one revision without the other. From here on both are present or both absent, which is
  // why the next two checks look at the integrated revision alone.
  if (integrated.has_value() != mainLane.has_value()) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument), kOperation,
                                  "Local integration requires both exact project revisions.");
  }
  // Both revisions without an authorization stop here, so a local integration is not reported
  // without the id that permits it.
  if (integrated && !authorization) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument), kOperation,
                                  "Local integration requires its exact authorization.");
  }
  // The reverse case: an authorization with no revisions would be a remote integration carrying a
  // local permission.
  if (!integrated && authorization) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument), kOperation,
                                  "Remote integration cannot use local-only authority.");
  }
  // Only two shapes reach this point, all three optional values set or all three absent. A new
  // optional value that belongs to one kind needs its own check above to keep this true.
  contract::IntegrateMainChatMerge::Request integration{
      .hold = RivuMainChatLeases::mainChatLeaseHold(identity, lease),
      .checkpointId = RivuFoundationPaths::identifier(request.checkpointId, "checkpointId"),
      .integratedRevision = integrated,
      .mainLaneRevision = mainLane,
      .localIntegrationAuthorizationId = authorization};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::IntegrateMainChatMerge>(std::move(integration), kOperation);
  co_return RivuMainChatMergeIntegrationResult::fromMap((co_await std::move(calling)).record);
}

// Reports the finished merge. Both revisions are mandatory here, while integrateMainChatMerge
// accepts a request without them, so a caller finishing a remote integration must have obtained
// them by now. The provider is required too, but the model may be missing, and a blank model is
// sent as absent.
QCoro::Task<RivuMainChatMergeCompletion> RivuMainChatDeliveries::completeMainChatMerge(
    RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  contract::CompleteMainChatMerge::Request completion{
      .hold = RivuMainChatLeases::mainChatLeaseHold(identity, lease),
      .checkpointId = RivuFoundationPaths::identifier(request.checkpointId, "checkpointId"),
      .integratedRevision =
          RivuConversationCalls::requiredValue(request.integratedRevision, "integratedRevision"),
      .mainLaneRevision =
          RivuConversationCalls::requiredValue(request.mainLaneRevision, "mainLaneRevision"),
      .mergeRecordId = RivuFoundationPaths::identifier(request.mergeRecordId, "mergeRecordId"),
      .completionMessage =
          RivuConversationCalls::requiredValue(request.completionMessage, "completionMessage"),
      .provider = RivuConversationCalls::requiredValue(request.provider, "provider"),
      .model = given(request.model)};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::CompleteMainChatMerge>(std::move(completion),
                                                     "complete-main-chat-merge");
  co_return RivuMainChatMergeCompletion::fromMap((co_await std::move(calling)).record);
}

// Reports that a local integration was undone and which revision the default branch was restored
// to. The authorization id is mandatory because only local integrations carry one. The idempotency
// key comes from the caller, so a retry of the same rollback has to pass the same key; none is
// generated here.
QCoro::Task<RivuMainChatLocalIntegrationRollback>
RivuMainChatDeliveries::rollbackMainChatLocalIntegration(
    std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    std::string localIntegrationAuthorizationId, std::string restoredDefaultBranchRevision) const {
  contract::RollbackMainChatLocalIntegration::Request request{
      .hold = RivuMainChatLeases::mainChatLeaseHold(identity, lease),
      .localIntegrationAuthorizationId = RivuFoundationPaths::identifier(
          localIntegrationAuthorizationId, "localIntegrationAuthorizationId"),
      .restoredDefaultBranchRevision = RivuConversationCalls::requiredValue(
          restoredDefaultBranchRevision, "restoredDefaultBranchRevision"),
      .idempotencyKey = RivuConversationCalls::requiredValue(idempotencyKey, "idempotencyKey")};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::RollbackMainChatLocalIntegration>(
          std::move(request), "rollback-main-chat-local-integration");
  co_return RivuMainChatLocalIntegrationRollback::fromMap((co_await std::move(calling)).record);
}

// Sends the authorization under the lease and returns the backend's preparation to the caller.
// Nothing of it is remembered here, so whatever the completion needs has to be carried over by the
// caller.
QCoro::Task<RivuMainChatDiscardPreparation> RivuMainChatDeliveries::prepareMainChatDiscard(
    std::string discardAuthorizationId, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  contract::PrepareMainChatDiscard::Request request{
      .hold = RivuMainChatLeases::mainChatLeaseHold(identity, lease),
      .discardAuthorizationId =
          RivuFoundationPaths::identifier(discardAuthorizationId, "discardAuthorizationId")};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::PrepareMainChatDiscard>(std::move(request),
                                                      "prepare-main-chat-discard");
  co_return RivuMainChatDiscardPreparation::fromMap((co_await std::move(calling)).record);
}

// Needs the discard authorization id, as prepareMainChatDiscard does, and adds the discard record
// and the main lane and preview revisions. All of them are mandatory: one refused value ends the
// method before the completion is reported.
QCoro::Task<RivuMainChatDiscardCompletion> RivuMainChatDeliveries::completeMainChatDiscard(
    RivuMainChatDiscardCompletionRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  contract::CompleteMainChatDiscard::Request completion{
      .hold = RivuMainChatLeases::mainChatLeaseHold(identity, lease),
      .discardAuthorizationId = RivuFoundationPaths::identifier(request.discardAuthorizationId,
                                                                "discardAuthorizationId"),
      .discardRecordId =
          RivuFoundationPaths::identifier(request.discardRecordId, "discardRecordId"),
      .mainLaneRevision =
          RivuConversationCalls::requiredValue(request.mainLaneRevision, "mainLaneRevision"),
      .previewRevision =
          RivuConversationCalls::requiredValue(request.previewRevision, "previewRevision")};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::CompleteMainChatDiscard>(std::move(completion),
                                                       "complete-main-chat-discard");
  co_return RivuMainChatDiscardCompletion::fromMap((co_await std::move(calling)).record);
}

}  // namespace trevix
