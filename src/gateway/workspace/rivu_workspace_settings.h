#pragma once

// The settings family of the workspace gateway: one live RivuWorkspaceSettings merged from the
// account's own settings and the primary organization's work policy (which decides whether
// reviews are skipped), saves of both, the ticket work profile, and the model catalog. Holds the
// last merged or saved settings per primary organization for the current account.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core for the core's lifetime.
// Streams and coroutines keep only a WeakGuard and the collaborators they copied; a save that
// outlives the family finishes without touching its state. The clock must outlive it. Runs on
// the engine's event loop.

#include "base/async/stream.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "models/rivu_model_option.h"
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_project.h"
#include "models/rivu_project_notification.h"
#include "models/rivu_ticket_work_profile.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class RivuFoundationGateway;

// A save from the preferences screen. The first five are always given (the last three may be
// empty); the others keep the current value when absent.
struct RivuWorkspaceSettingsUpdate {
  RivuNotificationPreference notificationPreference = RivuNotificationPreference::perTicket;
  bool skipReviews = false;
  std::optional<std::string> workModel{};
  std::optional<std::string> workReasoningEffort{};
  std::optional<std::string> workServiceTier{};
  std::optional<std::string> agentBackend{};
  std::optional<std::int64_t> agentBackendReservePercent{};
  std::optional<bool> claudeBackendEnabled{};
  bool clearAgentBackendReservePercent = false;
  std::optional<bool> codexBackendEnabled{};
  std::optional<bool> managerChatMayUseUsageReserve{};
  std::optional<RivuProjectSortOrder> projectSort{};
};

class RivuWorkspaceSettingsFamily
    : public std::enable_shared_from_this<RivuWorkspaceSettingsFamily> {
 public:
  static std::shared_ptr<RivuWorkspaceSettingsFamily> create(
      std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
      RivuPrimaryOrganizationResolver primaryOrganizationId);

  // The later of two ISO-8601 times; a text that does not parse loses to the other one.
  static std::string newestIsoTimestamp(const std::string& a, const std::string& b);
  // The account settings with skip reviews and the update time taken from the policy.
  static RivuWorkspaceSettings mergedSettings(
      const RivuWorkspaceSettings& account,
      const std::optional<RivuOrganizationWorkPolicy>& policy);

  // Single listener. Emits once either source has; a failure to find the primary organization
  // or of either source arrives as an error.
  Stream<RivuWorkspaceSettings> observeWorkspaceSettings();
  QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(RivuWorkspaceSettingsUpdate update);
  QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(
      std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier);
  // One empty list, then the end: no catalog is offered yet.
  Stream<std::vector<RivuModelOption>> observeModelCatalog();

  // Forgets every organization's settings; the core calls it when the signed-in account changes.
  void resetForAccount();
  std::optional<RivuWorkspaceSettings> knownSettings(const std::string& organizationId) const;

 private:
  RivuWorkspaceSettingsFamily(std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
                              RivuPrimaryOrganizationResolver primaryOrganizationId);

  // The organization's remembered settings, else the account's settings as they stand.
  QCoro::Task<RivuWorkspaceSettings> currentSettings(std::string organizationId);
  void remember(const std::string& organizationId, const RivuWorkspaceSettings& settings);

  std::shared_ptr<RivuFoundationGateway> m_foundation;
  Clock& m_clock;
  RivuPrimaryOrganizationResolver m_primaryOrganizationId;
  std::map<std::string, RivuWorkspaceSettings> m_settings;
};

}  // namespace trevix
