/*
 * Translates Qt mouse and touch events into one common record per point and passes each to the
 * callback synchronously. Mouse events yield at most one record, with the phase taken from the
 * event type; touch events yield one per point that changed, with the phase taken from the point's
 * state.
 */
#include "quilm/sheet/observed_pointer.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPointingDevice>
#include <QtGui/QTouchEvent>

namespace trevix {

bool forEachObservedPointer(QEvent* event,
                            const std::function<void(const ObservedPointer&)>& each) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->pointingDevice() &&
          mouse->pointingDevice()->type() == QInputDevice::DeviceType::TouchScreen) {
        return false;
      }
      // The button check covers moves only: on a release, buttons() no longer contains the button
      // that was let go.
      if (event->type() == QEvent::MouseMove && !(mouse->buttons() & Qt::LeftButton)) return false;
      if (mouse->points().isEmpty()) return false;
      const QEventPoint& point = mouse->points().constFirst();
      const auto phase = event->type() == QEvent::MouseButtonPress ? ObservedPointerPhase::down
                         : event->type() == QEvent::MouseMove      ? ObservedPointerPhase::move
                                                                   : ObservedPointerPhase::end;
      each({phase, point.id(), point.scenePosition(), mouse->timestamp(), false});
      return true;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      auto* touch = static_cast<QTouchEvent*>(event);
      for (const QEventPoint& point : touch->points()) {
        ObservedPointerPhase phase = ObservedPointerPhase::move;
        // Tested before the point states, so a cancelled touch ends every point whatever state it
        // carries.
        if (event->type() == QEvent::TouchCancel) {
          phase = ObservedPointerPhase::cancel;
        } else if (point.state() == QEventPoint::Pressed) {
          phase = ObservedPointerPhase::down;
        } else if (point.state() == QEventPoint::Released) {
          phase = ObservedPointerPhase::end;
        } else if (point.state() == QEventPoint::Stationary) {
          // With two fingers down and one moving, only the moving one is reported.
          continue;
        }
        each({phase, point.id(), point.scenePosition(), touch->timestamp(), true});
      }
      // True whenever the event has points, even if all were stationary and the callback never
      // ran.
      return !touch->points().isEmpty();
    }
    default:
      return false;
  }
}

}  // namespace trevix
