#pragma once

#include "base/value_fwd.h"
#include "models/rivu_attachment.h"
#include "models/rivu_merge_policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FieldPath;

// A ticket that an agent proposed in a conversation and that waits for the user's approval.
// "state", "approvalMode" and "acceptedTicketId" are set by the backend: they are read but never
// written, so a copy made through the map form is a pending draft.
struct RivuTicketDraft {
  const std::string id{};
  const std::string organizationId{};
  const std::string projectId{};
  const std::string title{};
  const std::string description{};
  const std::string createdByAccountId{};
  const std::optional<std::string> createdByDisplayName{};
  const std::optional<std::string> sourceConversationId{};
  const std::optional<std::string> sourceMessageId{};
  const std::optional<std::int64_t> revision{};
  const std::optional<bool> needsPreview{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> workTier{};
  const std::optional<std::string> reasoningLevel{};
  const std::optional<std::string> idempotencyKey{};
  const std::optional<RivuMergePolicy> mergePolicy{};
  const std::optional<std::vector<std::string>> requestedHostCapabilities{};
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};
  const std::vector<RivuAttachment> requestImages{};
  const std::optional<std::string> requestExcerpt{};
  const std::optional<std::string> requestExcerptAuthor{};
  const std::optional<std::string> state{};
  const std::optional<std::string> approvalMode{};
  const std::optional<std::string> acceptedTicketId{};

  static RivuTicketDraft fromMap(const Value& map);
  static RivuTicketDraft fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  // The state trimmed; "draft" when absent or blank.
  std::string resolvedState() const;
  bool isPending() const { return resolvedState() == "draft"; }
};

}  // namespace trevix
