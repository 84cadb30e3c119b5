#pragma once

// The change notification of providers: listeners are plain callbacks, called synchronously in
// the order they were added, on the owner's loop. Owned by the provider (usually its base);
// after dispose() or destruction nothing is notified any more.
//
// During a notification round, a listener removed before its turn is skipped, and one added is
// first called in the next round. A listener may dispose or destroy the Listenable itself; the
// round then stops. A listener that throws is logged and the others still run.
//
// Lifetime: owned by its provider; listeners hold no reference to it, and a listener's captures
// live until it is removed or the Listenable goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace trevix {

class Listenable {
 public:
  using ListenerId = std::uint64_t;

  Listenable();
  virtual ~Listenable();
  Listenable(const Listenable&) = delete;
  Listenable& operator=(const Listenable&) = delete;

  ListenerId addListener(std::function<void()> listener);
  // Unknown or already removed ids are ignored.
  void removeListener(ListenerId id);
  bool hasListeners() const;

  void notifyListeners();

  // Drops every listener; later notifications do nothing and later listeners are not kept.
  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  struct Slot;
  std::vector<std::shared_ptr<Slot>> m_slots;
  ListenerId m_nextId = 1;
  bool m_disposed = false;
  // Shared with running rounds, so that they notice the Listenable being destroyed.
  std::shared_ptr<bool> m_alive;
};

}  // namespace trevix
