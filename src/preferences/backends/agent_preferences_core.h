#pragma once

// What the agent preferences provider's families share: the two sources (the account's agent
// availability provider and the preferences adapter), the shown state, the one way it changes
// (updateView: the change, then one notification) and its derivation from the sources
// (handleProviderChanged).
//
// Lifetime: held by std::shared_ptr by AgentPreferencesProviderImpl; the families' coroutines
// hold it only through a WeakGuard across their awaits and find it disposed (markDisposed) once
// the provider is. The sources are shared, neither owned nor disposed here. Runs on the engine's
// event loop.

#include "base/async/launch.h"
#include "base/async/listenable.h"
#include "preferences/backends/agent_preferences_state.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace trevix {

class AgentAvailabilityProvider;
class AgentPreferencesAccess;
class DebugLog;

struct AgentPreferencesSources {
  std::shared_ptr<AgentAvailabilityProvider> agents;
  std::shared_ptr<AgentPreferencesAccess> adapter;
  // Where failed saves are written; none writes nothing.
  DebugLog* log = nullptr;
};

class AgentPreferencesCore {
 public:
  // `notify` tells the provider's listeners; it is dropped by markDisposed().
  AgentPreferencesCore(AgentPreferencesSources sources, std::function<void()> notify);

  AgentAvailabilityProvider& agents() const { return *m_sources.agents; }
  AgentPreferencesAccess& adapter() const { return *m_sources.adapter; }
  const std::shared_ptr<AgentAvailabilityProvider>& agentsPtr() const { return m_sources.agents; }
  const std::shared_ptr<AgentPreferencesAccess>& adapterPtr() const { return m_sources.adapter; }
  DebugLog* log() const { return m_sources.log; }

  const AgentPreferencesState& state() const { return m_state; }
  bool isDisposed() const { return m_disposed; }
  void markDisposed();

  // Applies `change` and notifies once; nothing after disposal.
  void updateView(const std::function<void(AgentPreferencesState&)>& change);
  // Copies the sources' values into the state: the installing backend and the busy mark it
  // holds, the statuses and their install failures, and the agent fields of the settings.
  void handleProviderChanged();

  // Advanced by every sign-in started, so that a late end of an earlier one is dropped.
  Generation& signIns() { return m_signIns; }

 private:
  AgentPreferencesSources m_sources;
  std::function<void()> m_notify;
  AgentPreferencesState m_state;
  Generation m_signIns;
  bool m_disposed = false;
};

}  // namespace trevix
