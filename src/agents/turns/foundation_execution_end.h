#pragma once

// How one claimed execution on this machine ended: its work was finished on the backend
// (completed or failed), its lease was given back, or the lease was lost. The first end set wins
// and is never cleared; setting it completes `settled`, which completes once. A ticket run, a
// conversation turn and a Main Chat change each keep one.
//
// Lifetime: a member of the execution it describes; runs on the engine's event loop.

#include "base/async/future.h"

#include <optional>

namespace trevix {

class FoundationExecutionEnd {
 public:
  enum class Kind { finished, released, leaseLost };

  bool finished() const { return m_kind == Kind::finished; }
  bool released() const { return m_kind == Kind::released; }
  bool leaseLost() const { return m_kind == Kind::leaseLost; }
  bool ended() const { return m_kind.has_value(); }
  std::optional<Kind> kind() const { return m_kind; }

  // Sets the end and completes `settled`; false (nothing set) when the execution already ended.
  bool markFinished() { return mark(Kind::finished); }
  bool markReleased() { return mark(Kind::released); }
  bool markLeaseLost() { return mark(Kind::leaseLost); }

  // Completed once: when an end is set, or when the execution settles without one (a stop
  // whose hand-off failed).
  Future<> settled() const { return m_settled.future(); }
  void settle() { m_settled.tryComplete(); }

 private:
  bool mark(Kind kind) {
    if (m_kind) return false;
    m_kind = kind;
    settle();
    return true;
  }

  std::optional<Kind> m_kind;
  Completer<> m_settled;
};

}  // namespace trevix
