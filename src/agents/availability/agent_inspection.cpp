/*
 * Turns text requests into actions on agent availability and on a settings sheet, and builds a
 * snapshot of the backend state. The closures from handlers() carry a weak guard and go through
 * runInspectionCommand, which resolves it and starts the matching member coroutine.
 * setBackendEnabled passes its parsed arguments to the injected action and answers nothing, while
 * showPresetSheet picks a catalogue stop, hands it to the presenter and answers with a small
 * object. showPresetSheet and the closing callback it registers share the open flag and the serial
 * number.
 */
#include "agents/availability/agent_inspection.h"

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "base/async/launch.h"
#include "base/text.h"

#include <utility>

namespace trevix {

namespace {

// Tells a missing argument from an empty one: the callers' value_or() defaults replace a missing
// name, while a name present with empty text comes back as "".
std::optional<std::string> inspectionArgument(const AgentInspectionRequest& request,
                                              const char* name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return found->second;
}

enum class InspectionCommand { setBackendEnabled, showPresetSheet };

// A failure, not a crash, when the inspection went away before its command came.
QCoro::Task<std::optional<Value>> runInspectionCommand(WeakGuard<AgentInspection> guard,
                                                       InspectionCommand command,
                                                       AgentInspectionRequest request) {
  // Resolving the guard inside the coroutine makes a failed check fail the returned task instead
  // of throwing at the handler's caller. QCoro tasks start eagerly, so the member runs up to its
  // first suspension in here. The strong pointer ends with the lambda, so a member coroutine must
  // not touch its object after suspending.
  QCoro::Task<std::optional<Value>> running = [&] {
    const std::shared_ptr<AgentInspection> inspection = guard.check();
    return command == InspectionCommand::setBackendEnabled
               ? inspection->setBackendEnabled(std::move(request))
               : inspection->showPresetSheet(std::move(request));
  }();
  co_return co_await std::move(running);
}

}  // namespace

std::shared_ptr<AgentInspection> AgentInspection::create(
    std::shared_ptr<AgentAvailabilityProvider> availability, AgentBackendEnableAction enable,
    std::shared_ptr<AgentSheetPresenter> sheets) {
  return std::shared_ptr<AgentInspection>(
      new AgentInspection(std::move(availability), std::move(enable), std::move(sheets)));
}

AgentInspection::AgentInspection(std::shared_ptr<AgentAvailabilityProvider> availability,
                                 AgentBackendEnableAction enable,
                                 std::shared_ptr<AgentSheetPresenter> sheets)
    : m_availability(std::move(availability)),
      m_enable(std::move(enable)),
      m_sheets(std::move(sheets)) {}

std::map<std::string, AgentInspectionHandler> AgentInspection::handlers() {
  const WeakGuard<AgentInspection> guard = weakGuard(this);
  return {
      {"setBackendEnabled",
       [guard](AgentInspectionRequest request) {
         return runInspectionCommand(guard, InspectionCommand::setBackendEnabled,
                                     std::move(request));
       }},
      {"showPresetSheet",
       [guard](AgentInspectionRequest request) {
         return runInspectionCommand(guard, InspectionCommand::showPresetSheet, std::move(request));
       }},
  };
}

Value AgentInspection::describe() {
  // The settings map is the base, so a settings key that shares a name with one written below is
  // overwritten.
  AgentAvailabilityProvider& availability = *m_availability;
  Value description = availability.settings().toMap();
  description["offeredBackends"] = availability.offeredAgentBackends();
  Value statuses = Value::object();
  // value_or() returns the vector by value, which keeps it alive for the whole loop; without
  // statuses the object stays empty.
  for (const AgentBackendStatus& status :
       availability.agentBackendStatuses().value_or(std::vector<AgentBackendStatus>{})) {
    statuses[status.backend] = status.isReady();
  }
  description["statuses"] = std::move(statuses);
  description["codexEligible"] = availability.agentBackendEligible(AgentBackend::kCodex, true);
  description["claudeEligible"] = availability.agentBackendEligible(AgentBackend::kClaude, true);
  const std::optional<std::string> requested = availability.requestedAgentBackend();
  description["requestedBackend"] = requested ? Value(*requested) : Value();
  description["dispatchBackend"] = availability.currentAgentBackend();
  return description;
}

QCoro::Task<std::optional<Value>> AgentInspection::setBackendEnabled(
    AgentInspectionRequest request) {
  // The view points into temporaries that last until the end of this statement, long enough for
  // the result to be stored as an owned string.
  const std::string backend = AgentBackend::normalized(
      std::string_view(text::trim(inspectionArgument(request, "backend").value_or(""))));
  // " true " enables, while "True", "1" or a missing argument disables.
  const bool enabled = text::trim(inspectionArgument(request, "enabled").value_or("")) == "true";
  // Copied into the coroutine frame because the inspection may be gone once the task suspends. The
  // copy also keeps a coroutine lambda's captures alive until the await below is over.
  const AgentBackendEnableAction enable = m_enable;
  QCoro::Task<void> enabling = enable(backend, enabled);
  co_await std::move(enabling);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Value>> AgentInspection::showPresetSheet(AgentInspectionRequest request) {
  const std::string key =
      text::toLower(text::trim(inspectionArgument(request, "preset").value_or("balanced")));
  const auto& stops = TicketWorkCatalog::stops();
  std::size_t index = 0;
  while (index < stops.size() && stops[index].key != key) ++index;
  // An unknown key, an empty one included, falls back to "balanced". This second search has no end
  // check, so the catalogue must hold a stop with that key.
  if (index == stops.size()) {
    index = 0;
    while (stops[index].key != "balanced") ++index;
  }
  const TicketWorkCatalog::Stop& stop = stops[index];

  // The presenter closes whichever route is on top, so it is asked only while a sheet opened here
  // is believed to be open.
  if (m_sheetOpen) m_sheets->closeTopRouteIfPossible();
  m_sheetOpen = true;
  // With sheet 1 replaced by sheet 2, the serial is 2 when the closing of sheet 1 arrives with 1,
  // and the flag stays true; the closing of sheet 2 matches and clears it.
  const std::uint64_t serial = ++m_sheetSerial;
  const Future<void> closed =
      m_sheets->showComposerSettingsSheet({.model = std::string(stop.tier),
                                           .reasoningEffort = std::string(stop.level),
                                           .selectedStopIndex = static_cast<int>(index),
                                           .fastMode = false,
                                           .showsBackendChoice = false,
                                           .unavailableBackends = {}});
  closed.whenDone([weak = weak_from_this(), serial] {
    const auto self = weak.lock();
    // The closing of an earlier sheet, replaced meanwhile, does not close the latest.
    if (self && self->m_sheetSerial == serial) self->m_sheetOpen = false;
  });
  co_return Value{{"status", "shown"}, {"preset", std::string(stop.key)}};
}

}  // namespace trevix
