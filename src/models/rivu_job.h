#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ValuePath;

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
  std::string id{};
  std::string projectId{};
  std::string ticketId{};
  RivuJobStatus status = RivuJobStatus::idle;
  // The stored status text when it was a storage alias ("queued_v2", "claimed_v2"), written back
  // as it came.
  std::optional<std::string> rawStoredStatus{};
  std::optional<std::string> workerThreadId{};
  std::optional<std::string> managerThreadId{};
  std::optional<std::string> reviewerThreadId{};
  std::optional<std::string> publisherThreadId{};
  std::string currentStep{};
  std::optional<std::string> etaIso8601{};
  std::optional<std::string> startedAtIso8601{};
  std::string updatedAtIso8601{};
  std::optional<std::string> prUrl{};
  std::optional<std::string> previewUrl{};
  std::optional<std::string> deployUrl{};
  std::optional<std::string> blocker{};
  std::optional<std::string> initialManagerMessage{};
  std::optional<std::string> pausedThreadId{};
  std::optional<std::string> pausedFromStatus{};
  std::optional<std::string> pausedAtIso8601{};
  std::optional<std::int64_t> pausedDurationMillis{};
  std::optional<std::string> executionIdleStartedAtIso8601{};
  std::optional<std::string> executionId{};
  std::optional<std::string> recoveryReason{};
  std::optional<std::string> candidateValidationId{};
  std::optional<std::string> queuedAtIso8601{};
  std::optional<std::string> leaseOwner{};
  std::optional<std::string> leaseToken{};
  std::optional<std::string> leaseExpiresAtIso8601{};
  // The run's checkpoints in their map form: a list of maps, or null when absent.
  std::shared_ptr<const Value> checkpoints{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> candidateReadyId{};
  std::optional<std::string> startRequestedAtIso8601{};
  std::optional<std::string> startDeadlineAtIso8601{};

  static RivuJob fromMap(const Value& map);
  static RivuJob fromMap(const Value& map, const ValuePath& path);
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
