/*
 * Puts a changed agent setting on screen first and stores it afterwards. The set functions check
 * that the host can be configured, change the core's state and may launch a save coroutine. The
 * coroutines take what they need from the core, let go of it, await the adapter and then lock the
 * core again to record the outcome. What the adapter throws ends up in the log and in the state's
 * error fields, not with the caller.
 */
#include "preferences/backends/agent_settings_writes.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "preferences/backends/agent_preferences_core.h"
#include "shell/adapters/agent_preferences_adapter.h"

#include <exception>
#include <utility>

namespace trevix {

// The id is compared as given, so one other than AgentBackend::kClaude changes the Codex switch.
// The state has to change before save() is launched, because save() reads its values from there.
void AgentSettingsWrites::setEnabled(const std::shared_ptr<AgentPreferencesCore>& core,
                                     std::string backend, bool enabled) {
  if (!core->agents().canConfigureHost()) return;
  // Nothing keeps the last backend on: both may be off, and that is saved.
  core->updateView([&](AgentPreferencesState& state) {
    (backend == AgentBackend::kClaude ? state.claudeEnabled : state.codexEnabled) = enabled;
  });
  launch(save(core), "save the agent settings");
}

// Without `commit` only the shown value moves. A later save started by a switch carries that shown
// value too, since save() writes the fields together.
void AgentSettingsWrites::setReserve(const std::shared_ptr<AgentPreferencesCore>& core,
                                     std::optional<std::int64_t> value, bool commit) {
  if (!core->agents().canConfigureHost()) return;
  core->updateView([&](AgentPreferencesState& state) { state.reservePercent = value; });
  if (commit) launch(save(core), "save the agent settings");
}

void AgentSettingsWrites::setTicketWorkTier(const std::shared_ptr<AgentPreferencesCore>& core,
                                            std::string backend, std::string tier,
                                            std::optional<RivuWorkTierAssignment> assignment) {
  if (!core->agents().canConfigureHost()) return;
  // The new profile is built while `backend` and `tier` still hold their text; they are moved into
  // the save below.
  const RivuTicketWorkProfile profile =
      core->state().ticketWorkProfile.withAssignment(assignment, backend, tier);
  core->updateView([&](AgentPreferencesState& state) {
    state.ticketWorkProfile = profile;
    state.ticketWorkSaveError = nullptr;
  });
  launch(saveTicketWorkTier(core, std::move(assignment), std::move(backend), std::move(tier)),
         "save the ticket work profile");
}

QCoro::Task<void> AgentSettingsWrites::save(Core weak) {
  const WeakGuard<AgentPreferencesCore> guard(weak);
  std::shared_ptr<AgentPreferencesAccess> adapter;
  AgentPreferencesState shown;
  DebugLog* log = nullptr;
  {
    // The strong reference ends with this block, so a slow write does not keep the core of a
    // closed sheet alive. The adapter is held strongly and the state is copied, so the write needs
    // nothing more from the core.
    const auto core = guard.lock();
    if (!core) co_return;
    adapter = core->adapterPtr();
    shown = core->state();
    log = core->log();
  }
  std::exception_ptr failure;
  try {
    co_await adapter->update(shown.claudeEnabled, shown.codexEnabled,
                             shown.managerChatMayUseUsageReserve, shown.reservePercent);
  } catch (...) {
    failure = std::current_exception();
  }
  // The log outlives the account's views; the core may not.
  if (failure && log) log->failure("Trevix Rivu settings save failed", failure);
  const auto core = guard.lock();
  if (!core) co_return;
  if (!failure) {
    // The saved values come back through the adapter's notification.
    if (core->state().settingsSaveError) {
      // Only an error that is set gets cleared, so a save after a successful one causes no extra
      // notification here.
      core->updateView([](AgentPreferencesState& state) { state.settingsSaveError = nullptr; });
    }
    co_return;
  }
  // The preferences provider dropped its prediction: show what it holds now.
  core->handleProviderChanged();
  core->updateView([&](AgentPreferencesState& state) { state.settingsSaveError = failure; });
}

// Sends the one tier, not the whole profile. The arguments are taken by value, so they live in the
// coroutine's frame.
QCoro::Task<void> AgentSettingsWrites::saveTicketWorkTier(
    Core weak, std::optional<RivuWorkTierAssignment> assignment, std::string backend,
    std::string tier) {
  const WeakGuard<AgentPreferencesCore> guard(weak);
  std::shared_ptr<AgentPreferencesAccess> adapter;
  DebugLog* log = nullptr;
  {
    const auto core = guard.lock();
    if (!core) co_return;
    adapter = core->adapterPtr();
    log = core->log();
  }
  std::exception_ptr failure;
  try {
    co_await adapter->updateTicketWorkTier(std::move(assignment), std::move(backend),
                                           std::move(tier));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log->failure("Trevix Rivu ticket work save failed", failure);
  const auto core = guard.lock();
  if (!core) co_return;
  if (failure) core->handleProviderChanged();
  // On success `failure` is null, so the same line clears an earlier error; unlike save(), this
  // notifies either way.
  core->updateView([&](AgentPreferencesState& state) { state.ticketWorkSaveError = failure; });
}

}  // namespace trevix
