/*
 * Exposes the workspace gateway's settings stream and its two update operations through the
 * narrower PreferencesGateway interface. Callers obtain the file-local adapter from over(), and
 * answers come back unchanged.
 */
#include "shell/preferences/preferences_gateway.h"

#include "gateway/workspace/rivu_gateway.h"

#include <utility>

namespace trevix {

namespace {

class WorkspacePreferencesGateway final : public PreferencesGateway {
 public:
  explicit WorkspacePreferencesGateway(std::shared_ptr<RivuGateway> gateway)
      : m_gateway(std::move(gateway)) {}

  Stream<RivuWorkspaceSettings> observeWorkspaceSettings() override {
    return m_gateway->observeWorkspaceSettings();
  }
  QCoro::Task<RivuWorkspaceSettings> updateWorkspaceSettings(
      RivuWorkspaceSettingsUpdate update) override {
    // The update is taken by value and moved on, and the gateway's own task is handed back, so its
    // result or failure reaches the caller directly.
    return m_gateway->updateWorkspaceSettings(std::move(update));
  }
  QCoro::Task<RivuWorkspaceSettings> updateTicketWorkTier(
      std::optional<RivuWorkTierAssignment> assignment, std::string backend,
      std::string tier) override {
    return m_gateway->updateTicketWorkTier(std::move(assignment), std::move(backend),
                                           std::move(tier));
  }

 private:
  // Held by shared pointer, so the gateway lasts at least as long as this adapter.
  std::shared_ptr<RivuGateway> m_gateway;
};

}  // namespace

std::shared_ptr<PreferencesGateway> PreferencesGateway::over(std::shared_ptr<RivuGateway> gateway) {
  return std::make_shared<WorkspacePreferencesGateway>(std::move(gateway));
}

}  // namespace trevix
