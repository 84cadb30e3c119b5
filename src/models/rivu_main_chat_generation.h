/*
 * Holds a generation of Main Chat work and its four parts as plain structs, each with a fromMap
 * decoder and a toMap encoder. The generation points to its parts through shared pointers to
 * const, so copying it shares them, and changing a part means pointing to a new object. Its static
 * FlatMap methods let fromMap find parts in documents that spread them over the top level.
 */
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
  std::string id{};
  std::string generationId{};
  std::string branch{};
  std::string commitSha{};
  std::string baseCommitSha{};
  std::string message{};
  std::vector<std::string> paths{};
  bool pushedToRemote = false;
  std::optional<std::string> createdByHostId{};
  std::optional<std::string> createdByHostSessionId{};
  std::optional<std::vector<std::string>> sourceMessageIds{};  // written as [] when absent
  std::optional<std::string> workerOutcome{};
  std::string createdAtIso8601{};

  // The default path gives a checkpoint decoded on its own a root name; one found in a flat
  // generation gets mainChatGeneration with the child latestCheckpoint instead.
  static RivuMainChatCheckpoint fromMap(const Value& map,
                                        const ValuePath& path = ValuePath("mainChatCheckpoint"));
  Value toMap() const;
};

struct RivuMainChatPullRequest {
  std::string providerRepositoryId{};
  // Stays 0 when the map holds no number; a fraction is cut off.
  std::int64_t pullRequestNumber = 0;
  std::string pullRequestUrl{};
  std::string headBranch{};
  std::string headSha{};
  std::string baseBranch{};
  // fromMap names the same default for a missing state, so both have to change together.
  std::string state = "draft";
  std::string openedAtIso8601{};
  std::optional<std::string> updatedAtIso8601{};
  std::optional<std::string> closedAtIso8601{};

  static RivuMainChatPullRequest fromMap(const Value& map,
                                         const ValuePath& path = ValuePath("mainChatPullRequest"));
  Value toMap() const;
};

struct RivuMainChatPreview {
  std::string previewInstanceId{};
  std::string surfaceId{};
  std::string candidateRevision{};
  // Repeated as the fallback in fromMap, like the pull request's "draft".
  std::string state = "requested";
  std::optional<std::string> deploymentId{};
  std::optional<std::vector<Value>> checkResults{};  // maps; written as [] when absent
  // Shared and const, so copies of a preview refer to the same evidence. The pointer starts out
  // null and needs a test before use.
  std::shared_ptr<const Value> evidence{};
  std::optional<std::string> url{};
  // Stored under the key "failureRivu" by both fromMap and toMap; renaming it on one side alone
  // would lose the value on the next read.
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::string updatedAtIso8601{};

  static RivuMainChatPreview fromMap(const Value& map,
                                     const ValuePath& path = ValuePath("mainChatPreview"));
  Value toMap() const;
};

struct RivuMainChatMergeAuthorization {
  std::string id{};
  // For a flat document this is filled from the generation's "id".
  std::string generationId{};
  std::int64_t scopeRevision = 0;
  std::optional<std::string> checkpointId{};
  std::optional<std::string> headRevision{};
  std::optional<std::vector<std::string>> authorizedSourceMessageIds{};
  // Read only when the key exists (null then gives idle).
  std::optional<RivuMainChatChangeStatus> status{};
  bool idempotent = false;
  std::string authorizedByAccountId{};
  std::string authorizedAtIso8601{};
  std::optional<std::string> consumedAtIso8601{};
  std::optional<std::string> revokedAtIso8601{};

  static RivuMainChatMergeAuthorization fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatMergeAuthorization"));
  Value toMap() const;
};

// One attempt to carry a batch of Main Chat messages into the project. Results of the backend
// may deliver it flat (its parts as top-level keys); the encoder always nests them.
struct RivuMainChatGeneration {
  std::optional<std::int64_t> leaseFence{};
  std::optional<std::string> leaseHostId{};
  std::optional<std::string> leaseSessionId{};
  std::string id{};
  std::optional<bool> previewRequired{};
  std::optional<bool> executionPaused{};  // the user paused the change
  std::string laneId = "project";
  std::string organizationId{};
  std::string projectId{};
  // Absent and 0 differ in memory but not in a written map, where toMap puts 0 for both. The same
  // holds for scopeRevision.
  std::optional<std::int64_t> generationNumber{};
  std::optional<std::int64_t> scopeRevision{};
  std::optional<std::string> conversationId{};
  std::optional<std::vector<std::string>> sourceMessageIds{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> workTier{};
  std::optional<std::string> reasoningLevel{};
  RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;
  // toMap writes review when this is absent, so afterwards the map no longer shows that no policy
  // was set.
  std::optional<RivuMergePolicy> mergePolicy{};
  std::optional<std::string> mergeAuthorizationState{};  // "authorized"
  // Taken from the nested checkpoint map when the generation's own keys give no branch.
  std::optional<std::string> branch{};
  std::optional<std::string> baseRevision{};
  std::optional<std::string> headRevision{};
  std::optional<bool> preallocatedNextGeneration{};
  std::optional<std::string> previousGenerationId{};
  std::optional<std::string> previousMergeRecordId{};
  std::optional<std::string> previousDiscardRecordId{};
  std::optional<std::string> nextGenerationId{};
  // Null when the document has neither a nested map nor the flat key that marks the part. This
  // goes for all four parts, so test each pointer before following it.
  std::shared_ptr<const RivuMainChatCheckpoint> latestCheckpoint{};
  std::shared_ptr<const RivuMainChatPullRequest> currentPullRequest{};
  std::shared_ptr<const RivuMainChatPreview> currentPreview{};
  std::optional<std::string> candidateReadyId{};
  std::optional<std::string> candidateReadyRevision{};
  std::optional<std::int64_t> candidateReadyScopeRevision{};
  std::optional<std::string> candidateReadyAtIso8601{};
  std::shared_ptr<const RivuMainChatMergeAuthorization> mergeAuthorization{};
  std::optional<std::string> mergeRecordId{};
  std::optional<std::string> integratedRevision{};
  std::optional<std::string> mainLaneRevision{};
  std::optional<std::string> mergedAtIso8601{};
  std::optional<std::string> discardAuthorizationId{};
  std::optional<std::string> discardAuthorizationState{};
  std::optional<std::string> discardRecordId{};
  std::optional<std::string> discardedAtIso8601{};
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::optional<std::string> lastHandoffSummary{};
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};

  static RivuMainChatGeneration fromMap(const Value& map,
                                        const ValuePath& path = ValuePath("mainChatGeneration"));
  Value toMap() const;

  // The parts of a generation delivered flat; absent when the generation map has none.
  static std::shared_ptr<const RivuMainChatCheckpoint> checkpointFromFlatMap(const Value& map);
  // Presence depends on a numeric pullRequestNumber, where the other three parts need a non-empty
  // id.
  static std::shared_ptr<const RivuMainChatPullRequest> pullRequestFromFlatMap(const Value& map);
  static std::shared_ptr<const RivuMainChatPreview> previewFromFlatMap(const Value& map);
  // The status of the result stays absent, because no flat key is read for it.
  static std::shared_ptr<const RivuMainChatMergeAuthorization> mergeAuthorizationFromFlatMap(
      const Value& map);
};

}  // namespace trevix
