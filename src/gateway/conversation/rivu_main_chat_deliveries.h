#pragma once

// The Main Chat delivery family of the project conversation gateway, the host's side: a
// generation's progress and ends under its lease (checkpoints, pull requests, merges, a local
// integration's rollback, discards).
//
// Lifetime: held by std::shared_ptr by the gateway's front. Its coroutines copy the services
// they use before their first suspension and touch nothing of the family afterwards. Runs on the
// engine's event loop.

#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/conversation/rivu_main_chat_results.h"
#include "models/rivu_main_chat_generation.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuConversationCalls;

// The confirmation of a Main Chat merge, with the message that reports it.
struct RivuMainChatMergeCompletionRequest {
  std::string checkpointId{};
  std::string completionMessage{};
  std::string integratedRevision{};
  std::string mainLaneRevision{};
  std::string mergeRecordId{};
  std::optional<std::string> model{};
  std::string provider{};
};

// The integration of a checkpoint: a local one (both revisions and the authorization's id) or a
// remote one (none of them).
struct RivuMainChatMergeIntegrationRequest {
  std::string checkpointId{};
  std::optional<std::string> integratedRevision{};
  std::optional<std::string> localIntegrationAuthorizationId{};
  std::optional<std::string> mainLaneRevision{};
};

// The end of an authorized discard, with the revisions the lane was left at.
struct RivuMainChatDiscardCompletionRequest {
  std::string discardAuthorizationId{};
  std::string discardRecordId{};
  std::string mainLaneRevision{};
  std::string previewRevision{};
};

class RivuMainChatDeliveries {
 public:
  explicit RivuMainChatDeliveries(std::shared_ptr<const RivuConversationCalls> calls);

  // Each checks its arguments after the lease payload (integration: before it) and sends nothing
  // when one fails.
  QCoro::Task<RivuMainChatGeneration> recordMainChatCheckpoint(RivuMainChatCheckpoint checkpoint,
                                                               RivuHostLaunchIdentity identity,
                                                               RivuMainChatLaneLease lease) const;
  QCoro::Task<RivuMainChatGeneration> recordMainChatPullRequest(
      std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      RivuMainChatPullRequest pullRequest) const;
  QCoro::Task<RivuMainChatMergeIntegrationResult> integrateMainChatMerge(
      RivuMainChatMergeIntegrationRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const;
  QCoro::Task<RivuMainChatMergeCompletion> completeMainChatMerge(
      RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const;
  // The key the active change uses: "main-local-rollback:" + authorization id + ":" + revision.
  QCoro::Task<RivuMainChatLocalIntegrationRollback> rollbackMainChatLocalIntegration(
      std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      std::string localIntegrationAuthorizationId, std::string restoredDefaultBranchRevision) const;
  QCoro::Task<RivuMainChatDiscardPreparation> prepareMainChatDiscard(
      std::string discardAuthorizationId, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const;
  QCoro::Task<RivuMainChatDiscardCompletion> completeMainChatDiscard(
      RivuMainChatDiscardCompletionRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const;

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
};

}  // namespace trevix
