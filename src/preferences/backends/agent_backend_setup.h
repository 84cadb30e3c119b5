#pragma once

// The agent preferences provider's backend setup: the status refresh, one install or sign-in at a
// time, the wait for a sign-in that waits for a typed code, and its retry and cancel. Every wait
// is the availability provider's own operation, bounded there.
//
// Lifetime: functions over the provider's core, which they hold only through a WeakGuard across
// their awaits; after the provider is disposed they end quietly, and what they started goes on in
// the availability provider. A sign-in's wait that ends after a newer sign-in or a cancel started
// is dropped (a generation per sign-in). Runs on the engine's event loop.

#include "agents/runtimes/agent_backend.h"
#include "base/async/launch.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class AgentPreferencesCore;

struct AgentBackendSetup {
  using Core = std::weak_ptr<AgentPreferencesCore>;

  // The checking label shows only while no status is known; a failure keeps the statuses.
  static QCoro::Task<void> refreshBackendStatuses(Core core);
  // Ignored while any backend is busy. A failed install records installationFailed; a failed
  // sign-in start shows in settingsSaveError.
  static QCoro::Task<void> setUpBackend(Core core, std::string backend, bool install);
  // The end of the sign-in started as `signIn` (a value of the core's sign-in generation); a
  // failure of the wait leaves the backend waiting, with its retry offered.
  static QCoro::Task<void> finishBackendConnection(Core core, std::string backend,
                                                   Generation::Value signIn);
  static QCoro::Task<void> retrySignIn(Core core, std::string backend);
  static QCoro::Task<void> cancelSignIn(Core core);

  // `statuses` with the status of the same backend replaced, or the status appended.
  static std::vector<AgentBackendStatus> replacing(const std::vector<AgentBackendStatus>& statuses,
                                                   const AgentBackendStatus& status);
};

}  // namespace trevix
