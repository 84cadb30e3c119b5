/*
 * Follows pointers over an item by filtering the events of its window, not by accepting them as an
 * item would. A scene change hands the new window to watch(), eventFilter() turns touch points and
 * mouse events into phases, and report() decides which of them are signalled. The pressed ids in
 * m_down tie the phases together: a press must enter its id there before a move, release or cancel
 * of that pointer gets through.
 */
#include "composer_pointer_listener.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QTouchEvent>
#include <QtQuick/QQuickWindow>

namespace trevix {

namespace {
// The mouse has one pointer; touch points keep their own ids.
constexpr int kMousePointer = -1;
}  // namespace

ComposerPointerListener::ComposerPointerListener(QQuickItem* parent) : QQuickItem(parent) {}

ComposerPointerListener::~ComposerPointerListener() {
  watch(nullptr);
}

void ComposerPointerListener::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemSceneChange) watch(data.window);
  QQuickItem::itemChange(change, data);
}

void ComposerPointerListener::watch(QQuickWindow* window) {
  if (m_window == window) return;
  if (m_window) m_window->removeEventFilter(this);
  m_window = window;
  // Pointers still held belong to the window being left, so they are forgotten; no "cancel" is
  // signalled for them.
  m_down.clear();
  if (m_window) m_window->installEventFilter(this);
}

void ComposerPointerListener::report(const QString& phase, int id, bool touch,
                                     QPointF scenePosition) {
  const QPointF at = mapFromScene(scenePosition);
  if (phase == QLatin1String("down")) {
    // The bounds are tested at the press alone, so a drag that began inside is still reported once
    // it has left the item, with coordinates outside its bounds.
    if (!isVisible() || !isEnabled() || !contains(at)) return;
    m_down.insert(id);
  } else if (!m_down.contains(id)) {
    return;
  } else if (phase != QLatin1String("move")) {
    m_down.remove(id);
  }
  Q_EMIT pointer(phase, id, touch, at.x(), at.y());
}

bool ComposerPointerListener::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_window) return false;
  switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
      const auto* touch = static_cast<QTouchEvent*>(event);
      for (const QEventPoint& point : touch->points()) {
        switch (point.state()) {
          case QEventPoint::Pressed:
            report(QStringLiteral("down"), point.id(), true, point.scenePosition());
            break;
          case QEventPoint::Updated:
            report(QStringLiteral("move"), point.id(), true, point.scenePosition());
            break;
          case QEventPoint::Released:
            report(QStringLiteral("up"), point.id(), true, point.scenePosition());
            break;
          default:
            break;
        }
      }
      break;
    }
    case QEvent::TouchCancel: {
      // Iterates over a copy because report() removes each id from m_down. The position passed is
      // the scene origin, so the coordinates of a "cancel" do not tell where the pointer was.
      const QSet<int> down = m_down;
      for (int id : down) report(QStringLiteral("cancel"), id, id != kMousePointer, {});
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // Mouse events made from touches were already seen as touches.
      if (mouse->device() && mouse->device()->type() != QInputDevice::DeviceType::Mouse) break;
      const QString phase = event->type() == QEvent::MouseButtonPress ? QStringLiteral("down")
                            : event->type() == QEvent::MouseMove      ? QStringLiteral("move")
                                                                      : QStringLiteral("up");
      report(phase, kMousePointer, false, mouse->scenePosition());
      break;
    }
    default:
      break;
  }
  return false;
}

}  // namespace trevix
