#pragma once

// Lets a Flickable inside a modal sheet cooperate with the sheet's drag-to-dismiss: every pointer
// that goes down over it is registered with the sheet's scroll coordinator together with the
// Flickable's scroll position, the start of a vertical drag is reported, and the position is held
// while the sheet follows the pointer. Also says whether the Flickable can scroll at all. Outside
// a sheet it does nothing and the Flickable scrolls as usual.
//
// Lifetime: a QML item on the engine's loop; the position it registers is shared with the
// coordinator, which drops it when the frame or its Flickable goes.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class FlickableScrollPosition;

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

  // For the coordinator's holds: freezes the Flickable (false when there is none or it is held
  // already); `onCancelled` runs when the hold ends on its own (the Flickable goes).
  bool holdPosition(std::function<void()> onCancelled);
  void releaseHold();

 Q_SIGNALS:
  void flickableChanged();
  void canScrollChanged();

 protected:
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;

 private Q_SLOTS:
  void updateCanScroll();
  void keepHeldOffset();

 private:
  void cancelHold();
  void pointerDown(int pointer, QPointF scenePosition);
  void pointerMove(int pointer, QPointF scenePosition);
  void pointerEnd(int pointer);

  QPointer<QQuickItem> m_flickable;
  std::shared_ptr<FlickableScrollPosition> m_position;
  std::vector<QMetaObject::Connection> m_connections;
  bool m_canScroll = false;
  std::optional<int> m_pointer;
  QPointF m_downPosition;
  bool m_dragReported = false;
  std::optional<double> m_heldY;
  std::function<void()> m_onHoldCancelled;
};

}  // namespace trevix
