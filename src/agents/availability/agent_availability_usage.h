#pragma once

// The usage side of the agent availability provider: each backend's usage as this machine's
// clients report it (or the account's hosts publish it), the account's usage meter, and the
// agents' events fed to the meter in order, per provider thread.
//
// Lifetime: a family of its provider, owned by it and referring back to it. Its reads and event
// processing hold the provider's weak guard and end quietly once it is disposed or gone;
// dispose() ends the meter. Runs on the engine's event loop.

#include "agents/availability/agent_availability_provider.h"
#include "agents/usage/usage_provider.h"
#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class AgentAvailabilityProviderImpl;

class AgentAvailabilityUsage {
 public:
  explicit AgentAvailabilityUsage(AgentAvailabilityProviderImpl& provider);
  ~AgentAvailabilityUsage();

  const std::map<std::string, AgentBackendUsage>& byBackend() const { return m_usageByBackend; }
  // What the account's hosts publish, in place of what was known.
  void replaceUsage(std::map<std::string, AgentBackendUsage> usage);
  std::optional<AgentBackendUsage> forBackend(std::string backend);
  std::optional<AgentBackendUsage> pooledForBackend(std::string backend);
  // Reads each adopted client's usage (one read per backend at a time), else the meter's.
  void refresh();
  // The account's usage meter, made on first use; none once the provider is disposed.
  std::shared_ptr<UsageProvider> provider();
  bool hasProvider() const { return m_usageProvider != nullptr; }
  // A new meter in place of the current one, which hands it what it still has to write.
  void replaceProvider();
  void handleCodexEvent(AgentEvent event);
  void dispose();

 private:
  QCoro::Task<void> refreshProvider();
  QCoro::Task<void> readBackendUsage(std::shared_ptr<AgentClient> client);
  void createProvider();
  void disposeProvider();
  QCoro::Task<void> processCodexEvent(Future<void> previous, AgentEvent event);

  AgentAvailabilityProviderImpl& m_provider;
  std::map<std::string, AgentBackendUsage> m_usageByBackend;
  std::set<std::string> m_usageReadsInFlight;
  std::shared_ptr<UsageProvider> m_usageProvider;
  std::uint64_t m_usageListener = 0;
  // Per provider thread ("global" for events without one): the latest event's processing.
  std::map<std::string, Future<void>> m_codexEventChains;
};

}  // namespace trevix
