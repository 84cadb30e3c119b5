/*
 * Holds reservations as an ordered list of trimmed names, beside one shared signal and a list of
 * callbacks for those who were refused. Releasing a held name and changing the capacity both end
 * in the same wake step. Being woken promises no slot: whoever wakes has to call tryReserve again
 * and may be refused again.
 */
#include "agents/turns/foundation_source_work_coordinator.h"

#include "base/text.h"
#include "gateway/workspace/rivu_release_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

bool FoundationSourceWorkCoordinator::tryReserve(std::string_view owner) {
  std::string name = text::trim(owner);
  if (name.empty()) throw RivuArgumentError("owner", std::string(owner), "must not be empty");
  if (std::find(m_owners.begin(), m_owners.end(), name) != m_owners.end()) return false;
  // The count is compared before the push, so at the default of 10 the tenth owner gets in and the
  // eleventh is refused. A capacity of 0 refuses everyone.
  if (m_owners.size() >= m_capacity.value_or(kDefaultCapacity)) return false;
  m_owners.push_back(std::move(name));
  if (!m_releaseSignal) m_releaseSignal.emplace();
  return true;
}

void FoundationSourceWorkCoordinator::release(std::string_view owner) noexcept {
  const std::string name = text::trim(owner);
  const auto held = std::find(m_owners.begin(), m_owners.end(), name);
  if (held == m_owners.end()) return;
  m_owners.erase(held);
  wake();
}

void FoundationSourceWorkCoordinator::wake() noexcept {
  // Taken before completing: a woken waiter that reserves again makes a fresh signal.
  std::optional<Completer<>> signal = std::exchange(m_releaseSignal, std::nullopt);
  // Kept while names remain held, so that a waiter always has something to await.
  if (!m_owners.empty()) m_releaseSignal.emplace();
  if (signal) signal->tryComplete();
  // The list is swapped out before the loop, so a retry that registers itself again lands in the
  // new list and waits for the next wake instead of running in this loop.
  for (auto& [waiter, retry] : std::exchange(m_retries, {})) retry();
}

void FoundationSourceWorkCoordinator::retryOnRelease(std::string waiter,
                                                     std::function<void()> retry) {
  for (auto& [name, pending] : m_retries) {
    if (name == waiter) {
      pending = std::move(retry);
      return;
    }
  }
  m_retries.emplace_back(std::move(waiter), std::move(retry));
}

std::optional<std::string> FoundationSourceWorkCoordinator::owner() const {
  if (m_owners.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& name : m_owners) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

void FoundationSourceWorkCoordinator::setCapacity(std::optional<std::size_t> capacity) {
  if (capacity == m_capacity) return;
  m_capacity = capacity;
  wake();
}

Future<> FoundationSourceWorkCoordinator::nextChange() {
  if (!m_releaseSignal) m_releaseSignal.emplace();
  return m_releaseSignal->future();
}

std::optional<Future<>> FoundationSourceWorkCoordinator::releaseSignal() const {
  if (!m_releaseSignal) return std::nullopt;
  return m_releaseSignal->future();
}

}  // namespace trevix
