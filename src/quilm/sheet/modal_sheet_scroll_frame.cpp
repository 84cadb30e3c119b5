/*
 * Watches presses, moves and lifts on child items through the child event filter and lets the
 * events travel on. A press looks up the nested Flickable and registers with the sheet's
 * coordinator, moves past the drag threshold report a scroll drag and pass on overscroll, and the
 * lift closes the registration. Separately, canScroll is recomputed whenever the Flickable's
 * geometry changes.
 */
#include "quilm/sheet/modal_sheet_scroll_frame.h"

#include "quilm/sheet/flickable_scroll_position.h"
#include "quilm/sheet/modal_sheet_drag_effect.h"
#include "quilm/sheet/modal_sheet_rules.h"
#include "quilm/sheet/modal_sheet_scroll_coordinator.h"
#include "quilm/sheet/observed_pointer.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QStyleHints>

#include <algorithm>
#include <cmath>
#include <utility>

namespace trevix {
namespace {

// Flickable.flickableDirection: AutoFlickDirection, HorizontalFlick, VerticalFlick, both.
bool flicksVertically(const QQuickItem& flickable) {
  switch (flickable.property("flickableDirection").toInt()) {
    case 0:
      // Automatic direction depends on size: content 900 high in a view of 400 flicks vertically,
      // content of exactly 400 does not.
      return flickable.property("contentHeight").toDouble() != flickable.height();
    case 2:
    case 3:
      return true;
    default:
      return false;
  }
}

}  // namespace

ModalSheetScrollFrame::ModalSheetScrollFrame(QQuickItem* parent) : QQuickItem(parent) {
  // Without this, Qt Quick never calls childMouseEventFilter for this item.
  setFiltersChildMouseEvents(true);
}

ModalSheetScrollFrame::~ModalSheetScrollFrame() {
  // Ends the gesture at the coordinator too, since no lift will be reported from here afterwards.
  if (m_pointer) pointerEnd(*m_pointer);
}

void ModalSheetScrollFrame::setFlickable(QQuickItem* flickable) {
  if (m_flickable == flickable) return;
  for (const auto& connection : m_connections) disconnect(connection);
  m_connections.clear();
  m_flickable = flickable;
  m_position = flickable ? std::make_shared<FlickableScrollPosition>(flickable) : nullptr;
  if (flickable) {
    m_connections.push_back(
        connect(flickable, &QObject::destroyed, this, &ModalSheetScrollFrame::updateCanScroll));
    // The signals are named as strings because the Flickable is known here only as a QQuickItem,
    // which does not declare all of them.
    for (const char* signal :
         {SIGNAL(contentHeightChanged()), SIGNAL(heightChanged()), SIGNAL(originYChanged()),
          SIGNAL(topMarginChanged()), SIGNAL(bottomMarginChanged())}) {
      m_connections.push_back(connect(flickable, signal, this, SLOT(updateCanScroll())));
    }
  }
  updateCanScroll();
  Q_EMIT flickableChanged();
}

void ModalSheetScrollFrame::updateCanScroll() {
  // Extents of 0 and 500 can scroll; equal extents, or a position not yet measured, cannot.
  const bool canScroll = m_position && m_position->isMeasured() &&
                         m_position->maxScrollExtent() > m_position->minScrollExtent();
  if (canScroll == m_canScroll) return;
  m_canScroll = canScroll;
  Q_EMIT canScrollChanged();
}

bool ModalSheetScrollFrame::childMouseEventFilter(QQuickItem* item, QEvent* event) {
  forEachObservedPointer(event, [this, item](const ObservedPointer& pointer) {
    switch (pointer.phase) {
      case ObservedPointerPhase::down:
        pointerDown(pointer, item);
        break;
      case ObservedPointerPhase::move:
        pointerMove(pointer.id, pointer.scenePosition);
        break;
      case ObservedPointerPhase::end:
      case ObservedPointerPhase::cancel:
        pointerEnd(pointer.id);
        break;
    }
  });
  return false;  // observed, never taken
}

void ModalSheetScrollFrame::pointerDown(const ObservedPointer& down, QQuickItem* target) {
  // A press offered again to another child carries the same time stamp.
  if (m_pointer == down.id && m_pressTimestamp == down.timestamp) return;
  // One pointer is followed at a time. The old one is ended first because the coordinator ignores
  // a begin while it tracks another pointer.
  if (m_pointer) pointerEnd(*m_pointer);
  const int pointer = down.id;
  m_pointer = pointer;
  m_pressTimestamp = down.timestamp;
  m_downPosition = down.scenePosition;
  m_lastY = down.scenePosition.y();
  m_dragStarted = false;
  m_nested = nestedVerticalFlickable(target);
  ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this);
  m_coordinated = coordinator != nullptr;
  // With no Flickable set the position is null; the coordinator then still tracks the pointer but
  // adds nothing to its list.
  if (coordinator) coordinator->begin(pointer, m_position);
}

void ModalSheetScrollFrame::pointerMove(int pointer, QPointF scenePosition) {
  if (m_pointer != pointer) return;
  const double delta = scenePosition.y() - m_lastY;
  // Updated even below the threshold, so the distance spent reaching it is not handed off in one
  // jump. With a threshold of 10, a press at 100 and moves to 105 and 112, the first hand-off gets
  // 7, not 12.
  m_lastY = scenePosition.y();
  if (!m_dragStarted) {
    // The view scrolls even when its content fits, so any vertical drag starts a scroll drag.
    const double dy = std::abs(scenePosition.y() - m_downPosition.y());
    if (dy < QGuiApplication::styleHints()->startDragDistance()) return;
    m_dragStarted = true;
    if (m_coordinated) {
      if (ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this)) {
        coordinator->beginScrollDrag();
      }
    }
  }
  handOff(delta);
}

void ModalSheetScrollFrame::pointerEnd(int pointer) {
  if (m_pointer != pointer) return;
  // Cleared before the coordinator is told, because releasing holds can run other code; a repeated
  // call for this pointer then stops at the check above.
  m_pointer.reset();
  m_nested = nullptr;
  // Only a press that reached a coordinator is ended there, and only once.
  if (!std::exchange(m_coordinated, false)) return;
  if (ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this)) {
    coordinator->end(pointer);
  }
}

QQuickItem* ModalSheetScrollFrame::nestedVerticalFlickable(QQuickItem* target) const {
  if (!m_flickable) return nullptr;
  // Climbs from the pressed item towards this frame, so the first match is the innermost one;
  // reaching the frame's own Flickable means that nothing is nested.
  for (QQuickItem* item = target; item && item != m_flickable && item != this;
       item = item->parentItem()) {
    if (item->inherits("QQuickFlickable") && flicksVertically(*item)) return item;
  }
  return nullptr;
}

void ModalSheetScrollFrame::handOff(double delta) {
  // The event has not reached the nested Flickable yet: what it cannot take of this move, past
  // its end, is its overscroll (in scene direction, so a list laid out bottom to top hands off
  // the same way).
  if (!m_nested || !m_position || m_position->isHeld() || delta == 0.0) return;
  const std::optional<ModalSheetScrollExtent> nested = flickableScrollExtent(m_nested);
  if (!nested) return;
  // Moving the pointer down gives a positive delta and lowers the offset, hence the minus sign.
  const double wanted = nested->pixels - delta;
  // With a nested range of 0 to 300, an offset of 290 and a delta of -25, the wanted offset is 315
  // and the overscroll 15. At offset 5 with a delta of 20 it is -15. Inside the range it is 0 and
  // the outer view stays put.
  const double overscroll =
      wanted - std::clamp(wanted, nested->minScrollExtent, nested->maxScrollExtent);
  if (overscroll == 0.0) return;
  const std::optional<double> target =
      modalSheetScrollHandoff(flickableScrollExtent(m_flickable),
                              ModalSheetOverscroll{.depth = 1, .overscroll = overscroll});
  if (target) m_position->jumpTo(*target);
}

}  // namespace trevix
