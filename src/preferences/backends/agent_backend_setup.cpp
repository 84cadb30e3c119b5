/*
 * Runs the asynchronous steps of checking, installing and signing in to a backend, and writes
 * their progress into the core's state. setUpBackend marks the backend busy, awaits the
 * availability provider and, when a sign-in still needs a code, launches finishBackendConnection
 * to wait for it. retrySignIn cancels such a wait and starts afresh. Code that touches the core
 * after an await locks it again first and ends if it is gone, because the state may have changed
 * during the await.
 */
#include "preferences/backends/agent_backend_setup.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/log.h"
#include "preferences/backends/agent_preferences_core.h"

#include <exception>
#include <optional>
#include <utility>

namespace trevix {

namespace {

using SetupGuard = WeakGuard<AgentPreferencesCore>;

}  // namespace

QCoro::Task<void> AgentBackendSetup::refreshBackendStatuses(Core weak) {
  const SetupGuard guard(weak);
  // Shared ownership keeps the availability provider alive through the await even if the core goes
  // meanwhile. The inner block drops the strong reference to the core before the coroutine
  // suspends.
  std::shared_ptr<AgentAvailabilityProvider> agents;
  {
    const auto core = guard.lock();
    if (!core) co_return;
    agents = core->agentsPtr();
    core->updateView(
        [](AgentPreferencesState& state) { state.isCheckingStatuses = state.statuses.empty(); });
  }
  bool failed = false;
  try {
    co_await agents->refreshAgentBackendStatuses();
  } catch (...) {
    failed = true;
  }
  const auto core = guard.lock();
  if (!core) co_return;
  std::vector<AgentBackendStatus> statuses;
  // A refresh that succeeds without known statuses empties the list, whereas a failed one leaves
  // it as it was.
  if (!failed)
    statuses = agents->agentBackendStatuses().value_or(std::vector<AgentBackendStatus>{});
  core->updateView([&](AgentPreferencesState& state) {
    if (!failed) state.statuses = std::move(statuses);
    state.isCheckingStatuses = false;
  });
}

QCoro::Task<void> AgentBackendSetup::setUpBackend(Core weak, std::string backend, bool install) {
  const SetupGuard guard(weak);
  std::shared_ptr<AgentAvailabilityProvider> agents;
  Generation::Value signIn = 0;
  {
    const auto core = guard.lock();
    // No await lies between this check and the mark set below, so on the one event loop a second
    // call finds the mark and ends here.
    if (!core || core->state().busyBackend) co_return;
    agents = core->agentsPtr();
    // The number travels to finishBackendConnection, which uses it to tell whether a newer sign-in
    // or a cancel has come since. Installs draw none, so they do not outdate a number.
    if (!install) signIn = core->signIns().next();
    core->updateView([&](AgentPreferencesState& state) {
      state.busyBackend = backend;
      if (install) {
        state.installingBackend = backend;
        state.installFailures.erase(backend);
      } else {
        state.signInAttemptedBackend = backend;
        state.settingsSaveError = nullptr;
      }
    });
  }

  std::optional<AgentBackendStatus> status;
  std::exception_ptr failure;
  try {
    if (install) {
      status = co_await agents->installAgentBackend(backend);
    } else {
      status = co_await agents->signInAgentBackend(backend);
    }
  } catch (...) {
    // Kept rather than handled here, since the core must be locked again before its state can
    // change. A sign-in's exception is then stored as it is.
    failure = std::current_exception();
  }
  const auto core = guard.lock();
  if (!core) co_return;
  if (failure) {
    core->updateView([&](AgentPreferencesState& state) {
      state.busyBackend.reset();
      if (install) {
        state.installingBackend.reset();
        state.installFailures[backend] = AgentBackendInstallFailure::installationFailed;
      } else {
        state.settingsSaveError = failure;
      }
    });
    co_return;
  }

  const bool waitsForCode = !install && agents->agentBackendAwaitsSignInCode(backend);
  core->updateView([&](AgentPreferencesState& state) {
    // A sign-in that waits for a code keeps its backend busy, so setUpBackend ignores further
    // calls until the mark is cleared.
    state.busyBackend = waitsForCode ? std::optional<std::string>(backend) : std::nullopt;
    if (install) state.installingBackend.reset();
    if (status) state.statuses = replacing(state.statuses, *status);
    // An install can return without throwing and still not have installed. The failure named by
    // its status is recorded if there is one, else installationFailed.
    if (install && (!status || !status->installed)) {
      state.installFailures[backend] = status && status->installFailure
                                           ? *status->installFailure
                                           : AgentBackendInstallFailure::installationFailed;
    }
    state.signInCodeBackend = waitsForCode ? std::optional<std::string>(backend) : std::nullopt;
  });
  // Recorded after the change: the availability provider's notification derives the view again.
  if (!install && status) agents->recordAgentBackendStatus(*status);
  if (waitsForCode) {
    // Launched, not awaited, so setUpBackend completes while the code is still to be typed.
    launch(finishBackendConnection(weak, backend, signIn), "finish the agent sign-in");
  }
}

QCoro::Task<void> AgentBackendSetup::finishBackendConnection(Core weak, std::string backend,
                                                             Generation::Value signIn) {
  const SetupGuard guard(weak);
  std::shared_ptr<AgentAvailabilityProvider> agents;
  {
    const auto core = guard.lock();
    if (!core) co_return;
    agents = core->agentsPtr();
  }
  std::optional<AgentBackendStatus> status;
  std::exception_ptr failure;
  try {
    status = co_await agents->waitForAgentBackendSignIn(backend);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto core = guard.lock();
  if (!core) co_return;
  if (failure) {
    // The backend stays waiting for its code; its row offers the retry.
    if (core->log()) core->log()->couldNot("finish the agent sign-in", failure);
    co_return;
  }
  // Cancelled or started again meanwhile: this wait's end belongs to nobody.
  if (core->state().signInCodeBackend != backend || !core->signIns().isCurrent(signIn)) co_return;
  const bool waitsForCode = agents->agentBackendAwaitsSignInCode(backend);
  core->updateView([&](AgentPreferencesState& state) {
    state.busyBackend.reset();
    if (status) state.statuses = replacing(state.statuses, *status);
    if (!waitsForCode) state.signInCodeBackend.reset();
  });
  if (status) agents->recordAgentBackendStatus(*status);
}

QCoro::Task<void> AgentBackendSetup::retrySignIn(Core weak, std::string backend) {
  const SetupGuard guard(weak);
  bool waiting = false;
  {
    const auto core = guard.lock();
    if (!core) co_return;
    waiting = core->state().signInCodeBackend == backend;
  }
  if (waiting) {
    // A waiting sign-in holds the busy mark, and setUpBackend ignores calls while it is set, so
    // without this cancel the retry would do nothing.
    co_await cancelSignIn(weak);
    if (!guard.isAlive()) co_return;
  }
  co_await setUpBackend(weak, std::move(backend), false);
}

QCoro::Task<void> AgentBackendSetup::cancelSignIn(Core weak) {
  const SetupGuard guard(weak);
  std::shared_ptr<AgentAvailabilityProvider> agents;
  std::optional<std::string> waiting;
  {
    const auto core = guard.lock();
    if (!core) co_return;
    agents = core->agentsPtr();
    waiting = core->state().signInCodeBackend;
    // Outdates the number held by a running finishBackendConnection, so its late result is
    // dropped.
    core->signIns().next();
    core->updateView([](AgentPreferencesState& state) {
      state.busyBackend.reset();
      state.signInCodeBackend.reset();
    });
  }
  if (!waiting) co_return;
  co_await agents->cancelAgentBackendSignIn(*waiting);
  co_await refreshBackendStatuses(weak);
}

// Positions are kept: with entries codex and claude, a new codex status comes first again. A
// backend not yet in the list goes to the end.
std::vector<AgentBackendStatus> AgentBackendSetup::replacing(
    const std::vector<AgentBackendStatus>& statuses, const AgentBackendStatus& status) {
  std::vector<AgentBackendStatus> replaced;
  bool found = false;
  for (const AgentBackendStatus& entry : statuses) {
    if (entry.backend == status.backend) {
      replaced.push_back(status);
      found = true;
    } else {
      replaced.push_back(entry);
    }
  }
  if (!found) replaced.push_back(status);
  return replaced;
}

}  // namespace trevix
