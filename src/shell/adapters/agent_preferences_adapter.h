#pragma once

// What the agent preference screens change of the workspace settings. The shell's adapter
// forwards to the preferences provider; it owns nothing and is never disposed. Runs on the
// engine's event loop.

#include "base/async/listenable.h"
#include "models/rivu_ticket_work_profile.h"
#include "models/rivu_workspace_settings.h"
#include "shell/preferences/preferences_provider.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentPreferencesAccess {
 public:
  virtual ~AgentPreferencesAccess() = default;
  virtual RivuWorkspaceSettings settings() const = 0;
  virtual QCoro::Task<void> updateTicketWorkTier(std::optional<RivuWorkTierAssignment> assignment,
                                                 std::string backend, std::string tier) = 0;
  // An absent reserve percent clears the stored reserve.
  virtual QCoro::Task<void> update(bool claudeEnabled, bool codexEnabled,
                                   bool managerChatMayUseUsageReserve,
                                   std::optional<std::int64_t> reservePercent) = 0;
  virtual Listenable& changes() const = 0;
};

class AgentPreferencesAdapter final : public AgentPreferencesAccess {
 public:
  explicit AgentPreferencesAdapter(std::shared_ptr<PreferencesProvider> preferences)
      : m_preferences(std::move(preferences)) {}

  RivuWorkspaceSettings settings() const override { return m_preferences->settings(); }
  QCoro::Task<void> updateTicketWorkTier(std::optional<RivuWorkTierAssignment> assignment,
                                         std::string backend, std::string tier) override {
    return m_preferences->setTicketWorkTier(std::move(assignment), std::move(backend),
                                            std::move(tier));
  }
  QCoro::Task<void> update(bool claudeEnabled, bool codexEnabled,
                           bool managerChatMayUseUsageReserve,
                           std::optional<std::int64_t> reservePercent) override;
  Listenable& changes() const override { return *m_preferences; }

 private:
  std::shared_ptr<PreferencesProvider> m_preferences;
};

}  // namespace trevix
