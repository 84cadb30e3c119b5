#pragma once

// The agent settings of one opening of the global settings sheet: each agent backend's state,
// switch and usage reserve, its install and sign-in, and the ticket work profile. Changes show at
// once and are written through the shell's preferences adapter; the statuses, installs and
// sign-ins go through the account's agent availability provider. Backend ids are "codex" and
// "claude". Every change notifies once; nothing notifies after dispose().
//
// Lifetime: held by std::shared_ptr for as long as the sheet is open, then disposed. Its tasks
// keep only a weak guard and end quietly after dispose(); what they started in the availability
// or preferences provider finishes there. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "models/rivu_ticket_work_profile.h"
#include "preferences/backends/agent_preferences_state.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class AgentPreferencesProvider : public Listenable {
 public:
  virtual const AgentPreferencesState& state() const = 0;
  // The workspace's backend choice, normalised.
  virtual std::string selectedAgentBackend() const = 0;
  // The shown status of the backend says installed and signed in.
  virtual bool backendReady(std::string_view backend) const = 0;
  // This machine hosts work or a host is connected; only then do the switches, the reserve and
  // the ticket work profile change anything.
  virtual bool canConfigureHost() const = 0;

  virtual QCoro::Task<void> refreshBackendStatuses() = 0;
  // Saves at once.
  virtual void setEnabled(std::string backend, bool enabled) = 0;
  // `value` is already packed (AgentBackendSettingRules::updateReserve); saved only on `commit`.
  virtual void setReserve(std::optional<std::int64_t> value, bool commit = false) = 0;
  // Never fails: a failure restores the stored values and shows in settingsSaveError.
  virtual QCoro::Task<void> save() = 0;
  // One setup at a time: ignored while any backend is busy.
  virtual QCoro::Task<void> setUpBackend(std::string backend, bool install) = 0;
  virtual QCoro::Task<void> finishBackendConnection(std::string backend) = 0;
  // Cancels the backend's sign-in that waits for a code, then signs in again.
  virtual QCoro::Task<void> retrySignIn(std::string backend) = 0;
  virtual QCoro::Task<void> cancelSignIn() = 0;
  // A null assignment falls back to the default; the write runs in the background.
  virtual void setTicketWorkTier(std::string backend, std::string tier,
                                 std::optional<RivuWorkTierAssignment> assignment) = 0;
  // Never fails.
  virtual QCoro::Task<void> saveTicketWorkTier(std::optional<RivuWorkTierAssignment> assignment,
                                               std::string backend, std::string tier) = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
