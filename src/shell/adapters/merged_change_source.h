#pragma once

// One change source over several providers: it listens to every member and notifies its own
// listeners once per event-loop turn in which any member notified, so that one user action that
// touches several providers rebuilds a view once.
//
// Lifetime: holds its members by std::shared_ptr and its listeners on them until dispose() or
// destruction; a notification posted for a turn is dropped when the source is gone or disposed
// by then. Runs on the engine's event loop.

#include "base/async/listenable.h"

#include <memory>
#include <vector>

namespace trevix {

class MergedChangeSource final : public Listenable {
 public:
  explicit MergedChangeSource(std::vector<std::shared_ptr<Listenable>> members);
  ~MergedChangeSource() override;

  // Removes its listeners from the members; its own listeners are dropped.
  void disposeSource();

 private:
  struct Pending;
  void memberChanged();

  std::vector<std::shared_ptr<Listenable>> m_members;
  std::vector<ListenerId> m_memberListeners;
  std::shared_ptr<Pending> m_pending;
};

}  // namespace trevix
