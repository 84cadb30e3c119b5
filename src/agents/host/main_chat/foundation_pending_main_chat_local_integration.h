#pragma once

#include "base/value.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The journal record of one local Main Chat integration: written before the managed default
// branch moves, rewritten after each local step, deleted once the backend acknowledged it.
struct FoundationPendingMainChatLocalIntegration {
  static constexpr std::int64_t kSchemaVersion = 1;

  std::string organizationId;
  std::string projectId;
  std::string repositoryId;
  std::string laneId;
  std::string generationId;
  std::int64_t scopeRevision = 0;
  std::string hostId;
  std::string authorizationId;
  std::string candidateReadyId;
  std::string checkpointId;
  std::string candidateRevision;
  std::string candidateBaseRevision;
  std::string currentDefaultBranchRevision;  // the rollback target
  std::string commitMessage;
  std::string commitTimestampIso8601;
  std::string createdAtIso8601;
  std::string state = "authorized";  // "authorized", "integratedLocally", "rolledBackLocally"
  std::optional<RivuFoundationProject> project;
  std::optional<RivuRepository> repository;
  std::optional<std::string> integratedRevision;
  std::vector<std::string> integrationStepKeys;

  static FoundationPendingMainChatLocalIntegration fromMap(const Value& map);
  Value toMap() const;

  FoundationPendingMainChatLocalIntegration copyWith(
      std::string nextState, std::optional<std::string> nextIntegratedRevision = std::nullopt,
      std::optional<std::vector<std::string>> nextStepKeys = std::nullopt) const;
};

}  // namespace trevix
