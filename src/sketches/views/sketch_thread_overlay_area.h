#pragma once

// The pointer side of the sketch thread overlay (`SketchThreadOverlayArea` in QML): it watches
// every pointer over the overlay, its children's included, without taking them (the thread still
// scrolls and the composer still types), feeds the dismissal rules with them and with the
// thread's scroll position, moves `progress` with the pull, and asks the view to animate back or
// away.
//
// Lifetime: a QML item; the items it reads (the thread, the composer) are its view's. Runs on the
// GUI thread; `progress` animates on the engine's clock.

#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <memory>
#include <optional>

class QPointerEvent;

namespace trevix {

class ClockAnimation;
class SketchThreadOverlayGesture;

class SketchThreadOverlayArea : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dismissible READ dismissible WRITE setDismissible NOTIFY changed)
  Q_PROPERTY(double screenHeight READ screenHeight WRITE setScreenHeight NOTIFY changed)
  // 0 shows the overlay fully, 1 is gone.
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  // The thread's list (its scroll position decides whether a pull may dismiss).
  Q_PROPERTY(QQuickItem* scrollTarget MEMBER m_scrollTarget NOTIFY changed)
  // The composer: a tap there does not dismiss.
  Q_PROPERTY(QQuickItem* tapRegion MEMBER m_tapRegion NOTIFY changed)
  Q_PROPERTY(double animationDuration READ animationDuration CONSTANT)
  Q_PROPERTY(double lift READ lift CONSTANT)
  Q_PROPERTY(double blur READ blur CONSTANT)
  Q_PROPERTY(double scrimAlpha READ scrimAlpha CONSTANT)

 public:
  explicit SketchThreadOverlayArea(QQuickItem* parent = nullptr);
  ~SketchThreadOverlayArea() override;

  bool dismissible() const { return m_dismissible; }
  void setDismissible(bool dismissible);
  double screenHeight() const { return m_screenHeight; }
  void setScreenHeight(double height);
  double progress() const;
  bool isDismissed() const;
  static double animationDuration();
  static double lift();
  static double blur();
  static double scrimAlpha();

 Q_SIGNALS:
  void changed();
  void progressChanged();
  // The dismissal's animation finished (never when it was cancelled).
  void dismissed();

 protected:
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void touchEvent(QTouchEvent* event) override;

 private:
  void observe(QPointerEvent* event);
  void follow(int outcome);
  ClockAnimation* animation();
  void setPulled(double value);
  bool inTapRegion(QPointF scenePosition) const;

  struct SeenEvent {
    quint64 timestamp = 0;
    QEvent::Type type = QEvent::None;
    QPointF scenePosition;
    friend bool operator==(const SeenEvent&, const SeenEvent&) = default;
  };

  std::unique_ptr<SketchThreadOverlayGesture> m_gesture;
  std::unique_ptr<ClockAnimation> m_animation;
  SeenEvent m_lastSeen;
  bool m_dismissible = true;
  double m_screenHeight = 0;
  QPointer<QQuickItem> m_scrollTarget;
  QPointer<QQuickItem> m_tapRegion;
};

}  // namespace trevix
