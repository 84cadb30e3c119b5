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

class ValuePath;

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
  std::string id{};
  std::string projectId{};
  std::string epicId{};
  std::int64_t number = 0;
  std::string title{};
  std::string description{};
  RivuTicketStatus status = RivuTicketStatus::draft;
  std::int64_t priority = 0;
  std::int64_t subjectiveDecisionCount = 0;
  bool needsPreview = false;
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};
  std::int64_t position = 0;
  std::optional<std::string> workerModel{};
  std::optional<std::string> workerReasoningEffort{};
  std::optional<std::string> managerModel{};
  std::optional<std::string> managerReasoningEffort{};
  std::optional<std::string> reviewerModel{};
  std::optional<std::string> reviewerReasoningEffort{};
  std::optional<std::string> publisherModel{};
  std::optional<std::string> publisherReasoningEffort{};
  std::optional<std::string> modelRecommendation{};
  std::optional<std::string> idempotencyKey{};
  std::optional<std::int64_t> planTokenBudget{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> startBlockReason{};
  std::optional<std::string> startRequestedAtIso8601{};
  std::optional<std::string> startDeadlineAtIso8601{};
  std::optional<std::string> completedAtIso8601{};
  std::optional<RivuMergePolicy> mergePolicy{};
  std::vector<RivuAttachment> requestImages{};
  std::optional<std::string> requestExcerpt{};
  std::optional<std::string> requestExcerptAuthor{};

  static RivuTicket fromMap(const Value& map);
  static RivuTicket fromMap(const Value& map, const ValuePath& path);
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
