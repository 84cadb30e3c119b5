#include "quilm/reorder/reorderable_drag_handle.h"

#include "quilm/layout/wrapped_child_size.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/reorder/reorderable_list_area.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QStyleHints>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <chrono>

namespace trevix {

ReorderableDragHandle::ReorderableDragHandle(QQuickItem* parent) : QQuickItem(parent) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setFiltersChildMouseEvents(true);
}

ReorderableDragHandle::~ReorderableDragHandle() {
  // A handle that goes mid-drag (its item was rebuilt) puts the item back.
  if (m_dragging && m_area) m_area->cancelDrag();
}

void ReorderableDragHandle::setIndex(int index) {
  if (index == m_index) return;
  m_index = index;
  Q_EMIT indexChanged();
}

void ReorderableDragHandle::setArea(ReorderableListArea* area) {
  if (area == m_namedArea) return;
  m_namedArea = area;
  Q_EMIT areaChanged();
}

ReorderableListArea* ReorderableDragHandle::list() const {
  if (m_namedArea) return m_namedArea;
  for (QQuickItem* item = parentItem(); item; item = item->parentItem()) {
    if (auto* area = qobject_cast<ReorderableListArea*>(item)) return area;
  }
  return nullptr;
}

bool ReorderableDragHandle::childMouseEventFilter(QQuickItem*, QEvent* event) {
  const auto type = event->type();
  if (m_dragging) {
    // The drag started while a child held the pointer: the child keeps the grab but sees no
    // more of it, and loses it (cancelled, no tap) at the release.
    if (type == QEvent::MouseMove) {
      moved(static_cast<QMouseEvent*>(event)->scenePosition());
    } else if (type == QEvent::MouseButtonRelease) {
      released();
    }
    return true;
  }
  // Before that, watch only: the children keep their presses.
  switch (type) {
    case QEvent::MouseButtonPress: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) pressed(mouse->scenePosition());
      break;
    }
    case QEvent::MouseMove:
      moved(static_cast<QMouseEvent*>(event)->scenePosition());
      break;
    case QEvent::MouseButtonRelease:
      released();
      break;
    default:
      break;
  }
  return false;
}

void ReorderableDragHandle::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  event->accept();
  pressed(event->scenePosition());
}

void ReorderableDragHandle::mouseMoveEvent(QMouseEvent* event) {
  moved(event->scenePosition());
}

void ReorderableDragHandle::mouseReleaseEvent(QMouseEvent*) {
  released();
}

void ReorderableDragHandle::mouseUngrabEvent() {
  stop(false);
}

void ReorderableDragHandle::pressed(QPointF scenePosition) {
  QQmlEngine* engine = qmlEngine(this);
  if (!engine || m_dragging) return;
  m_tracking = true;
  m_downAt = scenePosition;
  m_pointer = scenePosition;
  const auto delay =
      std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  m_longPress = QuilmServices::of(*engine).clock().singleShot(delay, [this] {
    m_longPress.reset();
    startDrag();
  });
}

void ReorderableDragHandle::moved(QPointF scenePosition) {
  m_pointer = scenePosition;
  if (m_dragging) {
    if (m_area) m_area->updateDrag(scenePosition);
    return;
  }
  if (!m_tracking) return;
  // Moving away first is a scroll or another gesture, not a drag.
  if ((scenePosition - m_downAt).manhattanLength() >
      QGuiApplication::styleHints()->startDragDistance()) {
    m_tracking = false;
    m_longPress.reset();
  }
}

void ReorderableDragHandle::released() {
  if (m_dragging) {
    stop(true);
    return;
  }
  m_tracking = false;
  m_longPress.reset();
}

void ReorderableDragHandle::startDrag() {
  ReorderableListArea* area = list();
  if (!m_tracking || !area || !isEnabled()) return;
  m_tracking = false;
  m_dragging = true;
  m_area = area;
  // The pointer is ours from here on: the scroll view may not take it.
  setKeepMouseGrab(true);
  area->beginDrag(m_index, m_downAt);
  area->updateDrag(m_pointer);
  Q_EMIT draggingChanged();
}

void ReorderableDragHandle::stop(bool drop) {
  m_tracking = false;
  m_longPress.reset();
  if (!m_dragging) return;
  m_dragging = false;
  setKeepMouseGrab(false);
  const QPointer<ReorderableListArea> area = m_area;
  m_area.clear();
  if (window() && window()->mouseGrabberItem() == this) ungrabMouse();
  Q_EMIT draggingChanged();
  // Last: the reorder may rebuild the list and this handle with it.
  if (!area) return;
  if (drop) {
    area->endDrag();
  } else {
    area->cancelDrag();
  }
}

void ReorderableDragHandle::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  followFirstChildSize(*this, change, value);
  if ((change == ItemSceneChange && !value.window) ||
      (change == ItemVisibleHasChanged && !value.boolValue) ||
      (change == ItemEnabledHasChanged && !value.boolValue)) {
    stop(false);
  }
}

}  // namespace trevix
