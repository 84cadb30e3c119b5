#pragma once

#include "base/enum_names.h"
#include "base/value.h"
#include "base/value_path.h"
#include "models/rivu_main_chat_change_status.h"
#include "models/rivu_merge_policy.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct RivuMainChatCheckpoint {
  const std::string id{};
  const std::string generationId{};
  const std::string branch{};
  const std::string commitSha{};
  const std::string baseCommitSha{};
  const std::string message{};
  const std::vector<std::string> paths{};
  const bool pushedToRemote = false;
  const std::optional<std::string> createdByHostId{};
  const std::optional<std::string> createdByHostSessionId{};
  const std::optional<std::vector<std::string>> sourceMessageIds{};  // written as [] when absent
  const std::optional<std::string> workerOutcome{};
  const std::string createdAtIso8601{};

  static RivuMainChatCheckpoint fromMap(const Value& map,
                                        const ValuePath& path = ValuePath("mainChatCheckpoint"));
  Value toMap() const;
};

struct RivuMainChatPullRequest {
  const std::string providerRepositoryId{};
  const std::int64_t pullRequestNumber = 0;
  const std::string pullRequestUrl{};
  const std::string headBranch{};
  const std::string headSha{};
  const std::string baseBranch{};
  const std::string state = "draft";
  const std::string openedAtIso8601{};
  const std::optional<std::string> updatedAtIso8601{};
  const std::optional<std::string> closedAtIso8601{};

  static RivuMainChatPullRequest fromMap(const Value& map,
                                         const ValuePath& path = ValuePath("mainChatPullRequest"));
  Value toMap() const;
};

struct RivuMainChatPreview {
  const std::string previewInstanceId{};
  const std::string surfaceId{};
  const std::string candidateRevision{};
  const std::string state = "requested";
  const std::optional<std::string> deploymentId{};
  const std::optional<std::vector<Value>> checkResults{};  // maps; written as [] when absent
  const std::shared_ptr<const Value> evidence{};
  const std::optional<std::string> url{};
  const std::optional<std::string> failureCode{};
  const std::optional<std::string> failureMessage{};
  const std::string updatedAtIso8601{};

  static RivuMainChatPreview fromMap(const Value& map,
                                     const ValuePath& path = ValuePath("mainChatPreview"));
  Value toMap() const;
};

struct RivuMainChatMergeAuthorization {
  const std::string id{};
  const std::string generationId{};
  const std::int64_t scopeRevision = 0;
  const std::optional<std::string> checkpointId{};
  const std::optional<std::string> headRevision{};
  const std::optional<std::vector<std::string>> authorizedSourceMessageIds{};
  // Read only when the key exists (null then gives idle).
  const std::optional<RivuMainChatChangeStatus> status{};
  const bool idempotent = false;
  const std::string authorizedByAccountId{};
  const std::string authorizedAtIso8601{};
  const std::optional<std::string> consumedAtIso8601{};
  const std::optional<std::string> revokedAtIso8601{};

  static RivuMainChatMergeAuthorization fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatMergeAuthorization"));
  Value toMap() const;
};

// One attempt to carry a batch of Main Chat messages into the project. Results of the backend
// may deliver it flat (its parts as top-level keys); the encoder always nests them.
struct RivuMainChatGeneration {
  const std::optional<std::int64_t> leaseFence{};
  const std::optional<std::string> leaseHostId{};
  const std::optional<std::string> leaseSessionId{};
  const std::string id{};
  const std::optional<bool> previewRequired{};
  const std::optional<bool> executionPaused{};  // the user paused the change
  const std::string laneId = "project";
  const std::string organizationId{};
  const std::string projectId{};
  const std::optional<std::int64_t> generationNumber{};
  const std::optional<std::int64_t> scopeRevision{};
  const std::optional<std::string> conversationId{};
  const std::optional<std::vector<std::string>> sourceMessageIds{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> workTier{};
  const std::optional<std::string> reasoningLevel{};
  const RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;
  const std::optional<RivuMergePolicy> mergePolicy{};
  const std::optional<std::string> mergeAuthorizationState{};  // "authorized"
  const std::optional<std::string> branch{};
  const std::optional<std::string> baseRevision{};
  const std::optional<std::string> headRevision{};
  const std::optional<bool> preallocatedNextGeneration{};
  const std::optional<std::string> previousGenerationId{};
  const std::optional<std::string> previousMergeRecordId{};
  const std::optional<std::string> previousDiscardRecordId{};
  const std::optional<std::string> nextGenerationId{};
  const std::shared_ptr<const RivuMainChatCheckpoint> latestCheckpoint{};
  const std::shared_ptr<const RivuMainChatPullRequest> currentPullRequest{};
  const std::shared_ptr<const RivuMainChatPreview> currentPreview{};
  const std::optional<std::string> candidateReadyId{};
  const std::optional<std::string> candidateReadyRevision{};
  const std::optional<std::int64_t> candidateReadyScopeRevision{};
  const std::optional<std::string> candidateReadyAtIso8601{};
  const std::shared_ptr<const RivuMainChatMergeAuthorization> mergeAuthorization{};
  const std::optional<std::string> mergeRecordId{};
  const std::optional<std::string> integratedRevision{};
  const std::optional<std::string> mainLaneRevision{};
  const std::optional<std::string> mergedAtIso8601{};
  const std::optional<std::string> discardAuthorizationId{};
  const std::optional<std::string> discardAuthorizationState{};
  const std::optional<std::string> discardRecordId{};
  const std::optional<std::string> discardedAtIso8601{};
  const std::optional<std::string> failureCode{};
  const std::optional<std::string> failureMessage{};
  const std::optional<std::string> lastHandoffSummary{};
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};

  static RivuMainChatGeneration fromMap(const Value& map,
                                        const ValuePath& path = ValuePath("mainChatGeneration"));
  Value toMap() const;

  // The parts of a generation delivered flat; absent when the generation map has none.
  static std::shared_ptr<const RivuMainChatCheckpoint> checkpointFromFlatMap(const Value& map);
  static std::shared_ptr<const RivuMainChatPullRequest> pullRequestFromFlatMap(const Value& map);
  static std::shared_ptr<const RivuMainChatPreview> previewFromFlatMap(const Value& map);
  static std::shared_ptr<const RivuMainChatMergeAuthorization> mergeAuthorizationFromFlatMap(
      const Value& map);
};

}  // namespace trevix
