#pragma once

// The gesture area of a pressable view: turns the pointer's presses, moves and releases into the
// press state machine's events, recognises the tap and (when asked) the long press on the
// engine's Clock, and shows the pointing-hand cursor. Disabled, it takes no pointer at all.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointF>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

class PressableGestureState;
class Timer;

class PressableArea : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool pressed READ pressed NOTIFY pressedChanged)
  Q_PROPERTY(int minimumPressedDuration READ minimumPressedDuration WRITE setMinimumPressedDuration
                 NOTIFY minimumPressedDurationChanged)
  Q_PROPERTY(bool longPressEnabled READ longPressEnabled WRITE setLongPressEnabled NOTIFY
                 longPressEnabledChanged)

 public:
  explicit PressableArea(QQuickItem* parent = nullptr);
  ~PressableArea() override;

  bool pressed() const { return m_pressed; }
  int minimumPressedDuration() const { return m_minimumPressedMs; }
  void setMinimumPressedDuration(int milliseconds);
  bool longPressEnabled() const { return m_longPressEnabled; }
  void setLongPressEnabled(bool enabled);

 Q_SIGNALS:
  void pressedChanged();
  // The pressed look starts (true) or ends (false); silent when the area leaves the view.
  void pressedLookChanged(bool pressed);
  void tapped();
  void longPressed();
  void minimumPressedDurationChanged();
  void longPressEnabledChanged();

 protected:
  void componentComplete() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void makeState();
  void cancelTracking();
  void syncPressed();
  void deactivate();
  void updateCursor();

  std::unique_ptr<PressableGestureState> m_state;
  std::unique_ptr<Timer> m_longPressTimer;
  QPointF m_downAt;
  bool m_tracking = false;
  bool m_longPressing = false;
  bool m_pressed = false;
  int m_minimumPressedMs = 0;
  bool m_longPressEnabled = false;
};

}  // namespace trevix
