#pragma once

#include "base/value_fwd.h"
#include "models/rivu_attachment.h"
#include "models/rivu_merge_policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ValuePath;

// A ticket that an agent proposed in a conversation and that waits for the user's approval.
// "state", "approvalMode" and "acceptedTicketId" are set by the backend: they are read but never
// written, so a copy made through the map form is a pending draft.
struct RivuTicketDraft {
  std::string id{};
  std::string organizationId{};
  std::string projectId{};
  std::string title{};
  std::string description{};
  std::string createdByAccountId{};
  std::optional<std::string> createdByDisplayName{};
  std::optional<std::string> sourceConversationId{};
  std::optional<std::string> sourceMessageId{};
  std::optional<std::int64_t> revision{};
  std::optional<bool> needsPreview{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> workTier{};
  std::optional<std::string> reasoningLevel{};
  std::optional<std::string> idempotencyKey{};
  std::optional<RivuMergePolicy> mergePolicy{};
  std::optional<std::vector<std::string>> requestedHostCapabilities{};
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};
  std::vector<RivuAttachment> requestImages{};
  std::optional<std::string> requestExcerpt{};
  std::optional<std::string> requestExcerptAuthor{};
  std::optional<std::string> state{};
  std::optional<std::string> approvalMode{};
  std::optional<std::string> acceptedTicketId{};

  static RivuTicketDraft fromMap(const Value& map);
  static RivuTicketDraft fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;

  // The state trimmed; "draft" when absent or blank.
  std::string resolvedState() const;
  bool isPending() const { return resolvedState() == "draft"; }
};

}  // namespace trevix
