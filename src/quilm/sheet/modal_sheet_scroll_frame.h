#pragma once

// Lets a Flickable inside a modal sheet cooperate with the sheet's drag-to-dismiss: every pointer
// that goes down over it is registered with the sheet's scroll coordinator together with the
// Flickable's scroll position, the start of a vertical drag is reported, and the position is held
// while the sheet follows the pointer. A nested vertical Flickable dragged past its end moves this
// one by the excess. Also says whether the Flickable can scroll at all. Outside a sheet only the
// hand-off of the nested Flickable's excess is done, and the Flickable scrolls as usual.
//
// Lifetime: a QML item on the engine's loop; the position it registers is shared with the
// coordinator, which drops it when the frame or its Flickable goes.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class FlickableScrollPosition;
struct ObservedPointer;

class ModalSheetScrollFrame : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
  Q_PROPERTY(bool canScroll READ canScroll NOTIFY canScrollChanged)

 public:
  explicit ModalSheetScrollFrame(QQuickItem* parent = nullptr);
  ~ModalSheetScrollFrame() override;

  QQuickItem* flickable() const { return m_flickable; }
  void setFlickable(QQuickItem* flickable);
  // The content reaches past the view (its maximum scroll extent is above its minimum).
  bool canScroll() const { return m_canScroll; }

 Q_SIGNALS:
  void flickableChanged();
  void canScrollChanged();

 protected:
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;

 private Q_SLOTS:
  void updateCanScroll();

 private:
  void pointerDown(const ObservedPointer& down, QQuickItem* target);
  void pointerMove(int pointer, QPointF scenePosition);
  void pointerEnd(int pointer);
  QQuickItem* nestedVerticalFlickable(QQuickItem* target) const;
  void handOff(double delta);

  QPointer<QQuickItem> m_flickable;
  std::shared_ptr<FlickableScrollPosition> m_position;
  std::vector<QMetaObject::Connection> m_connections;
  bool m_canScroll = false;
  // The pointer being followed (one at a time), and whether the sheet's coordinator knows it.
  std::optional<int> m_pointer;
  bool m_coordinated = false;
  quint64 m_pressTimestamp = 0;
  QPointF m_downPosition;
  double m_lastY = 0;
  bool m_dragStarted = false;
  // The innermost vertical Flickable under the pointer inside this one, if any.
  QPointer<QQuickItem> m_nested;
};

}  // namespace trevix
