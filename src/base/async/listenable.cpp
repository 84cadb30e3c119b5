/*
 * Calls registered callbacks in order while letting them change or destroy the list they are
 * called from. Each callback sits in a shared Slot with a removed flag. notifyListeners() walks a
 * copy of the slot list, and removal, disposal and destruction set the flags that this walk reads
 * before each call.
 */
#include "base/async/listenable.h"

#include "base/error.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <algorithm>

namespace trevix {

struct Listenable::Slot {
  ListenerId id;
  std::function<void()> listener;
  bool removed = false;
};

Listenable::Listenable() : m_alive(std::make_shared<bool>(true)) {}

Listenable::~Listenable() {
  *m_alive = false;
  for (const auto& slot : m_slots) slot->removed = true;
}

Listenable::ListenerId Listenable::addListener(std::function<void()> listener) {
  const ListenerId id = m_nextId++;
  // After dispose() the caller still gets a fresh id, which removeListener() simply does not find.
  if (!m_disposed) m_slots.push_back(std::make_shared<Slot>(Slot{id, std::move(listener)}));
  return id;
}

void Listenable::removeListener(ListenerId id) {
  const auto it = std::find_if(m_slots.begin(), m_slots.end(),
                               [id](const auto& slot) { return slot->id == id; });
  if (it == m_slots.end()) return;
  // The slot itself lives on while a running round holds it, since it may be the one calling.
  (*it)->removed = true;
  m_slots.erase(it);
}

bool Listenable::hasListeners() const {
  return !m_slots.empty();
}

void Listenable::notifyListeners() {
  if (m_disposed) return;
  const auto alive = m_alive;
  const auto round = m_slots;
  for (const auto& slot : round) {
    // The local flag is tested first: once the object is destroyed, m_disposed may no longer be
    // read.
    if (!*alive || m_disposed) return;
    if (slot->removed) continue;
    try {
      slot->listener();
    } catch (...) {
      qWarning().noquote() << QString::fromStdString("Trevix Rivu could not notify a listener: " +
                                                     describeException(std::current_exception()));
    }
  }
}

void Listenable::dispose() {
  m_disposed = true;
  for (const auto& slot : m_slots) slot->removed = true;
  m_slots.clear();
}

}  // namespace trevix
