#pragma once

// The drag state of a reorderable list (`ReorderableListArea`, the root of
// SliverReorderableListView): a drag handle starts a drag of one item, pointer moves place it,
// the other items make room (`offsetOf`), an enclosing scroll view scrolls on the engine's frames
// while the item is held past one of its edges, and a drop emits `reorder(oldIndex, newIndex)`
// when the item moved; `newIndex` is its place in the order after the move. The items are the
// children of `container` that carry a `reorderIndex` property (and, when the area has a `group`,
// a `reorderGroup` equal to it, so that lists sharing one container keep apart). With a `count`,
// the list holds that many items of which only some are built (a list view's delegates near its
// viewport): an item not built counts at the mean extent of those that are. Lives on the engine's
// loop; the frame listener ends with the drag or the item.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <memory>
#include <vector>

namespace trevix {

class FrameTicket;

class ReorderableListArea : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* container READ container WRITE setContainer NOTIFY containerChanged)
  Q_PROPERTY(bool dragging READ dragging NOTIFY layoutChanged)
  Q_PROPERTY(int dragIndex READ dragIndex NOTIFY layoutChanged)
  Q_PROPERTY(int targetIndex READ targetIndex NOTIFY layoutChanged)
  // Changes whenever an offset may have changed, for bindings over offsetOf().
  Q_PROPERTY(int revision READ revision NOTIFY layoutChanged)
  Q_PROPERTY(QString group READ group WRITE setGroup NOTIFY groupChanged)
  // The items in the list when not all are built; 0: the built ones are the list.
  Q_PROPERTY(int count READ count WRITE setCount NOTIFY countChanged)

 public:
  explicit ReorderableListArea(QQuickItem* parent = nullptr);
  ~ReorderableListArea() override;

  QQuickItem* container() const { return m_container; }
  void setContainer(QQuickItem* container);
  bool dragging() const { return m_from >= 0; }
  int dragIndex() const { return m_from; }
  int targetIndex() const { return m_to; }
  int revision() const { return m_revision; }
  QString group() const { return m_group; }
  void setGroup(const QString& group);
  int count() const { return m_count; }
  void setCount(int count);

  // How far the item at `index` is shown from its laid-out place.
  Q_INVOKABLE double offsetOf(int index) const;

  // The drag of the item at `index`, held by the pointer at `scenePosition`; a drag already
  // running is dropped first. Unknown indices start nothing.
  void beginDrag(int index, QPointF scenePosition);
  void updateDrag(QPointF scenePosition);
  // Drops the item where it is shown.
  void endDrag();
  // Puts the item back without a reorder.
  Q_INVOKABLE void cancelDrag();

 Q_SIGNALS:
  void containerChanged();
  void groupChanged();
  void countChanged();
  void layoutChanged();
  void reorder(int oldIndex, int newIndex);

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  bool isItem(const QQuickItem* child) const;
  // The extents of the items in order, and where the first one starts in the container; the
  // item `index` is among the built ones.
  std::vector<double> measureExtents(int index, double& origin) const;
  QQuickItem* enclosingScrollView() const;
  void place();
  void onFrame();
  void finish();

  QPointer<QQuickItem> m_container;
  std::vector<double> m_extents;
  int m_from = -1;
  int m_to = -1;
  int m_revision = 0;
  QString m_group;
  int m_count = 0;
  double m_origin = 0.0;
  double m_fromStart = 0.0;
  double m_draggedOffset = 0.0;
  QPointF m_grabbedAt;
  QPointF m_pointer;
  QPointer<QQuickItem> m_scrollView;
  double m_grabbedScroll = 0.0;
  bool m_scrollInteractive = true;
  std::unique_ptr<FrameTicket> m_frames;
};

}  // namespace trevix
