#pragma once

// The drag-to-dismiss of one modal sheet, without the view: it follows the pointers that its view
// observes over the sheet (without taking them), decides whether a movement drags the sheet (slop,
// handle zone, the scroll coordinator's say for pointers over scroll content), moves the sheet
// with the pointer against a rubber band above its rest, and on release springs it back or flies
// it off the screen and pops its route, springing back when the route refuses. Springs run on the
// engine's FramePump. Lives on the engine's loop, owned by its view; the host must outlive it.

#include "base/time.h"
#include "quilm/motion/spring_motion.h"
#include "quilm/motion/velocity_tracker.h"
#include "quilm/sheet/modal_sheet_drag_host.h"
#include "quilm/sheet/modal_sheet_rules.h"
#include "quilm/sheet/modal_sheet_scroll_coordinator.h"

#include <QtCore/QMarginsF>
#include <QtCore/QPointF>
#include <QtCore/QSizeF>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class FramePump;

// One event of a pointer: where it is (window coordinates), its height below the sheet's resting
// top edge, and when.
struct ModalSheetPointerEvent {
  PointerId pointer = 0;
  QPointF position;
  double localY = 0.0;
  Instant time;
};

class ModalSheetDragController {
 public:
  ModalSheetDragController(FramePump& pump, ModalSheetDragHost& host);
  ~ModalSheetDragController();
  ModalSheetDragController(const ModalSheetDragController&) = delete;
  ModalSheetDragController& operator=(const ModalSheetDragController&) = delete;

  void handlePointerDown(const ModalSheetPointerEvent& event);
  void handlePointerMove(const ModalSheetPointerEvent& event);
  void handlePointerEnd(const ModalSheetPointerEvent& event);
  // The view's size or insets changed; a pulled-up sheet snaps back to rest.
  void handleMetricsChanged(QSizeF size, QMarginsF insets);

  // The controller's value, and as laid out.
  double displacement() const { return m_motion.value(); }
  double effectiveDisplacement() const;
  bool isDismissing() const { return m_dismissing; }
  bool isDragActive() const { return m_dragActive; }
  bool isTracking() const { return m_pointer.has_value(); }
  bool tracks(PointerId pointer) const { return m_pointer == pointer; }
  bool isHorizontallyLocked() const { return m_horizontalLock; }
  bool isKeyboardBlocked() const { return m_keyboardBlock; }
  ModalSheetScrollCoordinator& scrollCoordinator();

 private:
  bool canStartModalDrag(const ModalSheetPointerEvent& event, double delta);
  bool collapseKeyboardForPull(const ModalSheetPointerEvent& event);
  void clearPointer();
  void settleTo(double target, double velocity, std::function<void(bool completed)> onDone = {});
  void dismiss(double velocity);
  void afterDismissalRun();
  void handleDisplacementChanged();

  ModalSheetDragHost& m_host;
  SpringMotion m_motion;
  std::unique_ptr<ModalSheetScrollCoordinator> m_coordinator;

  std::optional<PointerId> m_pointer;
  QPointF m_start;
  double m_lastY = 0.0;
  bool m_handleZoneStart = false;
  double m_rawDisplacement = 0.0;
  std::optional<VelocityTracker> m_tracker;
  bool m_horizontalLock = false;
  bool m_keyboardBlock = false;
  bool m_keyboardCollapsed = false;
  bool m_dragActive = false;
  ModalSheetDirectionLock m_directionLock = ModalSheetDirectionLock::none;
  bool m_dismissing = false;
  std::optional<QSizeF> m_lastSize;
  std::optional<QMarginsF> m_lastInsets;
  // Tells callbacks of runs started before destruction that the controller is gone.
  std::shared_ptr<bool> m_alive;
};

}  // namespace trevix
