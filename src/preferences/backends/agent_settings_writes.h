#pragma once

// The agent preferences provider's writes of the workspace settings: the backend switches, the
// usage reserve (shown while dragged, saved on release) and the ticket work profile's tiers, each
// shown at once and written through the shell's preferences adapter, which predicts it; a failed
// write shows the stored values again and its failure.
//
// Lifetime: functions over the provider's core, which the writes hold only through a WeakGuard
// across their awaits; a write still in flight when the provider is disposed finishes in the
// preferences provider and only logs its failure. Runs on the engine's event loop.

#include "models/rivu_ticket_work_profile.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentPreferencesCore;

struct AgentSettingsWrites {
  using Core = std::weak_ptr<AgentPreferencesCore>;

  // Each does nothing unless host settings can be configured.
  static void setEnabled(const std::shared_ptr<AgentPreferencesCore>& core, std::string backend,
                         bool enabled);
  static void setReserve(const std::shared_ptr<AgentPreferencesCore>& core,
                         std::optional<std::int64_t> value, bool commit);
  static void setTicketWorkTier(const std::shared_ptr<AgentPreferencesCore>& core,
                                std::string backend, std::string tier,
                                std::optional<RivuWorkTierAssignment> assignment);

  // Never fail.
  static QCoro::Task<void> save(Core core);
  static QCoro::Task<void> saveTicketWorkTier(Core core,
                                              std::optional<RivuWorkTierAssignment> assignment,
                                              std::string backend, std::string tier);
};

}  // namespace trevix
