/*
 * Keeps the cancelled flag and the pending callbacks in one state that a source and its tokens own
 * together. Registrations refer to it weakly, so holding one does not keep the state alive.
 * onCancel adds a callback under a fresh id, reset removes it by that id, and cancel empties the
 * map.
 */
#include "base/async/cancellation.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <map>
#include <utility>

namespace trevix {

namespace internal {
struct CancellationState {
  bool cancelled = false;
  // Ids start at 1, leaving 0 for a registration that holds nothing. They only grow, so the map's
  // order is the order of registration.
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};
}  // namespace internal

Cancelled::Cancelled() : Error("cancelled", "The operation was cancelled.") {}

CancellationRegistration::CancellationRegistration(std::weak_ptr<internal::CancellationState> state,
                                                   std::uint64_t id)
    : m_state(std::move(state)), m_id(id) {}

CancellationRegistration::~CancellationRegistration() {
  reset();
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
  // A self-move would otherwise end the very registration it should keep.
  if (this != &other) {
    reset();
    m_state = std::move(other.m_state);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

void CancellationRegistration::reset() {
  // Erasing is harmless once the callback has run, because its id is not given out again.
  if (auto state = m_state.lock()) state->callbacks.erase(m_id);
  m_state.reset();
  m_id = 0;
}

bool CancellationToken::isCancelled() const {
  return m_state && m_state->cancelled;
}

void CancellationToken::throwIfCancelled() const {
  if (isCancelled()) throw Cancelled();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
  if (!m_state) return {};
  if (m_state->cancelled) {
    callback();
    return {};
  }
  const std::uint64_t id = m_state->nextId++;
  m_state->callbacks.emplace(id, std::move(callback));
  return CancellationRegistration(m_state, id);
}

CancellationSource::CancellationSource()
    : m_state(std::make_shared<internal::CancellationState>()) {}

bool CancellationSource::isCancelled() const {
  return m_state->cancelled;
}

void CancellationSource::cancel() {
  const auto state = m_state;  // a callback may destroy this source
  if (state->cancelled) return;
  // Set before the callbacks run: a nested cancel then returns at once, and onCancel calls
  // directly instead of adding to the map being emptied.
  state->cancelled = true;
  // One at a time, so that a callback may end later registrations before their turn.
  while (!state->callbacks.empty()) {
    auto callback = std::move(state->callbacks.begin()->second);
    state->callbacks.erase(state->callbacks.begin());
    try {
      callback();
    } catch (...) {
      qWarning().noquote() << QString::fromStdString(
          "Trevix Rivu could not run a cancellation callback: " +
          describeException(std::current_exception()));
    }
  }
}

}  // namespace trevix
