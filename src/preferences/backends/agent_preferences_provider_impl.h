#pragma once

// The agent preferences provider of one opening of the global settings sheet: a thin front over
// its core (sources, state, derivation) and two families, the backend setup and the settings
// writes. Construction copies the sources' values, follows both sources and starts a status
// refresh.
//
// Lifetime: made by create() and held by std::shared_ptr for as long as the sheet is open; the
// sheet's owner calls dispose() when it closes, also when showing it failed, and the destructor
// does when nobody did. The tasks it returns and launches keep only a weak guard of its core, so
// a caller that awaits one need not keep the provider alive; after dispose() they end quietly.
// The sources are shared, neither owned nor disposed here. Runs on the engine's event loop.

#include "preferences/backends/agent_preferences_core.h"
#include "preferences/backends/agent_preferences_provider.h"

#include <memory>

namespace trevix {

class AgentPreferencesProviderImpl final : public AgentPreferencesProvider {
 public:
  static std::shared_ptr<AgentPreferencesProviderImpl> create(AgentPreferencesSources sources);
  ~AgentPreferencesProviderImpl() override;

  const AgentPreferencesState& state() const override { return m_core->state(); }
  std::string selectedAgentBackend() const override;
  bool backendReady(std::string_view backend) const override;
  bool canConfigureHost() const override;

  QCoro::Task<void> refreshBackendStatuses() override;
  void setEnabled(std::string backend, bool enabled) override;
  void setReserve(std::optional<std::int64_t> value, bool commit = false) override;
  QCoro::Task<void> save() override;
  QCoro::Task<void> setUpBackend(std::string backend, bool install) override;
  QCoro::Task<void> finishBackendConnection(std::string backend) override;
  QCoro::Task<void> retrySignIn(std::string backend) override;
  QCoro::Task<void> cancelSignIn() override;
  void setTicketWorkTier(std::string backend, std::string tier,
                         std::optional<RivuWorkTierAssignment> assignment) override;
  QCoro::Task<void> saveTicketWorkTier(std::optional<RivuWorkTierAssignment> assignment,
                                       std::string backend, std::string tier) override;
  void dispose() override;

 private:
  explicit AgentPreferencesProviderImpl(AgentPreferencesSources sources);
  void attach();

  std::shared_ptr<AgentPreferencesCore> m_core;
  Listenable::ListenerId m_agentsListener = 0;
  Listenable::ListenerId m_adapterListener = 0;
};

}  // namespace trevix
