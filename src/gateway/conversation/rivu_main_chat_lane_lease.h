#pragma once

// A host's lease of the current generation of a project's Main Chat lane, and the backend's
// authorizations and preparations that travel with it.

#include "base/time.h"
#include "base/value.h"
#include "base/value_path.h"
#include "models/rivu_main_chat_change_status.h"
#include "models/rivu_main_chat_generation.h"
#include "models/rivu_merge_policy.h"
#include "models/rivu_project_conversation_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The backend's permission to integrate a generation's candidate on this Mac.
struct RivuMainChatLocalIntegrationAuthorization {
  std::string authorizationId{};
  std::string candidateReadyId{};
  std::string checkpointId{};
  std::string candidateRevision{};
  std::string candidateBaseRevision{};
  std::string currentDefaultBranchRevision{};
  std::string commitMessage{};
  std::string commitTimestampIso8601{};

  static RivuMainChatLocalIntegrationAuthorization fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatLocalIntegrationAuthorization"));
};

// An authorization to discard the current generation.
struct RivuMainChatDiscardAuthorization {
  std::string discardAuthorizationId{};

  static RivuMainChatDiscardAuthorization fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatDiscardAuthorization"));
};

// The backend's preparation of a discard, naming the generation that follows.
struct RivuMainChatDiscardPreparation {
  std::string organizationId{};
  std::string projectId{};
  std::string laneId = "project";
  std::string generationId{};
  std::int64_t scopeRevision = 0;
  std::string discardAuthorizationId{};
  std::string discardRecordId{};
  std::string mainLaneRevision{};
  std::string nextGenerationId{};
  RivuMainChatGeneration nextGeneration{};
  RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;

  // "Main Chat discard is missing its next generation." (a format error) without a
  // "nextGeneration" map.
  static RivuMainChatDiscardPreparation fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatDiscardPreparation"));
};

// The next generation of a completion or preparation: decoded from a copy of "nextGeneration"
// with the answer's lane, organization and project. Throws RecordFormatError(`missing`)
// when "nextGeneration" is not a map.
RivuMainChatGeneration decodeMainChatNextGeneration(const Value& answer, const char* missing);

struct RivuMainChatLaneLease;

// What a renewal changes; an absent value keeps the lease's.
struct RivuMainChatLaneLeaseChanges {
  RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;
  std::optional<std::int64_t> currentScopeRevision{};
  std::optional<RivuMainChatDiscardAuthorization> discardAuthorization{};
  std::optional<RivuMainChatDiscardPreparation> discardPreparation{};
  std::optional<Instant> expiresAt{};
  std::optional<RivuMainChatGeneration> generation{};
  std::optional<bool> sessionBoundLease{};
};

struct RivuMainChatLaneLease {
  std::string organizationId{};
  std::string projectId{};
  std::string repositoryId{};
  std::string pathInRepository{};
  std::string conversationId{};
  std::string laneId{};
  std::string generationId{};
  std::int64_t scopeRevision = 0;
  std::optional<std::int64_t> currentScopeRevision{};
  std::optional<std::int64_t> stopCleanupSequence{};
  std::vector<std::string> sourceMessageIds{};
  std::vector<RivuProjectConversationMessage> sourceMessages{};
  std::string agentBackend{};
  std::string workTier{};
  std::string reasoningLevel{};
  RivuMergePolicy mergePolicy = RivuMergePolicy::review;
  RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;
  std::string hostId{};
  std::string sessionId{};
  std::string leaseToken{};
  std::int64_t fence = 0;
  Instant expiresAt{};
  bool sessionBoundLease = false;
  bool idempotent = false;
  RivuMainChatGeneration generation{};
  std::optional<RivuMainChatLocalIntegrationAuthorization> localIntegrationAuthorization{};
  std::optional<RivuMainChatDiscardAuthorization> discardAuthorization{};
  std::optional<RivuMainChatDiscardPreparation> discardPreparation{};
  std::optional<std::string> lastHandoffSummary{};

  RivuMainChatLaneLease copyWith(const RivuMainChatLaneLeaseChanges& changes) const;
};

}  // namespace trevix
