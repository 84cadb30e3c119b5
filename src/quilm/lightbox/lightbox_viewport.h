#pragma once

// The image lightbox's interaction state and pointer listener (`LightboxViewport`): it takes
// every pointer over the lightbox, turns drags into panning of a zoomed image and the rest into a
// dismiss offset, pinches (touch, or the wheel) into zoom within 1 to 4, double taps on the image
// into a 2.5 times zoom around the tap or back, and taps beside the image into closing. QML lays
// the image layer out from `contentScale`, `contentX`, `contentY` (the viewer's transform) and
// `dismissX`, `dismissY`, and the backdrop from `backdropOpacity`. The dismiss offset animates on
// the engine's frame pump (its Clock). Lives on the engine's loop; closing is one-way.

#include "quilm/lightbox/lightbox_geometry.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <memory>
#include <optional>

namespace trevix {

class ClockAnimation;
class Clock;
class VelocityTracker;

class LightboxViewport : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // The image view, whose box and laid-out size the geometry uses; without one, the viewport's.
  Q_PROPERTY(QQuickItem* imageItem READ imageItem WRITE setImageItem NOTIFY imageItemChanged)
  Q_PROPERTY(double contentScale READ contentScale NOTIFY transformChanged)
  Q_PROPERTY(double contentX READ contentX NOTIFY transformChanged)
  Q_PROPERTY(double contentY READ contentY NOTIFY transformChanged)
  Q_PROPERTY(bool zoomed READ zoomed NOTIFY transformChanged)
  Q_PROPERTY(double dismissX READ dismissX NOTIFY dismissOffsetChanged)
  Q_PROPERTY(double dismissY READ dismissY NOTIFY dismissOffsetChanged)
  Q_PROPERTY(double backdropOpacity READ backdropOpacity NOTIFY dismissOffsetChanged)
  Q_PROPERTY(bool closing READ closing NOTIFY closingChanged)

 public:
  explicit LightboxViewport(QQuickItem* parent = nullptr);
  ~LightboxViewport() override;

  QQuickItem* imageItem() const { return m_imageItem; }
  void setImageItem(QQuickItem* item);
  const QTransform& transform() const { return m_transform; }
  double contentScale() const { return LightboxGeometry::largestScale(m_transform); }
  double contentX() const { return m_transform.dx(); }
  double contentY() const { return m_transform.dy(); }
  bool zoomed() const { return LightboxGeometry::isZoomed(m_transform); }
  QPointF dismissOffset() const { return m_dismissOffset; }
  double dismissX() const { return m_dismissOffset.x(); }
  double dismissY() const { return m_dismissOffset.y(); }
  double backdropOpacity() const;
  bool closing() const { return m_closing; }
  bool isDismissAnimating() const;

  // The viewer's steps, as a pointer device drives them (viewport coordinates).
  void startImageInteraction();
  void updateImageInteraction(int pointerCount, QPointF focalDelta);
  void finishImageInteraction(QPointF velocity);
  // A pinch step: the scale multiplied by `factor` around `focal`.
  void pinch(double factor, QPointF focal);
  // A double tap at `position` (viewport coordinates).
  Q_INVOKABLE void toggleDoubleTapZoom(QPointF position);
  Q_INVOKABLE void resetImage();
  Q_INVOKABLE void closeLightbox();

 Q_SIGNALS:
  void imageItemChanged();
  void transformChanged();
  void dismissOffsetChanged();
  void closingChanged();
  // Asks the owner to close (once).
  void closeRequested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void touchEvent(QTouchEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void componentComplete() override;

 private:
  QSizeF viewportSize() const { return size(); }
  QSizeF imageSize() const;
  void setTransform(const QTransform& transform);
  void constrainPan();
  void setDismissOffset(QPointF offset);
  void animateDismissOffset(int durationMs, QPointF target);
  void settleDismissOffset();
  void dismissWithDrag();
  void handlePointerUp(QPointF scenePosition);
  Clock* clock() const;

  QPointer<QQuickItem> m_imageItem;
  QTransform m_transform;
  QPointF m_dismissOffset;
  QPointF m_lastTranslation;
  QPointF m_animationFrom;
  QPointF m_animationTo;
  std::unique_ptr<ClockAnimation> m_dismissAnimation;
  std::optional<QPointF> m_pointerDown;
  std::optional<QPointF> m_lastPointer;
  std::unique_ptr<VelocityTracker> m_velocity;
  double m_pinchDistance = 0.0;
  bool m_closing = false;
  bool m_constraining = false;
};

}  // namespace trevix
