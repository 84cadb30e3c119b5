#pragma once

// The workspace settings of the signed-in account's primary organization as the screens show
// them: every change shows at once as a prediction and is written one at a time.

#include "base/async/listenable.h"
#include "models/rivu_project.h"
#include "models/rivu_project_notification.h"
#include "models/rivu_ticket_work_profile.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace trevix {

// The named arguments of PreferencesProvider::update; absent ones keep the shown value.
struct PreferencesChange {
  std::optional<std::string> agentBackend{};
  std::optional<std::int64_t> agentBackendReservePercent{};
  std::optional<bool> claudeBackendEnabled{};
  bool clearAgentBackendReserve = false;
  std::optional<bool> codexBackendEnabled{};
  std::optional<bool> managerChatMayUseUsageReserve{};
  std::optional<RivuProjectSortOrder> projectSort{};
};

class PreferencesProvider : public Listenable {
 public:
  ~PreferencesProvider() override = default;

  virtual RivuWorkspaceSettings settings() const = 0;
  // The last failure of setProjectSort or setTicketWorkTier.
  virtual std::exception_ptr saveFailure() const = 0;

  virtual QCoro::Task<void> update(RivuNotificationPreference notificationPreference,
                                   bool skipReviews, std::optional<std::string> workModel,
                                   std::optional<std::string> workReasoningEffort,
                                   std::optional<std::string> workServiceTier,
                                   PreferencesChange change = {}) = 0;
  virtual QCoro::Task<void> setBackendEnabled(std::string backend, bool enabled) = 0;
  virtual QCoro::Task<void> selectAgentBackend(std::string backend) = 0;
  // A failure is kept in saveFailure(), not thrown.
  virtual QCoro::Task<void> setProjectSort(RivuProjectSortOrder order) = 0;
  // A failure is kept in saveFailure() and thrown.
  virtual QCoro::Task<void> setTicketWorkTier(std::optional<RivuWorkTierAssignment> assignment,
                                              std::string backend, std::string tier) = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
