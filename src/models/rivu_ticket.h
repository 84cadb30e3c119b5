#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "models/rivu_attachment.h"
#include "models/rivu_merge_policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FieldPath;

enum class RivuTicketStatus {
  draft,
  planned,
  queued,
  working,
  selfReview,
  validating,
  previewing,
  merging,
  merged,
  needsHuman,
  cancelled,
  failed,
  accepted,
};

template <>
struct EnumNames<RivuTicketStatus> {
  static constexpr std::string_view type = "RivuTicketStatus";
  static constexpr std::array<std::string_view, 13> names = {
      "draft",   "planned", "queued",     "working",   "selfReview", "validating", "previewing",
      "merging", "merged",  "needsHuman", "cancelled", "failed",     "accepted"};
};

// Tolerant: a non-text value counts as "", trimmed; "" gives `draft`, "pending" `planned`, else
// the exact name, else `planned`.
template <>
RivuTicketStatus fromPersistedValue<RivuTicketStatus>(const Value& value);

// The backend's lifecycle of a ticket.
enum class RivuTicketLifecycle { planned, queued, active, review, completed, errors };

template <>
struct EnumNames<RivuTicketLifecycle> {
  static constexpr std::string_view type = "RivuTicketLifecycle";
  static constexpr std::array<std::string_view, 6> names = {"planned", "queued",    "active",
                                                            "review",  "completed", "errors"};
};

// The grouping of statuses into lifecycles used when the host dispatches conversation work.
RivuTicketLifecycle ticketLifecycleForStatus(RivuTicketStatus status);

// The work tier of a worker model: "simple", "normal" or "complex".
std::string resolveWorkerModel(const std::optional<std::string>& model);
// The reasoning effort of a worker: "low", "medium" or "high".
std::string resolveWorkerReasoningEffort(const std::optional<std::string>& effort);
// A positive integer, or absent: integers stay, texts of decimal digits are parsed.
std::optional<std::int64_t> planTokenBudgetFrom(const Value& value);

// One unit of work of a project.
struct RivuTicket {
  const std::string id{};
  const std::string projectId{};
  const std::string epicId{};
  const std::int64_t number = 0;
  const std::string title{};
  const std::string description{};
  const RivuTicketStatus status = RivuTicketStatus::draft;
  const std::int64_t priority = 0;
  const std::int64_t subjectiveDecisionCount = 0;
  const bool needsPreview = false;
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};
  const std::int64_t position = 0;
  const std::optional<std::string> workerModel{};
  const std::optional<std::string> workerReasoningEffort{};
  const std::optional<std::string> managerModel{};
  const std::optional<std::string> managerReasoningEffort{};
  const std::optional<std::string> reviewerModel{};
  const std::optional<std::string> reviewerReasoningEffort{};
  const std::optional<std::string> publisherModel{};
  const std::optional<std::string> publisherReasoningEffort{};
  const std::optional<std::string> modelRecommendation{};
  const std::optional<std::string> idempotencyKey{};
  const std::optional<std::int64_t> planTokenBudget{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> startBlockReason{};
  const std::optional<std::string> startRequestedAtIso8601{};
  const std::optional<std::string> startDeadlineAtIso8601{};
  const std::optional<std::string> completedAtIso8601{};
  const std::optional<RivuMergePolicy> mergePolicy{};
  const std::vector<RivuAttachment> requestImages{};
  const std::optional<std::string> requestExcerpt{};
  const std::optional<std::string> requestExcerptAuthor{};

  static RivuTicket fromMap(const Value& map);
  static RivuTicket fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  // The arguments of copyWith; a field not given keeps its value. `clearAgentBackend` makes the
  // agent backend absent whatever `agentBackend` says.
  struct Changes {
    std::optional<std::string> title{};
    std::optional<std::string> description{};
    std::optional<RivuTicketStatus> status{};
    std::optional<bool> needsPreview{};
    std::optional<std::string> updatedAtIso8601{};
    std::optional<std::int64_t> position{};
    std::optional<std::string> workerModel{};
    std::optional<std::string> workerReasoningEffort{};
    std::optional<std::string> agentBackend{};
    bool clearAgentBackend = false;
    std::optional<std::string> completedAtIso8601{};
  };
  RivuTicket copyWith(Changes changes) const;

  std::string resolvedWorkerModel() const { return resolveWorkerModel(workerModel); }
  std::string resolvedWorkerReasoningEffort() const {
    return resolveWorkerReasoningEffort(workerReasoningEffort);
  }
  RivuTicket withResolvedWorkerProfile() const;
  // Trimmed and lower-cased; absent when absent or blank.
  std::optional<std::string> resolvedAgentBackend() const;
  // False while a host may be working on the ticket.
  bool canDelete() const;
};

}  // namespace trevix
