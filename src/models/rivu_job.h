#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class FieldPath;

enum class RivuJobStatus {
  idle,
  queued,
  working,
  workerComplete,
  reviewing,
  changesRequested,
  approved,
  needsHuman,
  validating,
  previewing,
  merging,
  merged,
  deployed,
  paused,
  blocked,
  cancelled,
  failed,
  complete,
};

template <>
struct EnumNames<RivuJobStatus> {
  static constexpr std::string_view type = "RivuJobStatus";
  static constexpr std::array<std::string_view, 18> names = {
      "idle",     "queued",     "working",    "workerComplete", "reviewing", "changesRequested",
      "approved", "needsHuman", "validating", "previewing",     "merging",   "merged",
      "deployed", "paused",     "blocked",    "cancelled",      "failed",    "complete"};
};

// The roles that work on a ticket.
enum class RivuAgentRole { planner, manager, worker, reviewer, publisher };

template <>
struct EnumNames<RivuAgentRole> {
  static constexpr std::string_view type = "RivuAgentRole";
  static constexpr std::array<std::string_view, 5> names = {"planner", "manager", "worker",
                                                            "reviewer", "publisher"};
};

// The view of a ticket's current or last piece of work, built from a run.
struct RivuJob {
  const std::string id{};
  const std::string projectId{};
  const std::string ticketId{};
  const RivuJobStatus status = RivuJobStatus::idle;
  // The stored status text when it was a storage alias ("queued_v2", "claimed_v2"), written back
  // as it came.
  const std::optional<std::string> rawStoredStatus{};
  const std::optional<std::string> workerThreadId{};
  const std::optional<std::string> managerThreadId{};
  const std::optional<std::string> reviewerThreadId{};
  const std::optional<std::string> publisherThreadId{};
  const std::string currentStep{};
  const std::optional<std::string> etaIso8601{};
  const std::optional<std::string> startedAtIso8601{};
  const std::string updatedAtIso8601{};
  const std::optional<std::string> prUrl{};
  const std::optional<std::string> previewUrl{};
  const std::optional<std::string> deployUrl{};
  const std::optional<std::string> blocker{};
  const std::optional<std::string> initialManagerMessage{};
  const std::optional<std::string> pausedThreadId{};
  const std::optional<std::string> pausedFromStatus{};
  const std::optional<std::string> pausedAtIso8601{};
  const std::optional<std::int64_t> pausedDurationMillis{};
  const std::optional<std::string> executionIdleStartedAtIso8601{};
  const std::optional<std::string> executionId{};
  const std::optional<std::string> recoveryReason{};
  const std::optional<std::string> candidateValidationId{};
  const std::optional<std::string> queuedAtIso8601{};
  const std::optional<std::string> leaseOwner{};
  const std::optional<std::string> leaseToken{};
  const std::optional<std::string> leaseExpiresAtIso8601{};
  // The run's checkpoints in their map form: a list of maps, or null when absent.
  const std::shared_ptr<const Value> checkpoints{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> candidateReadyId{};
  const std::optional<std::string> startRequestedAtIso8601{};
  const std::optional<std::string> startDeadlineAtIso8601{};

  static RivuJob fromMap(const Value& map);
  static RivuJob fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  bool isActivelyWorking() const;
  bool preventsTicketDeletion() const;
  bool isWaitingForHost() const;
  bool isWaitingForDelivery() const;
  // The start time moved on by the paused duration, in UTC text.
  std::optional<std::string> runStartedAtIso8601() const;
  // How long the job has executed before it went idle; absent while it actively works.
  std::optional<std::int64_t> inactiveExecutionDurationMillis() const;

  bool hasStartTime() const;
};

}  // namespace trevix
