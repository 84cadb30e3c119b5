#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_project_notification.h"
#include "models/rivu_run_phase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

enum class RivuProjectActivityState { idle, queued, working, blocked, complete, failed };

template <>
struct EnumNames<RivuProjectActivityState> {
  static constexpr std::string_view type = "RivuProjectActivityState";
  static constexpr std::array<std::string_view, 6> names = {"idle",    "queued",   "working",
                                                            "blocked", "complete", "failed"};
};

// Persisted by name in the workspace settings.
enum class RivuProjectSortOrder { name, lastMessaged };

template <>
struct EnumNames<RivuProjectSortOrder> {
  static constexpr std::string_view type = "RivuProjectSortOrder";
  static constexpr std::array<std::string_view, 2> names = {"name", "lastMessaged"};
};

// The value whose name equals the text exactly, else `name`.
RivuProjectSortOrder projectSortOrderFromName(const std::optional<std::string>& name);

// A project of an organization. Kept in the client caches and changed through its map form, so
// decoding its encoding gives back the same field values.
struct RivuProject {
  const std::string id{};
  const std::string name{};
  const std::string repoPath{};  // "." for the repository root; empty without a repository
  const std::string baseBranch{};
  const std::string branchPrefix{};
  const std::string designUrl{};
  const std::string ticketPrefix = "RIVU";
  const std::string subtitle{};
  const std::string description{};
  const std::string iconKey{};
  const std::string colorKey{};  // derived from id and name when the map has none
  const std::string technology{};
  const std::string createdAtIso8601{};
  const RivuExecutionMode executionMode = RivuExecutionMode::running;
  const std::optional<std::string> workModel{};
  const std::optional<std::string> workReasoningEffort{};
  const std::optional<std::string> workServiceTier{};
  const std::optional<std::string> agentBackend{};
  const std::optional<bool> codexBackendEnabled{};
  const std::optional<bool> claudeBackendEnabled{};
  const std::optional<std::int64_t> agentBackendReservePercent{};  // packed as in the settings
  const bool skipReviews = false;
  const bool autoUpdatePreviews = true;
  const std::optional<bool> notificationsEnabled{};  // written as true when absent
  const RivuProjectActivityState activityState = RivuProjectActivityState::idle;
  const std::string activityUpdatedAtIso8601{};
  const std::string completedAtIso8601{};
  const std::string completionSeenAtIso8601{};
  const RivuNotificationPreference notificationPreference = RivuNotificationPreference::perTicket;
  const std::string updatedAtIso8601{};
  const std::optional<std::string> recentActivityAtIso8601{};
  const std::shared_ptr<const RivuProjectNotification> latestNotification{};

  static RivuProject fromMap(const Value& map, const ValuePath& path = ValuePath("project"));
  Value toMap() const;

  // A completion that parses and is later than the last time the user saw one (or never seen).
  bool hasUnseenCompletion() const;
};

}  // namespace trevix
