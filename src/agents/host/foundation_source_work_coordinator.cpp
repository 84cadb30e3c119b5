/*
 * Keeps the names that hold a slot and one release signal shared by the waiters. A wake-up
 * promises nothing: whoever waited has to call tryReserve again, because another owner may have
 * taken the slot first.
 */
#include "agents/host/foundation_source_work_coordinator.h"

#include "base/text.h"
#include "gateway/workspace/rivu_release_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

bool FoundationSourceWorkCoordinator::tryReserve(std::string_view owner) {
  std::string name = text::trim(owner);
  if (name.empty()) throw RivuArgumentError("owner", std::string(owner), "must not be empty");
  // False also answers a name that already holds a slot, so one owner never counts twice; the
  // caller cannot tell this from a full host.
  if (std::find(m_owners.begin(), m_owners.end(), name) != m_owners.end()) return false;
  if (m_owners.size() >= m_capacity.value_or(kDefaultCapacity)) return false;
  m_owners.push_back(std::move(name));
  if (!m_releaseSignal) m_releaseSignal.emplace();
  return true;
}

void FoundationSourceWorkCoordinator::release(std::string_view owner) noexcept {
  const std::string name = text::trim(owner);
  const auto held = std::find(m_owners.begin(), m_owners.end(), name);
  if (held == m_owners.end()) return;
  // Erased before the signal completes, so a waiter that resumes finds the slot free.
  m_owners.erase(held);
  // Taken before completing: a woken waiter that reserves again makes a fresh signal.
  std::optional<Completer<>> signal = std::exchange(m_releaseSignal, std::nullopt);
  if (signal) signal->tryComplete();
}

std::optional<Future<>> FoundationSourceWorkCoordinator::releaseSignal() const {
  if (!m_releaseSignal) return std::nullopt;
  return m_releaseSignal->future();
}

}  // namespace trevix
