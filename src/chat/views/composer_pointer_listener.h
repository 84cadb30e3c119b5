#pragma once

// Raw pointer events over an item, as a listener that never takes them: it watches its window's
// events before delivery and reports each pointer that went down inside its bounds until it goes
// up or is cancelled, so the controls beneath keep working.
//
// Lifetime: a QML item; it filters the window it is shown in and stops when it leaves it.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtQuick/QQuickItem>

class QQuickWindow;

namespace trevix {

class ComposerPointerListener : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit ComposerPointerListener(QQuickItem* parent = nullptr);
  ~ComposerPointerListener() override;

 Q_SIGNALS:
  // `phase` is "down", "move", "up" or "cancel"; the position is in this item's coordinates.
  void pointer(const QString& phase, int pointerId, bool touch, double x, double y);

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QQuickWindow* window);
  void report(const QString& phase, int id, bool touch, QPointF scenePosition);

  QPointer<QQuickWindow> m_window;
  QSet<int> m_down;
};

}  // namespace trevix
