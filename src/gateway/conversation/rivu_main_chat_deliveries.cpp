// What a host reports under a Main Chat lease: checkpoints and pull requests of the generation,
// its integration and merge, the rollback of a local integration, and its discard.
#include "gateway/conversation/rivu_main_chat_deliveries.h"
#include "backend/contract/failure_codes.h"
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
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Value textList(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

RivuMainChatDeliveries::RivuMainChatDeliveries(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

QCoro::Task<RivuMainChatGeneration> RivuMainChatDeliveries::recordMainChatCheckpoint(
    RivuMainChatCheckpoint checkpoint, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  Value payload = RivuMainChatLeases::mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(checkpoint.id, "checkpointId");
  payload["branch"] = RivuConversationCalls::requiredValue(checkpoint.branch, "branch");
  payload["commitSha"] = RivuConversationCalls::requiredValue(checkpoint.commitSha, "commitSha");
  payload["baseCommitSha"] =
      RivuConversationCalls::requiredValue(checkpoint.baseCommitSha, "baseCommitSha");
  payload["message"] = RivuConversationCalls::requiredValue(checkpoint.message, "message");
  payload["workerOutcome"] = nullableText(checkpoint.workerOutcome);
  payload["paths"] = textList(checkpoint.paths);
  payload["pushedToRemote"] = checkpoint.pushedToRemote;
  payload["sourceMessageIds"] =
      textList(checkpoint.sourceMessageIds.value_or(std::vector<std::string>{}));
  std::function<RivuMainChatGeneration(const Value&)> decode = [checkpoint,
                                                                lease](const Value& answer) {
    Value copy = answer;
    Value latest = checkpoint.toMap();
    if (const auto created = answer.find("createdAtIso8601");
        created != answer.end() && !created->is_null()) {
      latest["createdAtIso8601"] = *created;
    }
    copy["latestCheckpoint"] = std::move(latest);
    return RivuMainChatLeases::mainChatGenerationFromResult(copy, lease);
  };
  QCoro::Task<RivuMainChatGeneration> calling =
      m_calls->invoke<RivuMainChatGeneration>("recordMainChatCheckpoint", std::move(decode),
                                              "record-main-chat-checkpoint", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatGeneration> RivuMainChatDeliveries::recordMainChatPullRequest(
    std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    RivuMainChatPullRequest pullRequest) const {
  Value payload = RivuMainChatLeases::mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(checkpointId, "checkpointId");
  payload["providerRepositoryId"] = RivuConversationCalls::requiredValue(
      pullRequest.providerRepositoryId, "providerRepositoryId");
  payload["pullRequestNumber"] = pullRequest.pullRequestNumber;
  payload["pullRequestUrl"] =
      RivuConversationCalls::requiredValue(pullRequest.pullRequestUrl, "pullRequestUrl");
  payload["headBranch"] =
      RivuConversationCalls::requiredValue(pullRequest.headBranch, "headBranch");
  payload["headSha"] = RivuConversationCalls::requiredValue(pullRequest.headSha, "headSha");
  payload["baseBranch"] =
      RivuConversationCalls::requiredValue(pullRequest.baseBranch, "baseBranch");
  payload["state"] = RivuConversationCalls::requiredValue(pullRequest.state, "state");
  payload["openedAtIso8601"] =
      RivuConversationCalls::requiredValue(pullRequest.openedAtIso8601, "openedAtIso8601");
  std::function<RivuMainChatGeneration(const Value&)> decode = [pullRequest,
                                                                lease](const Value& answer) {
    Value copy = answer;
    copy["currentPullRequest"] = pullRequest.toMap();
    return RivuMainChatLeases::mainChatGenerationFromResult(copy, lease);
  };
  QCoro::Task<RivuMainChatGeneration> calling =
      m_calls->invoke<RivuMainChatGeneration>("recordMainChatPullRequest", std::move(decode),
                                              "record-main-chat-pull-request", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatMergeIntegrationResult> RivuMainChatDeliveries::integrateMainChatMerge(
    RivuMainChatMergeIntegrationRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  constexpr const char* kOperation = "integrate-main-chat-merge";
  const std::optional<std::string> integrated = given(request.integratedRevision);
  const std::optional<std::string> mainLane = given(request.mainLaneRevision);
  const std::optional<std::string> authorization = given(request.localIntegrationAuthorizationId);
  if (integrated.has_value() != mainLane.has_value()) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument), kOperation,
                                  "Local integration requires both exact project revisions.");
  }
  if (integrated && !authorization) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument), kOperation,
                                  "Local integration requires its exact authorization.");
  }
  if (!integrated && authorization) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument), kOperation,
                                  "Remote integration cannot use local-only authority.");
  }
  Value payload = RivuMainChatLeases::mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(request.checkpointId, "checkpointId");
  payload["integratedRevision"] = nullableText(integrated);
  payload["mainLaneRevision"] = nullableText(mainLane);
  payload["localIntegrationAuthorizationId"] = nullableText(authorization);
  std::function<RivuMainChatMergeIntegrationResult(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatMergeIntegrationResult::fromMap(answer);
  };
  QCoro::Task<RivuMainChatMergeIntegrationResult> calling =
      m_calls->invoke<RivuMainChatMergeIntegrationResult>(
          "integrateMainChatMerge", std::move(decode), kOperation, std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatMergeCompletion> RivuMainChatDeliveries::completeMainChatMerge(
    RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  Value payload = RivuMainChatLeases::mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(request.checkpointId, "checkpointId");
  payload["integratedRevision"] =
      RivuConversationCalls::requiredValue(request.integratedRevision, "integratedRevision");
  payload["mainLaneRevision"] =
      RivuConversationCalls::requiredValue(request.mainLaneRevision, "mainLaneRevision");
  payload["mergeRecordId"] =
      RivuFoundationPaths::identifier(request.mergeRecordId, "mergeRecordId");
  payload["completionMessage"] =
      RivuConversationCalls::requiredValue(request.completionMessage, "completionMessage");
  payload["provider"] = RivuConversationCalls::requiredValue(request.provider, "provider");
  payload["model"] = nullableText(given(request.model));
  std::function<RivuMainChatMergeCompletion(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatMergeCompletion::fromMap(answer);
  };
  QCoro::Task<RivuMainChatMergeCompletion> calling = m_calls->invoke<RivuMainChatMergeCompletion>(
      "completeMainChatMerge", std::move(decode), "complete-main-chat-merge", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatLocalIntegrationRollback>
RivuMainChatDeliveries::rollbackMainChatLocalIntegration(
    std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    std::string localIntegrationAuthorizationId, std::string restoredDefaultBranchRevision) const {
  Value payload = RivuMainChatLeases::mainChatLeasePayload(identity, lease);
  payload["localIntegrationAuthorizationId"] = RivuFoundationPaths::identifier(
      localIntegrationAuthorizationId, "localIntegrationAuthorizationId");
  payload["restoredDefaultBranchRevision"] = RivuConversationCalls::requiredValue(
      restoredDefaultBranchRevision, "restoredDefaultBranchRevision");
  payload["idempotencyKey"] =
      RivuConversationCalls::requiredValue(idempotencyKey, "idempotencyKey");
  std::function<RivuMainChatLocalIntegrationRollback(const Value&)> decode =
      [](const Value& answer) { return RivuMainChatLocalIntegrationRollback::fromMap(answer); };
  QCoro::Task<RivuMainChatLocalIntegrationRollback> calling =
      m_calls->invoke<RivuMainChatLocalIntegrationRollback>(
          "rollbackMainChatLocalIntegration", std::move(decode),
          "rollback-main-chat-local-integration", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatDiscardPreparation> RivuMainChatDeliveries::prepareMainChatDiscard(
    std::string discardAuthorizationId, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  Value payload = RivuMainChatLeases::mainChatLeasePayload(identity, lease);
  payload["discardAuthorizationId"] =
      RivuFoundationPaths::identifier(discardAuthorizationId, "discardAuthorizationId");
  std::function<RivuMainChatDiscardPreparation(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatDiscardPreparation::fromMap(answer);
  };
  QCoro::Task<RivuMainChatDiscardPreparation> calling =
      m_calls->invoke<RivuMainChatDiscardPreparation>("prepareMainChatDiscard", std::move(decode),
                                                      "prepare-main-chat-discard",
                                                      std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatDiscardCompletion> RivuMainChatDeliveries::completeMainChatDiscard(
    RivuMainChatDiscardCompletionRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  Value payload = RivuMainChatLeases::mainChatLeasePayload(identity, lease);
  payload["discardAuthorizationId"] =
      RivuFoundationPaths::identifier(request.discardAuthorizationId, "discardAuthorizationId");
  payload["discardRecordId"] =
      RivuFoundationPaths::identifier(request.discardRecordId, "discardRecordId");
  payload["mainLaneRevision"] =
      RivuConversationCalls::requiredValue(request.mainLaneRevision, "mainLaneRevision");
  payload["previewRevision"] =
      RivuConversationCalls::requiredValue(request.previewRevision, "previewRevision");
  std::function<RivuMainChatDiscardCompletion(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatDiscardCompletion::fromMap(answer);
  };
  QCoro::Task<RivuMainChatDiscardCompletion> calling =
      m_calls->invoke<RivuMainChatDiscardCompletion>("completeMainChatDiscard", std::move(decode),
                                                     "complete-main-chat-discard",
                                                     std::move(payload));
  co_return co_await std::move(calling);
}

}  // namespace trevix
