/*
 * Turns mouse, touch and wheel input over the lightbox into a view transform and a dismiss offset,
 * and announces both through signals. A press starts an interaction, moves feed it, and the
 * release decides between closing and gliding back; pinches, wheel steps and double taps change
 * the transform instead. The arithmetic is left to LightboxGeometry, while this code keeps the
 * state between events. Once m_closing is set, moves, pinches and double taps no longer alter the
 * transform.
 */
#include "quilm/lightbox/lightbox_viewport.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/frame/clock_animation.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/motion/velocity_tracker.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QTouchEvent>
#include <QtGui/QWheelEvent>
#include <QtQml/QQmlEngine>

#include <chrono>
#include <cmath>

namespace trevix {
namespace {

constexpr int kSettleMs = 190;
constexpr int kFlightMs = 150;
constexpr double kBackdropOpacity = 0.94;
// One notch of a wheel (120) zooms by about 20 %.
constexpr double kWheelZoomBase = 1.0015;

}  // namespace

LightboxViewport::LightboxViewport(QQuickItem* parent)
    : QQuickItem(parent), m_velocity(std::make_unique<VelocityTracker>()) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
}

// Defined here because the header only forward-declares the types behind its unique_ptr members,
// and deleting them needs the full types.
LightboxViewport::~LightboxViewport() = default;

void LightboxViewport::componentComplete() {
  QQuickItem::componentComplete();
  QQmlEngine* engine = qmlEngine(this);
  // Without a QML engine there is no frame pump: m_dismissAnimation stays null and offset changes
  // jump straight to their target.
  if (!engine) return;
  m_dismissAnimation = std::make_unique<ClockAnimation>(QuilmServices::of(*engine).framePump());
  m_dismissAnimation->setOnChanged([this] {
    // The value runs from 0 to 1 and the offset follows on a straight line: from (0, 100) to (0,
    // 0), a value of 0.25 gives (0, 75).
    const double t = m_dismissAnimation->value();
    setDismissOffset(m_animationFrom + (m_animationTo - m_animationFrom) * t);
  });
}

Clock* LightboxViewport::clock() const {
  QQmlEngine* engine = qmlEngine(this);
  return engine ? &QuilmServices::of(*engine).clock() : nullptr;
}

void LightboxViewport::setImageItem(QQuickItem* item) {
  if (item == m_imageItem) return;
  m_imageItem = item;
  Q_EMIT imageItemChanged();
}

double LightboxViewport::backdropOpacity() const {
  // A dismiss progress of 0 gives 0.94, and one of 0.5 gives 0.47.
  return kBackdropOpacity *
         (1 - LightboxGeometry::dismissProgress(m_dismissOffset, viewportSize()));
}

bool LightboxViewport::isDismissAnimating() const {
  return m_dismissAnimation && m_dismissAnimation->isAnimating();
}

QSizeF LightboxViewport::imageSize() const {
  if (m_imageItem && m_imageItem->width() > 0 && m_imageItem->height() > 0) {
    return m_imageItem->size();
  }
  return viewportSize();
}

// The stored transform can differ from the one passed in, because the pan is corrected before the
// signal goes out.
void LightboxViewport::setTransform(const QTransform& transform) {
  if (transform == m_transform) return;
  m_transform = transform;
  constrainPan();
  Q_EMIT transformChanged();
}

void LightboxViewport::constrainPan() {
  if (m_constraining) return;
  const QPointF c =
      LightboxGeometry::constrainedTranslation(imageSize(), m_transform, viewportSize());
  const QPointF t = LightboxGeometry::translationOf(m_transform);
  // Corrections of at most 0.01 on both axes are dropped. Nothing is emitted in this method, so
  // its callers must signal afterwards.
  if (std::abs(c.x() - t.x()) <= 0.01 && std::abs(c.y() - t.y()) <= 0.01) return;
  m_constraining = true;
  m_transform = LightboxGeometry::withTranslation(m_transform, c);
  m_constraining = false;
}

void LightboxViewport::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() == oldGeometry.size()) return;
  constrainPan();
  Q_EMIT transformChanged();
  // The backdrop opacity also depends on the viewport size, so its notify signal is needed
  // although the offset itself is unchanged.
  Q_EMIT dismissOffsetChanged();
}

void LightboxViewport::setDismissOffset(QPointF offset) {
  if (offset == m_dismissOffset) return;
  m_dismissOffset = offset;
  Q_EMIT dismissOffsetChanged();
}

void LightboxViewport::animateDismissOffset(int durationMs, QPointF target) {
  // Both ends are stored before the value is reset, because the animation's callback reads them;
  // at value 0 it yields the starting point, so the reset moves nothing.
  m_animationFrom = m_dismissOffset;
  m_animationTo = target;
  if (!m_dismissAnimation) {
    setDismissOffset(target);
    return;
  }
  m_dismissAnimation->setValue(0.0);
  m_dismissAnimation->animateTo(1.0, std::chrono::milliseconds(durationMs),
                                AnimationCurve::easeOutCubic);
}

void LightboxViewport::settleDismissOffset() {
  if (m_dismissOffset.isNull()) return;
  // A glide home that is already running is left alone. Each pinch step calls this, and restarting
  // every time would keep pushing the arrival back.
  if (isDismissAnimating() && m_animationTo.isNull()) return;
  animateDismissOffset(kSettleMs, {});
}

void LightboxViewport::dismissWithDrag() {
  // The flight is started before the close is announced, so it is set up by the time the owner
  // hears closeRequested.
  animateDismissOffset(kFlightMs,
                       LightboxGeometry::dismissFlightTarget(m_dismissOffset, viewportSize()));
  closeLightbox();
}

void LightboxViewport::closeLightbox() {
  if (m_closing) return;
  // Set before the signals, so that a handler calling closeLightbox again returns at once.
  m_closing = true;
  Q_EMIT closingChanged();
  Q_EMIT closeRequested();
}

void LightboxViewport::startImageInteraction() {
  if (m_dismissAnimation) m_dismissAnimation->stop();
  m_lastTranslation = LightboxGeometry::translationOf(m_transform);
}

void LightboxViewport::updateImageInteraction(int pointerCount, QPointF focalDelta) {
  if (m_closing) return;
  if (pointerCount >= 2) {
    // The translation is remembered as the base for a later one-pointer drag, and a dismiss offset
    // left from an earlier drag glides back.
    m_lastTranslation = LightboxGeometry::translationOf(m_transform);
    settleDismissOffset();
    return;
  }
  if (m_dismissAnimation) m_dismissAnimation->stop();
  // The viewer pans first (a pan of the unconstrained transform), then the drag is resolved.
  const QTransform panned = LightboxGeometry::withTranslation(
      m_transform, LightboxGeometry::translationOf(m_transform) + focalDelta);
  const LightboxDragResolution resolved = LightboxGeometry::resolveDrag(
      m_dismissOffset, focalDelta, imageSize(), m_lastTranslation, panned, viewportSize());
  m_lastTranslation = resolved.translation;
  if (resolved.transform != m_transform) {
    // Written directly and not through setTransform, so constrainPan does not run on what
    // resolveDrag decided.
    m_transform = resolved.transform;
    Q_EMIT transformChanged();
  }
  setDismissOffset(resolved.dismissOffset);
}

void LightboxViewport::finishImageInteraction(QPointF velocity) {
  if (m_closing || m_dismissOffset.isNull()) return;
  if (LightboxGeometry::shouldDismiss(m_dismissOffset, velocity, viewportSize())) {
    dismissWithDrag();
  } else {
    settleDismissOffset();
  }
}

void LightboxViewport::pinch(double factor, QPointF focal) {
  // NaN, infinity, zero or a negative factor would spoil the transform for later steps too, since
  // each step multiplies the last result.
  if (m_closing || !std::isfinite(factor) || factor <= 0) return;
  setTransform(LightboxGeometry::pinched(m_transform, factor, focal));
  updateImageInteraction(2, {});
}

void LightboxViewport::toggleDoubleTapZoom(QPointF position) {
  if (m_closing) return;
  if (zoomed()) {
    resetImage();
    return;
  }
  setTransform(LightboxGeometry::zoomedAround(m_transform, position));
}

void LightboxViewport::resetImage() {
  setTransform(QTransform());
  settleDismissOffset();
}

void LightboxViewport::handlePointerUp(QPointF scenePosition) {
  // Taking the stored press out lets it count for one tap at most.
  const std::optional<QPointF> down = std::exchange(m_pointerDown, std::nullopt);
  if (!down || m_closing || zoomed()) return;
  const QPointF moved = scenePosition - *down;
  if (std::hypot(moved.x(), moved.y()) > LightboxGeometry::kTapSlop) return;
  if (m_imageItem && m_imageItem->width() > 0 && m_imageItem->height() > 0) {
    // The box is mapped to the scene so that it can be compared with the release position,
    // whatever scale or offset the item is drawn with.
    const QRectF box =
        m_imageItem->mapRectToScene(QRectF(0, 0, m_imageItem->width(), m_imageItem->height()));
    if (box.contains(scenePosition)) return;
  }
  closeLightbox();
}

void LightboxViewport::mousePressEvent(QMouseEvent* event) {
  // Kept in scene coordinates for the tap test, while the drag works in item coordinates.
  m_pointerDown = event->scenePosition();
  m_lastPointer = event->position();
  *m_velocity = VelocityTracker();
  if (Clock* c = clock()) m_velocity->addPosition(c->now(), event->position());
  startImageInteraction();
  event->accept();
}

void LightboxViewport::mouseMoveEvent(QMouseEvent* event) {
  if (!m_lastPointer) return;
  const QPointF delta = event->position() - *m_lastPointer;
  m_lastPointer = event->position();
  if (Clock* c = clock()) m_velocity->addPosition(c->now(), event->position());
  updateImageInteraction(1, delta);
}

void LightboxViewport::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_lastPointer) return;
  m_lastPointer.reset();
  // The drag is finished first: if it dismisses the lightbox, m_closing ends the tap check that
  // follows.
  finishImageInteraction(m_velocity->velocity());
  handlePointerUp(event->scenePosition());
}

void LightboxViewport::mouseDoubleClickEvent(QMouseEvent* event) {
  // Double taps belong to the image itself, not the space beside it.
  if (m_imageItem) {
    const QRectF box =
        m_imageItem->mapRectToScene(QRectF(0, 0, m_imageItem->width(), m_imageItem->height()));
    if (!box.contains(event->scenePosition())) return;
  }
  toggleDoubleTapZoom(event->position());
}

void LightboxViewport::mouseUngrabEvent() {
  m_pointerDown.reset();
  m_lastPointer.reset();
}

void LightboxViewport::touchEvent(QTouchEvent* event) {
  const auto& points = event->points();
  if (points.size() < 2) {
    m_pinchDistance = 0.0;
    event->ignore();  // one finger arrives as a synthesised mouse drag
    return;
  }
  const QPointF a = points[0].position();
  const QPointF b = points[1].position();
  const double distance = std::hypot(a.x() - b.x(), a.y() - b.y());
  // A stored distance of 0 means there is no earlier sample, so the first two-finger event only
  // records one. Going from 100 to 120 apart gives a factor of 1.2 around the midpoint.
  if (m_pinchDistance > 0 && distance > 0) pinch(distance / m_pinchDistance, (a + b) / 2);
  m_pinchDistance = event->isEndEvent() ? 0.0 : distance;
  // A gesture that had two fingers must not end as a tap beside the image.
  m_pointerDown.reset();
  event->accept();
}

void LightboxViewport::wheelEvent(QWheelEvent* event) {
  // The exponent makes steps cancel out: +120 gives about 1.197, -120 about 0.835, and 0 leaves
  // the scale at a factor of 1.
  pinch(std::pow(kWheelZoomBase, event->angleDelta().y()), event->position());
  event->accept();
}

}  // namespace trevix
