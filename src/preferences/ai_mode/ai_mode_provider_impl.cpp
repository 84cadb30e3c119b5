/*
 * Holds the stop, the fast flag and the backend, and passes choices on in a fixed order: state
 * first, then listeners, then the opener's callback, so both see the new value. Applying a stop
 * also looks up its model and reasoning, from the catalog or from a saved assignment at the same
 * index.
 */
#include "preferences/ai_mode/ai_mode_provider_impl.h"

#include "agents/runtimes/ticket_work_catalog.h"

#include <algorithm>
#include <utility>

namespace trevix {

AiModeProviderImpl::AiModeProviderImpl(Inputs inputs)
    : m_presetIndex(inputs.presetIndex),
      m_fast(inputs.fast),
      m_backend(std::move(inputs.backend)),
      m_onModel(std::move(inputs.onModel)),
      m_onFast(std::move(inputs.onFast)),
      m_onBackend(std::move(inputs.onBackend)),
      m_savedAssignments(std::move(inputs.savedAssignments)) {}

void AiModeProviderImpl::selectPreset(int index) {
  // Stored as given; applyPreset clamps its lookup index, not this value.
  m_presetIndex = index;
  notifyListeners();
}

void AiModeProviderImpl::applyPreset(int index) {
  selectPreset(index);
  const auto& stops = TicketWorkCatalog::stops();
  // The slider reports whole stops only; a stray index takes the nearest end.
  const auto at = static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(stops.size()) - 1));
  const TicketWorkCatalog::Stop& stop = stops[at];
  std::string model(stop.tier);
  std::string reasoning(stop.level);
  // The saved list may be shorter than the catalog or hold gaps. An entry replaces model and
  // reasoning together, so the two are not mixed.
  if (at < m_savedAssignments.size() && m_savedAssignments[at]) {
    model = m_savedAssignments[at]->model;
    reasoning = m_savedAssignments[at]->reasoning;
  }
  if (m_onModel) m_onModel(std::move(model), m_fast, std::move(reasoning));
}

void AiModeProviderImpl::selectBackend(std::string backend) {
  // Copied, because the argument is moved into the callback below.
  m_backend = backend;
  notifyListeners();
  if (m_onBackend) m_onBackend(std::move(backend));
}

void AiModeProviderImpl::toggleFast() {
  m_fast = !m_fast;
  notifyListeners();
  if (m_onFast) m_onFast(m_fast);
}

}  // namespace trevix
