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
  std::string id{};
  std::string name{};
  std::string repoPath{};  // "." for the repository root; empty without a repository
  std::string baseBranch{};
  std::string branchPrefix{};
  std::string designUrl{};
  std::string ticketPrefix = "RIVU";
  std::string subtitle{};
  std::string description{};
  std::string iconKey{};
  std::string colorKey{};  // derived from id and name when the map has none
  std::string technology{};
  std::string createdAtIso8601{};
  RivuExecutionMode executionMode = RivuExecutionMode::running;
  std::optional<std::string> workModel{};
  std::optional<std::string> workReasoningEffort{};
  std::optional<std::string> workServiceTier{};
  std::optional<std::string> agentBackend{};
  std::optional<bool> codexBackendEnabled{};
  std::optional<bool> claudeBackendEnabled{};
  std::optional<std::int64_t> agentBackendReservePercent{};  // packed as in the settings
  bool skipReviews = false;
  bool autoUpdatePreviews = true;
  std::optional<bool> notificationsEnabled{};  // written as true when absent
  RivuProjectActivityState activityState = RivuProjectActivityState::idle;
  std::string activityUpdatedAtIso8601{};
  std::string completedAtIso8601{};
  std::string completionSeenAtIso8601{};
  RivuNotificationPreference notificationPreference = RivuNotificationPreference::perTicket;
  std::string updatedAtIso8601{};
  std::optional<std::string> recentActivityAtIso8601{};
  std::shared_ptr<const RivuProjectNotification> latestNotification{};

  static RivuProject fromMap(const Value& map, const ValuePath& path = ValuePath("project"));
  Value toMap() const;

  // A completion that parses and is later than the last time the user saw one (or never seen).
  bool hasUnseenCompletion() const;
};

}  // namespace trevix
