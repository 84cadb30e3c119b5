/*
 * Calculates how an image viewer pans, zooms and is dragged away. A drag step clamps the
 * translation to the viewport and turns the movement that the clamp refused into a dismiss offset,
 * from which progress, dismissal and the flight target follow. Nothing is stored here, so the
 * caller hands the last translation and dismiss offset back in with the next step.
 */
#include "quilm/lightbox/lightbox_geometry.h"

#include <algorithm>
#include <cmath>

namespace trevix::LightboxGeometry {
namespace {

double lengthOf(QPointF point) {
  return std::hypot(point.x(), point.y());
}

QTransform scaledTransform(double scale, QPointF translation) {
  return QTransform(scale, 0, 0, scale, translation.x(), translation.y());
}

}  // namespace

// Reads the diagonal entries only, so the result is the true scale just for transforms without
// rotation or shear.
double largestScale(const QTransform& transform) {
  return std::max(std::abs(transform.m11()), std::abs(transform.m22()));
}

bool isZoomed(const QTransform& transform) {
  return largestScale(transform) > 1.01;
}

QPointF translationOf(const QTransform& transform) {
  return {transform.dx(), transform.dy()};
}

QTransform withTranslation(const QTransform& transform, QPointF translation) {
  return QTransform(transform.m11(), transform.m12(), transform.m13(), transform.m21(),
                    transform.m22(), transform.m23(), translation.x(), translation.y(),
                    transform.m33());
}

QRectF imageRect(QSizeF image, QSizeF viewport) {
  return {(viewport.width() - image.width()) / 2, (viewport.height() - image.height()) / 2,
          image.width(), image.height()};
}

// An image that fits is centred whatever the translation. A larger one may move until its edge
// meets the viewport's: a width of 400 in a viewport of 600 at scale 2 has extent 800 and origin
// 200, so the translation stays within -400 and -200.
double constrainedAxis(double extent, double origin, double translation, double viewport) {
  if (extent <= viewport) return (viewport - extent) / 2 - origin;
  return std::clamp(translation, viewport - origin - extent, -origin);
}

QPointF constrainedTranslation(QSizeF image, const QTransform& transform, QSizeF viewport) {
  const double scale = largestScale(transform);
  const QRectF rect = imageRect(image, viewport);
  const QPointF t = translationOf(transform);
  return {constrainedAxis(rect.width() * scale, rect.left() * scale, t.x(), viewport.width()),
          constrainedAxis(rect.height() * scale, rect.top() * scale, t.y(), viewport.height())};
}

// While a drag runs back against the dismiss offset, the pan holds still until that offset is used
// up.
double resolvedTranslation(double constrained, double delta, double dismiss, double last) {
  return dismiss != 0 && delta * dismiss < 0 ? last : constrained;
}

double resolvedDismiss(double constrained, double delta, double dismiss, double last) {
  if (dismiss != 0 && delta * dismiss < 0) {
    const double next = dismiss + delta;
    // Unwinding stops at zero: an offset of 10 with a delta of -15 gives 0, not -5.
    return next * dismiss < 0 ? 0.0 : next;
  }
  // The pan took constrained - last of the movement and the rest goes to dismissal: with a delta
  // of 30 and a pan from -210 to -200, 20 is added.
  return dismiss + delta - (constrained - last);
}

LightboxDragResolution resolveDrag(QPointF dismissOffset, QPointF delta, QSizeF image,
                                   QPointF lastTranslation, const QTransform& transform,
                                   QSizeF viewport) {
  // The transform must already include the delta, as the clamp reads its translation and
  // lastTranslation holds the one before the step.
  const QPointF c = constrainedTranslation(image, transform, viewport);
  const QPointF translation(
      resolvedTranslation(c.x(), delta.x(), dismissOffset.x(), lastTranslation.x()),
      resolvedTranslation(c.y(), delta.y(), dismissOffset.y(), lastTranslation.y()));
  const QPointF dismiss(resolvedDismiss(c.x(), delta.x(), dismissOffset.x(), lastTranslation.x()),
                        resolvedDismiss(c.y(), delta.y(), dismissOffset.y(), lastTranslation.y()));
  return {withTranslation(transform, translation), translation, dismiss};
}

double dismissDistanceThreshold(QSizeF viewport) {
  return std::min(viewport.width(), viewport.height()) * kDismissFraction;
}

double dismissProgress(QPointF offset, QSizeF viewport) {
  const double threshold = dismissDistanceThreshold(viewport);
  if (threshold <= 0) return 0.0;
  return std::clamp(lengthOf(offset) / threshold, 0.0, 1.0);
}

bool shouldDismiss(QPointF offset, QPointF velocity, QSizeF viewport) {
  const double length = lengthOf(offset);
  if (length == 0) return false;
  if (length >= dismissDistanceThreshold(viewport)) return true;
  // The speed along the offset; a flick back towards the start is negative and does not dismiss.
  const double along = (velocity.x() * offset.x() + velocity.y() * offset.y()) / length;
  return along >= kDismissVelocity;
}

QPointF dismissFlightTarget(QPointF offset, QSizeF viewport) {
  const double length = lengthOf(offset);
  if (length == 0) return offset;
  const double extension = dismissDistanceThreshold(viewport) * kFlightExtension;
  // Keeps the direction and lengthens the offset: length 100 in a viewport whose shorter side is
  // 500 becomes 100 + 90 * 0.6 = 154.
  return offset * ((length + extension) / length);
}

QTransform zoomedAround(const QTransform& transform, QPointF at) {
  const QPointF content = transform.inverted().map(at);
  // The translation solves at = content * 2.5 + translation; from the identity, a tap at (100, 50)
  // gives (-150, -75).
  return scaledTransform(kDoubleTapScale, at - content * kDoubleTapScale);
}

QTransform pinched(const QTransform& transform, double factor, QPointF focal) {
  const double scale = largestScale(transform);
  const double next = std::clamp(scale * factor, kMinScale, kMaxScale);
  const QPointF content = (focal - translationOf(transform)) / scale;
  // Uses the clamped scale, so the focal point stays put even at a limit: scale 3 with factor 2
  // gives 4, not 6.
  return scaledTransform(next, focal - content * next);
}

}  // namespace trevix::LightboxGeometry
