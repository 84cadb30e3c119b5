#pragma once

// The developer commands that look at and steer agent availability in a running application
// without the screens: "describe" the backend state, "setBackendEnabled" and "showPresetSheet".
// They join the shell's inspection service, which picks a handler by its request's command and
// answers with "describe" when a handler answers nothing.
//
// Lifetime: made by create() and held by std::shared_ptr by the account's inspection container;
// its handlers hold it weakly and fail with OwnerDisposed once it is gone. The availability
// provider and the sheet presenter are shared with it; the enable action must stay callable as
// long as it lives. Runs on the engine's event loop.

#include "agents/availability/agent_availability_provider.h"
#include "agents/availability/agent_sheet_presenter.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

// A request's arguments, texts by name ("command", "backend", ...).
using AgentInspectionRequest = std::map<std::string, std::string>;
// Answers a JSON object, or nothing.
using AgentInspectionHandler =
    std::function<QCoro::Task<std::optional<Value>>(AgentInspectionRequest request)>;
using AgentBackendEnableAction =
    std::function<QCoro::Task<void>(std::string backend, bool enabled)>;

class AgentInspection : public std::enable_shared_from_this<AgentInspection> {
 public:
  // The enable action is the preferences provider's own, used without the provider's name check.
  static std::shared_ptr<AgentInspection> create(
      std::shared_ptr<AgentAvailabilityProvider> availability, AgentBackendEnableAction enable,
      std::shared_ptr<AgentSheetPresenter> sheets);

  // "setBackendEnabled" and "showPresetSheet"; describe() is the service's default.
  std::map<std::string, AgentInspectionHandler> handlers();

  // Every key of the workspace settings, then "offeredBackends", "statuses" (backend → ready),
  // "codexEligible", "claudeEligible", "requestedBackend" and "dispatchBackend" of the selected
  // conversation.
  Value describe();
  // "backend" trimmed and normalised; enabled only when "enabled", trimmed, is exactly "true".
  QCoro::Task<std::optional<Value>> setBackendEnabled(AgentInspectionRequest request);
  // The AI mode stop named by "preset" (trimmed, any case; "balanced" when it names none); a sheet
  // this opened before is closed first. Answers at once: {"status": "shown", "preset": key}.
  QCoro::Task<std::optional<Value>> showPresetSheet(AgentInspectionRequest request);

  bool sheetOpen() const { return m_sheetOpen; }

 private:
  AgentInspection(std::shared_ptr<AgentAvailabilityProvider> availability,
                  AgentBackendEnableAction enable, std::shared_ptr<AgentSheetPresenter> sheets);

  std::shared_ptr<AgentAvailabilityProvider> m_availability;
  AgentBackendEnableAction m_enable;
  std::shared_ptr<AgentSheetPresenter> m_sheets;
  bool m_sheetOpen = false;
  // Tells the latest sheet from one whose closing arrives after the next was shown.
  std::uint64_t m_sheetSerial = 0;
};

}  // namespace trevix
