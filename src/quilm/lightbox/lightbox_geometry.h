#pragma once

// The image lightbox's geometry as plain functions: fitting, pan clamping, how a drag splits into
// panning and dismissal, and when a released drag dismisses. Logical pixels; velocities in
// pixels per second. The transform maps the viewer's content (laid out at the viewport's size)
// into the viewport.

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QTransform>

namespace trevix {

struct LightboxDragResolution {
  QTransform transform;
  QPointF translation;
  QPointF dismissOffset;
};

namespace LightboxGeometry {

inline constexpr double kMinScale = 1.0;
inline constexpr double kMaxScale = 4.0;
inline constexpr double kDoubleTapScale = 2.5;
inline constexpr double kDismissFraction = 0.18;
inline constexpr double kDismissVelocity = 420.0;
inline constexpr double kFlightExtension = 0.6;
// How far a pointer may move and still count as a tap beside the image.
inline constexpr double kTapSlop = 8.0;

bool isZoomed(const QTransform& transform);
double largestScale(const QTransform& transform);
QPointF translationOf(const QTransform& transform);
QTransform withTranslation(const QTransform& transform, QPointF translation);
QRectF imageRect(QSizeF image, QSizeF viewport);
double constrainedAxis(double extent, double origin, double translation, double viewport);
QPointF constrainedTranslation(QSizeF image, const QTransform& transform, QSizeF viewport);
double resolvedTranslation(double constrained, double delta, double dismiss, double last);
double resolvedDismiss(double constrained, double delta, double dismiss, double last);
LightboxDragResolution resolveDrag(QPointF dismissOffset, QPointF delta, QSizeF image,
                                   QPointF lastTranslation, const QTransform& transform,
                                   QSizeF viewport);
double dismissDistanceThreshold(QSizeF viewport);
double dismissProgress(QPointF offset, QSizeF viewport);
bool shouldDismiss(QPointF offset, QPointF velocity, QSizeF viewport);
QPointF dismissFlightTarget(QPointF offset, QSizeF viewport);
// The double tap's zoom: 2.5 times around the tapped point `at` (viewer coordinates), which stays
// under the finger.
QTransform zoomedAround(const QTransform& transform, QPointF at);
// A pinch step: the scale multiplied by `factor` around `focal`, kept within 1 to 4.
QTransform pinched(const QTransform& transform, double factor, QPointF focal);

}  // namespace LightboxGeometry
}  // namespace trevix
