/*
 * Follows one pointer at a time from down to end and turns its vertical movement into the sheet's
 * displacement, positive downwards, held in m_motion. Changes that m_motion reports go on to the
 * route and the host. The end of the pointer either settles the sheet at zero or starts a
 * dismissal, during which pointer events are ignored. A dismissal whose pop is refused brings the
 * sheet back to rest.
 */
#include "quilm/sheet/modal_sheet_drag_controller.h"

#include "quilm/frame/frame_pump.h"

#include <cmath>
#include <utility>

namespace trevix {

ModalSheetDragController::ModalSheetDragController(FramePump& pump, ModalSheetDragHost& host)
    : m_host(host), m_motion(pump), m_alive(std::make_shared<bool>(true)) {
  m_motion.setOnChanged([this] { handleDisplacementChanged(); });
}

ModalSheetDragController::~ModalSheetDragController() {
  *m_alive = false;
  // Detached so that the motion cannot call back into a controller that is being destroyed.
  m_motion.setOnChanged(nullptr);
}

ModalSheetScrollCoordinator& ModalSheetDragController::scrollCoordinator() {
  if (!m_coordinator) m_coordinator = std::make_unique<ModalSheetScrollCoordinator>();
  return *m_coordinator;
}

double ModalSheetDragController::effectiveDisplacement() const {
  return modalSheetEffectiveDisplacement(m_motion.value(), m_host.roomAbove());
}

void ModalSheetDragController::handlePointerDown(const ModalSheetPointerEvent& event) {
  if (m_dismissing || m_pointer) return;
  m_motion.stop();
  m_pointer = event.pointer;
  m_start = event.position;
  m_lastY = event.position.y();
  m_handleZoneStart = event.localY <= kModalSheetHandleZone;
  // Continues from where the stopped spring left the sheet, so catching it causes no jump: caught
  // at 80 and pulled down by 5, the raw value is 85.
  m_rawDisplacement = m_motion.value();
  m_horizontalLock = false;
  m_keyboardBlock = false;
  m_keyboardCollapsed = false;
  m_dragActive = false;
  m_tracker.emplace();
  m_tracker->addPosition(event.time, event.position);
}

void ModalSheetDragController::handlePointerMove(const ModalSheetPointerEvent& event) {
  if (m_dismissing || m_pointer != event.pointer) return;
  if (m_tracker) m_tracker->addPosition(event.time, event.position);
  const double delta = event.position.y() - m_lastY;
  // Advances before a drag starts as well, so the sheet does not leap by the distance spent on
  // deciding. From 100 through 110 to 130, a drag accepted at 130 moves it by 20, not 30.
  m_lastY = event.position.y();
  if (!m_dragActive) {
    if (!canStartModalDrag(event, delta)) return;
    ModalSheetScrollCoordinator& coordinator = scrollCoordinator();
    if (coordinator.tracks(event.pointer)) {
      // Over scroll content, a pull that closes the keyboard is spent on that: the block keeps
      // this pointer from dragging the sheet until it ends.
      if (collapseKeyboardForPull(event)) {
        m_keyboardBlock = true;
        return;
      }
      const auto direction = coordinator.direction();
      if (direction) {
        m_directionLock = *direction == ModalSheetScrollCoordinator::Direction::down
                              ? ModalSheetDirectionLock::downOnly
                              : ModalSheetDirectionLock::upOnly;
      }
      coordinator.claimModalDrag();
    }
    m_dragActive = true;
  } else {
    // The result is ignored, since a drag already under way goes on while the keyboard closes.
    collapseKeyboardForPull(event);
  }
  // The sum stays unshaped and is shaped afresh on each move; adding to the shaped value would
  // shape the earlier steps again.
  m_rawDisplacement += delta;
  m_motion.setValue(modalSheetDragDisplacement(m_rawDisplacement, m_directionLock));
}

bool ModalSheetDragController::canStartModalDrag(const ModalSheetPointerEvent& event,
                                                 double delta) {
  if (m_horizontalLock || m_keyboardBlock || delta == 0.0) return false;
  const double dx = std::abs(event.position.x() - m_start.x());
  const double dy = std::abs(event.position.y() - m_start.y());
  if (dx < kModalSheetSlop && dy < kModalSheetSlop) return false;
  // The lock lasts for the rest of the pointer's stay. Past the slop, 30 across and 20 down locks,
  // while 20 and 20 counts as vertical.
  if (dx > dy) {
    m_horizontalLock = true;
    return false;
  }
  // A pointer that began in the handle zone drags the sheet without asking the scroll content.
  if (m_handleZoneStart) return true;
  ModalSheetScrollCoordinator& coordinator = scrollCoordinator();
  if (!coordinator.tracks(event.pointer)) return true;
  const bool downward = event.position.y() > m_start.y();
  if (!coordinator.canStartModalDrag(downward, event.pointer)) return false;
  // Over scroll content, a downward drag must also cover the take-over distance; an upward one
  // needs no more than the slop.
  if (downward) return event.position.y() - m_start.y() >= kModalSheetTakeOverDistance;
  return true;
}

bool ModalSheetDragController::collapseKeyboardForPull(const ModalSheetPointerEvent& event) {
  if (m_keyboardCollapsed || !m_pointer || m_host.keyboardInset() <= 0.0) return false;
  const double dy = event.position.y() - m_start.y();
  const double dx = std::abs(event.position.x() - m_start.x());
  // An upward pull never qualifies, because its negative dy is below the absolute dx.
  if (dy < kModalSheetTakeOverDistance || dy < dx || !m_host.hasPrimaryFocus()) return false;
  m_keyboardCollapsed = true;
  m_host.removePrimaryFocus();
  return true;
}

void ModalSheetDragController::handlePointerEnd(const ModalSheetPointerEvent& event) {
  if (m_dismissing || m_pointer != event.pointer) return;
  double velocity = 0.0;
  if (m_tracker) {
    m_tracker->addPosition(event.time, event.position);
    velocity = m_tracker->velocity().y();
  }
  ModalSheetDragRoute* route = m_host.route();
  // A sheet without a route counts as dismissible, but its run finds nothing to pop and springs
  // back.
  const bool dismissible = route == nullptr || route->isBarrierDismissible();
  const bool shouldDismiss = modalSheetShouldDismiss(m_dragActive, m_motion.value(), dismissible,
                                                     velocity, m_host.screenHeight());
  // Cleared only after the decision above, which needs the drag flag and the tracker's velocity.
  clearPointer();
  if (shouldDismiss) {
    dismiss(velocity);
  } else {
    settleTo(0.0, velocity);
  }
}

void ModalSheetDragController::clearPointer() {
  // Uses the member directly so that clearing does not create a coordinator, and runs before the
  // pointer it needs is reset.
  if (m_pointer && m_coordinator) m_coordinator->end(*m_pointer);
  m_pointer.reset();
  m_start = {};
  m_lastY = 0.0;
  m_handleZoneStart = false;
  m_rawDisplacement = 0.0;
  m_tracker.reset();
  m_horizontalLock = false;
  m_keyboardBlock = false;
  m_keyboardCollapsed = false;
  m_dragActive = false;
  m_directionLock = ModalSheetDirectionLock::none;
}

void ModalSheetDragController::settleTo(double target, double velocity,
                                        std::function<void(bool completed)> onDone) {
  // Already at the target, the callback runs before this method returns, without a spring.
  if (std::abs(m_motion.value() - target) <= 0.001) {
    m_motion.setValue(target);
    if (onDone) onDone(true);
    return;
  }
  m_motion.springTo(target, velocity, std::move(onDone), m_host.animationsDisabled());
}

void ModalSheetDragController::dismiss(double velocity) {
  if (m_dismissing) return;
  // Set before the host and route are called, so a second dismissal or a pointer event arriving
  // from those calls returns at once.
  m_dismissing = true;
  m_host.displacementChanged();
  m_host.removePrimaryFocus();
  if (ModalSheetDragRoute* route = m_host.route()) route->beginDragDismissal();
  const std::weak_ptr<bool> alive = m_alive;
  // The run's result is ignored, so an interrupted run still goes on to the pop. The flag is
  // checked before the controller is touched.
  settleTo(m_host.screenHeight(), velocity, [this, alive](bool) {
    const auto mounted = alive.lock();
    if (mounted && *mounted) afterDismissalRun();
  });
}

void ModalSheetDragController::afterDismissalRun() {
  ModalSheetDragRoute* route = m_host.route();
  const std::weak_ptr<bool> alive = m_alive;
  // Popping may destroy the sheet, and this controller with it.
  const bool popped = route != nullptr && route->maybePop();
  const auto mounted = alive.lock();
  if (popped || !mounted || !*mounted) return;
  m_dismissing = false;
  // Asked for again, because the pointer fetched before the pop may no longer be valid.
  if (ModalSheetDragRoute* current = m_host.route()) {
    current->cancelDragDismissal(m_motion.value(), m_host.screenHeight());
  }
  m_host.displacementChanged();
  settleTo(0.0, 0.0);
}

void ModalSheetDragController::handleDisplacementChanged() {
  if (ModalSheetDragRoute* route = m_host.route()) {
    route->updateDragDisplacement(effectiveDisplacement(), m_host.screenHeight());
  }
  m_host.displacementChanged();
}

void ModalSheetDragController::handleMetricsChanged(QSizeF size, QMarginsF insets) {
  const bool sizeChanged = m_lastSize && *m_lastSize != size;
  const bool insetsChanged = m_lastInsets && *m_lastInsets != insets;
  m_lastSize = size;
  m_lastInsets = insets;
  // The first call only records the metrics. Later changes affect a pulled-up sheet alone: one at
  // -12 goes to 0, one dragged down to 40 stays. The pointer is cleared first, so its further
  // moves cannot pull the sheet up again.
  if ((sizeChanged || insetsChanged) && m_motion.value() < 0.0) {
    clearPointer();
    m_motion.setValue(0.0);
  }
}

}  // namespace trevix
