#pragma once

// The pointer points of a mouse or touch event that items watching pointers (without taking
// them) act on: one call per point, pressed, moved or ended; a cancelled touch ends its points.
// Mouse events made from touches are skipped, since the touch events said it already, and so are
// moves without a pressed button.

#include <QtGui/QEventPoint>

#include <functional>

class QEvent;

namespace trevix {

enum class ObservedPointerPhase { down, move, end, cancel };

struct ObservedPointer {
  ObservedPointerPhase phase = ObservedPointerPhase::move;
  int id = 0;
  QPointF scenePosition;
  quint64 timestamp = 0;
  bool touch = false;
};

// Returns false when the event carries no pointer points.
bool forEachObservedPointer(QEvent* event, const std::function<void(const ObservedPointer&)>& each);

}  // namespace trevix
