#pragma once

// The durable record of one authorized local integration of a ticket run: on disk before the
// managed default branch moves, extended with the integrated revision after the squash and with
// the delivery receipts after delivery, deleted once the backend confirmed the outcome. After a
// crash it is the only local evidence of what was authorized and what was done.

#include "base/value.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuRepositoryMaterializationDescriptor;

struct FoundationPendingLocalIntegration {
  static constexpr std::int64_t kSchemaVersion = 1;

  std::optional<std::vector<std::string>> requiredDeliveryActionIds;
  // The validated delivery catalog frozen when the integration was authorized.
  std::optional<Value> configuredDeliveryActions;
  std::optional<Value> deliveryReceipts;  // an array of receipt maps
  std::optional<std::vector<std::string>> deliveryPaths;
  std::optional<std::vector<std::string>> deliveryCapabilities;
  std::optional<std::string> deliveryCompletedRevision;
  // The main lane revision the delivery actions ran from.
  std::optional<std::string> deliveryExecutedRevision;
  std::string organizationId;
  std::string projectId;
  std::string repositoryId;
  std::string runId;
  std::string ticketId;
  std::string hostId;
  std::string authorizationId;
  std::optional<std::int64_t> authorizationFence;
  std::string validationId;
  std::string validationDigest;
  std::string validatedAtIso8601;
  std::string checkpointId;
  std::string candidateRevision;
  std::string candidateBaseRevision;
  // What the authorization was issued against, and what a rollback restores.
  std::string currentDefaultBranchRevision;
  std::string defaultBranch;
  std::string commitMessage;
  std::string commitTimestampIso8601;
  std::string recordIdempotencyKey;
  std::string createdAtIso8601;
  std::optional<std::string> integratedRevision;
  std::optional<RivuCompletedTicketLaneCleanupContext> completionCleanupContext;
  std::vector<std::string> validationStepKeys;

  // Missing always-present texts decode as empty texts (validation refuses them later); a key of
  // another JSON type fails. Format error "The local delivery recovery data is invalid." for a
  // catalog or receipt list that is not a list of objects, "The local integration cleanup
  // context is invalid." for a cleanup context that is not an object.
  static FoundationPendingLocalIntegration fromMap(const Value& map);
  // The keys in their fixed order; optional ones only when present.
  Value toMap() const;
  // The file's text: two-space JSON without a line break at the end.
  std::string encode() const;

  // Absent stays absent; a list of objects is copied; anything else is the format error above.
  static std::optional<Value> mapList(const Value* value);

  FoundationPendingLocalIntegration copyWith(
      std::string nextIntegratedRevision, std::vector<std::string> nextValidationStepKeys,
      std::optional<std::string> nextDeliveryCompletedRevision = std::nullopt,
      std::optional<std::string> nextDeliveryExecutedRevision = std::nullopt,
      std::optional<Value> nextDeliveryReceipts = std::nullopt) const;

  // Every required action has a verified receipt of this run at `revision`.
  bool hasVerifiedRequiredDeliveries(const std::string& revision) const;
  // The cleanup context names exactly this repository workspace (temporary root aside).
  bool matchesRecoveryWorkspace(const RivuRepositoryMaterializationDescriptor& descriptor) const;
};

}  // namespace trevix
