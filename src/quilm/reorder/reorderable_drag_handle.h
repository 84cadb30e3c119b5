#pragma once

// Starts the drag of the item at `index` in the enclosing reorderable list after a long press on
// the engine's Clock, then moves and drops it with the pointer. It watches the presses of its
// children without taking them, so a pressable card inside still taps; the long press takes the
// pointer from them. Moving away before the long press leaves the pointer to whoever wants it
// (the enclosing scroll view). It takes the size of its first child.

#include "quilm/reorder/reorderable_list_area.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

class Timer;

class ReorderableDragHandle : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int index READ index WRITE setIndex NOTIFY indexChanged)
  Q_PROPERTY(bool dragging READ dragging NOTIFY draggingChanged)
  // The list it drags in; null: the nearest enclosing one (a list view's delegates name theirs,
  // since the view, not the list, holds them).
  Q_PROPERTY(ReorderableListArea* area READ area WRITE setArea NOTIFY areaChanged)

 public:
  explicit ReorderableDragHandle(QQuickItem* parent = nullptr);
  ~ReorderableDragHandle() override;

  int index() const { return m_index; }
  void setIndex(int index);
  bool dragging() const { return m_dragging; }
  ReorderableListArea* area() const { return m_namedArea; }
  void setArea(ReorderableListArea* area);

 Q_SIGNALS:
  void indexChanged();
  void areaChanged();
  void draggingChanged();

 protected:
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void pressed(QPointF scenePosition);
  void moved(QPointF scenePosition);
  void released();
  void startDrag();
  void stop(bool drop);
  ReorderableListArea* list() const;

  std::unique_ptr<Timer> m_longPress;
  QPointer<ReorderableListArea> m_area;
  QPointer<ReorderableListArea> m_namedArea;
  QPointF m_downAt;
  QPointF m_pointer;
  int m_index = -1;
  bool m_tracking = false;
  bool m_dragging = false;
};

}  // namespace trevix
