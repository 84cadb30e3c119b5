// What a host reports under a Main Chat lease: checkpoints and pull requests of the generation,
// its integration and merge, the rollback of a local integration, and its discard.
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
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

Value nullable(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value(nullptr);
}

Value textList(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

QCoro::Task<RivuMainChatGeneration> RivuProjectConversationGatewayImpl::recordMainChatCheckpoint(
    RivuMainChatCheckpoint checkpoint, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  Value payload = mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(checkpoint.id, "checkpointId");
  payload["branch"] = requiredValue(checkpoint.branch, "branch");
  payload["commitSha"] = requiredValue(checkpoint.commitSha, "commitSha");
  payload["baseCommitSha"] = requiredValue(checkpoint.baseCommitSha, "baseCommitSha");
  payload["message"] = requiredValue(checkpoint.message, "message");
  payload["workerOutcome"] = nullable(checkpoint.workerOutcome);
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
    return mainChatGenerationFromResult(copy, lease);
  };
  QCoro::Task<RivuMainChatGeneration> calling =
      invoke<RivuMainChatGeneration>("recordMainChatCheckpoint", std::move(decode),
                                     "record-main-chat-checkpoint", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatGeneration> RivuProjectConversationGatewayImpl::recordMainChatPullRequest(
    std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    RivuMainChatPullRequest pullRequest) const {
  Value payload = mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(checkpointId, "checkpointId");
  payload["providerRepositoryId"] =
      requiredValue(pullRequest.providerRepositoryId, "providerRepositoryId");
  payload["pullRequestNumber"] = pullRequest.pullRequestNumber;
  payload["pullRequestUrl"] = requiredValue(pullRequest.pullRequestUrl, "pullRequestUrl");
  payload["headBranch"] = requiredValue(pullRequest.headBranch, "headBranch");
  payload["headSha"] = requiredValue(pullRequest.headSha, "headSha");
  payload["baseBranch"] = requiredValue(pullRequest.baseBranch, "baseBranch");
  payload["state"] = requiredValue(pullRequest.state, "state");
  payload["openedAtIso8601"] = requiredValue(pullRequest.openedAtIso8601, "openedAtIso8601");
  std::function<RivuMainChatGeneration(const Value&)> decode = [pullRequest,
                                                                lease](const Value& answer) {
    Value copy = answer;
    copy["currentPullRequest"] = pullRequest.toMap();
    return mainChatGenerationFromResult(copy, lease);
  };
  QCoro::Task<RivuMainChatGeneration> calling =
      invoke<RivuMainChatGeneration>("recordMainChatPullRequest", std::move(decode),
                                     "record-main-chat-pull-request", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatMergeIntegrationResult>
RivuProjectConversationGatewayImpl::integrateMainChatMerge(
    std::string checkpointId, RivuHostLaunchIdentity identity,
    std::optional<std::string> integratedRevision, RivuMainChatLaneLease lease,
    std::optional<std::string> localIntegrationAuthorizationId,
    std::optional<std::string> mainLaneRevision) const {
  constexpr const char* kOperation = "integrate-main-chat-merge";
  const std::optional<std::string> integrated = given(integratedRevision);
  const std::optional<std::string> mainLane = given(mainLaneRevision);
  const std::optional<std::string> authorization = given(localIntegrationAuthorizationId);
  if (integrated.has_value() != mainLane.has_value()) {
    throw RivuFoundationException("invalid-argument", kOperation,
                                  "Local integration requires both exact project revisions.");
  }
  if (integrated && !authorization) {
    throw RivuFoundationException("invalid-argument", kOperation,
                                  "Local integration requires its exact authorization.");
  }
  if (!integrated && authorization) {
    throw RivuFoundationException("invalid-argument", kOperation,
                                  "Remote integration cannot use local-only authority.");
  }
  Value payload = mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(checkpointId, "checkpointId");
  payload["integratedRevision"] = nullable(integrated);
  payload["mainLaneRevision"] = nullable(mainLane);
  payload["localIntegrationAuthorizationId"] = nullable(authorization);
  std::function<RivuMainChatMergeIntegrationResult(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatMergeIntegrationResult::fromMap(answer);
  };
  QCoro::Task<RivuMainChatMergeIntegrationResult> calling =
      invoke<RivuMainChatMergeIntegrationResult>("integrateMainChatMerge", std::move(decode),
                                                 kOperation, std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatMergeCompletion> RivuProjectConversationGatewayImpl::completeMainChatMerge(
    RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
    RivuMainChatLaneLease lease) const {
  Value payload = mainChatLeasePayload(identity, lease);
  payload["checkpointId"] = RivuFoundationPaths::identifier(request.checkpointId, "checkpointId");
  payload["integratedRevision"] = requiredValue(request.integratedRevision, "integratedRevision");
  payload["mainLaneRevision"] = requiredValue(request.mainLaneRevision, "mainLaneRevision");
  payload["mergeRecordId"] =
      RivuFoundationPaths::identifier(request.mergeRecordId, "mergeRecordId");
  payload["completionMessage"] = requiredValue(request.completionMessage, "completionMessage");
  payload["provider"] = requiredValue(request.provider, "provider");
  payload["model"] = nullable(given(request.model));
  std::function<RivuMainChatMergeCompletion(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatMergeCompletion::fromMap(answer);
  };
  QCoro::Task<RivuMainChatMergeCompletion> calling = invoke<RivuMainChatMergeCompletion>(
      "completeMainChatMerge", std::move(decode), "complete-main-chat-merge", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatLocalIntegrationRollback>
RivuProjectConversationGatewayImpl::rollbackMainChatLocalIntegration(
    std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
    std::string localIntegrationAuthorizationId, std::string restoredDefaultBranchRevision) const {
  Value payload = mainChatLeasePayload(identity, lease);
  payload["localIntegrationAuthorizationId"] = RivuFoundationPaths::identifier(
      localIntegrationAuthorizationId, "localIntegrationAuthorizationId");
  payload["restoredDefaultBranchRevision"] =
      requiredValue(restoredDefaultBranchRevision, "restoredDefaultBranchRevision");
  payload["idempotencyKey"] = requiredValue(idempotencyKey, "idempotencyKey");
  std::function<RivuMainChatLocalIntegrationRollback(const Value&)> decode =
      [](const Value& answer) { return RivuMainChatLocalIntegrationRollback::fromMap(answer); };
  QCoro::Task<RivuMainChatLocalIntegrationRollback> calling =
      invoke<RivuMainChatLocalIntegrationRollback>(
          "rollbackMainChatLocalIntegration", std::move(decode),
          "rollback-main-chat-local-integration", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatDiscardPreparation>
RivuProjectConversationGatewayImpl::prepareMainChatDiscard(std::string discardAuthorizationId,
                                                           RivuHostLaunchIdentity identity,
                                                           RivuMainChatLaneLease lease) const {
  Value payload = mainChatLeasePayload(identity, lease);
  payload["discardAuthorizationId"] =
      RivuFoundationPaths::identifier(discardAuthorizationId, "discardAuthorizationId");
  std::function<RivuMainChatDiscardPreparation(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatDiscardPreparation::fromMap(answer);
  };
  QCoro::Task<RivuMainChatDiscardPreparation> calling = invoke<RivuMainChatDiscardPreparation>(
      "prepareMainChatDiscard", std::move(decode), "prepare-main-chat-discard", std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuMainChatDiscardCompletion>
RivuProjectConversationGatewayImpl::completeMainChatDiscard(std::string discardAuthorizationId,
                                                            std::string discardRecordId,
                                                            RivuHostLaunchIdentity identity,
                                                            RivuMainChatLaneLease lease,
                                                            std::string mainLaneRevision,
                                                            std::string previewRevision) const {
  Value payload = mainChatLeasePayload(identity, lease);
  payload["discardAuthorizationId"] =
      RivuFoundationPaths::identifier(discardAuthorizationId, "discardAuthorizationId");
  payload["discardRecordId"] = RivuFoundationPaths::identifier(discardRecordId, "discardRecordId");
  payload["mainLaneRevision"] = requiredValue(mainLaneRevision, "mainLaneRevision");
  payload["previewRevision"] = requiredValue(previewRevision, "previewRevision");
  std::function<RivuMainChatDiscardCompletion(const Value&)> decode = [](const Value& answer) {
    return RivuMainChatDiscardCompletion::fromMap(answer);
  };
  QCoro::Task<RivuMainChatDiscardCompletion> calling =
      invoke<RivuMainChatDiscardCompletion>("completeMainChatDiscard", std::move(decode),
                                            "complete-main-chat-discard", std::move(payload));
  co_return co_await std::move(calling);
}

}  // namespace trevix
