#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_project.h"
#include "models/rivu_project_notification.h"
#include "models/rivu_ticket_work_profile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// An account's choices for how agent work runs; the map under "workspaceSettings" of the
// account's document. The default settings are the decode of an empty map.
struct RivuWorkspaceSettings {
  RivuNotificationPreference notificationPreference = RivuNotificationPreference::perTicket;
  bool skipReviews = false;
  std::optional<std::string> workModel{};
  std::optional<std::string> workReasoningEffort{};
  std::optional<std::string> workServiceTier{};
  std::optional<std::string> agentBackend{};   // "codex" or "claude"
  std::optional<bool> codexBackendEnabled{};   // absent means enabled
  std::optional<bool> claudeBackendEnabled{};  // absent means enabled
  // One percentage for both backends, or 1,000,000 + codex × 1000 + claude.
  std::optional<std::int64_t> agentBackendReservePercent{};
  std::optional<bool> managerChatMayUseUsageReserve{};  // readers take absent as true
  RivuProjectSortOrder projectSort = RivuProjectSortOrder::name;
  RivuTicketWorkProfile ticketWorkProfile{};
  std::string updatedAtIso8601{};

  struct Changes {
    std::optional<std::string> agentBackend{};
    std::optional<bool> skipReviews{};
    std::optional<RivuTicketWorkProfile> ticketWorkProfile{};
    std::optional<std::string> updatedAtIso8601{};
  };

  static RivuWorkspaceSettings fromMap(const Value& map,
                                       const ValuePath& path = ValuePath("workspaceSettings"));
  Value toMap() const;
  // Changes that are not given keep the current value; nothing can be cleared.
  RivuWorkspaceSettings copyWith(Changes changes) const;

  // "claude" when chosen, otherwise "codex".
  std::string resolvedAgentBackend() const;
  // "claude" reads the Claude switch, any other name the Codex switch; absent is enabled.
  bool backendEnabled(std::string_view backend) const;
  std::optional<std::int64_t> agentBackendReservePercentFor(std::string_view backend) const;

  // Unpacks a stored reserve (of these settings or of a project) for one backend.
  static std::optional<std::int64_t> reservePercentForValue(
      const std::optional<std::int64_t>& value, std::string_view backend);
};

}  // namespace trevix
