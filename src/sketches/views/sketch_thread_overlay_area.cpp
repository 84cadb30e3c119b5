#include "sketch_thread_overlay_area.h"

#include "sketches/workspace/sketch_thread_overlay_gesture.h"

#include <QtGui/QEventPoint>
#include <QtGui/QMouseEvent>
#include <QtGui/QPointerEvent>
#include <QtGui/QTouchEvent>

namespace trevix {

namespace {

Instant instantOf(const QPointerEvent* event) {
  return Instant::fromMillisecondsSinceEpoch(static_cast<std::int64_t>(event->timestamp()));
}

using Outcome = SketchThreadOverlayGesture::Outcome;

std::optional<SketchThreadOverlayGesture::ScrollMetrics> scrollMetricsOf(const QQuickItem* list) {
  if (!list) return std::nullopt;
  const double origin = list->property("originY").toDouble();
  const double extent = list->property("contentHeight").toDouble() - list->height();
  // ListView.BottomToTop: a chat thread grows upwards.
  const bool reversed = list->property("verticalLayoutDirection").toInt() == 1;
  return SketchThreadOverlayGesture::ScrollMetrics{.offset = list->property("contentY").toDouble(),
                                                   .minExtent = origin,
                                                   .maxExtent = origin + std::max(0.0, extent),
                                                   .reversed = reversed};
}

}  // namespace

SketchThreadOverlayArea::SketchThreadOverlayArea(QQuickItem* parent)
    : QQuickItem(parent), m_gesture(std::make_unique<SketchThreadOverlayGesture>()) {
  setFiltersChildMouseEvents(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
}

SketchThreadOverlayArea::~SketchThreadOverlayArea() = default;

double SketchThreadOverlayArea::progress() const {
  return m_gesture->value();
}

bool SketchThreadOverlayArea::dismissed() const {
  return m_gesture->isDismissed();
}

double SketchThreadOverlayArea::lift() {
  return SketchThreadOverlayGesture::kLift;
}

double SketchThreadOverlayArea::blur() {
  return SketchThreadOverlayGesture::kBlur;
}

double SketchThreadOverlayArea::scrimAlpha() {
  return SketchThreadOverlayGesture::kScrimAlpha;
}

double SketchThreadOverlayArea::animationDuration() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SketchThreadOverlayGesture::kAnimation)
          .count());
}

void SketchThreadOverlayArea::setDismissible(bool dismissible) {
  if (dismissible == m_dismissible) return;
  m_dismissible = dismissible;
  m_gesture->setDismissible(dismissible);
  Q_EMIT changed();
}

void SketchThreadOverlayArea::setScreenHeight(double height) {
  if (height == m_screenHeight) return;
  m_screenHeight = height;
  m_gesture->setScreenHeight(height);
  Q_EMIT changed();
}

void SketchThreadOverlayArea::setProgress(double progress) {
  if (progress == m_gesture->value()) return;
  m_gesture->setValue(progress);
  Q_EMIT progressChanged();
}

bool SketchThreadOverlayArea::inTapRegion(QPointF scenePosition) const {
  if (!m_tapRegion || !m_tapRegion->isVisible()) return false;
  return m_tapRegion->contains(m_tapRegion->mapFromScene(scenePosition));
}

void SketchThreadOverlayArea::follow(int outcome) {
  switch (static_cast<Outcome>(outcome)) {
    case Outcome::none:
      break;
    case Outcome::stop:
      Q_EMIT stopRequested();
      break;
    case Outcome::restore:
      Q_EMIT restoreRequested();
      break;
    case Outcome::dismiss:
      Q_EMIT progressChanged();
      Q_EMIT dismissRequested();
      break;
  }
}

void SketchThreadOverlayArea::observe(QPointerEvent* event) {
  // Each event once: it may be offered again for another candidate item, and reach the area too.
  const SeenEvent seen{event->timestamp(), event->type(),
                       event->pointCount() > 0 ? event->point(0).scenePosition() : QPointF()};
  if (seen == m_lastSeen) return;
  m_lastSeen = seen;
  const Instant time = instantOf(event);
  const double before = m_gesture->value();
  for (const QEventPoint& point : event->points()) {
    const int id = point.id();
    const QPointF position = mapFromScene(point.scenePosition());
    switch (point.state()) {
      case QEventPoint::Pressed:
        m_gesture->setScrollMetrics(scrollMetricsOf(m_scrollTarget));
        follow(static_cast<int>(m_gesture->pointerDown(id, time, position)));
        break;
      case QEventPoint::Updated:
        follow(static_cast<int>(m_gesture->pointerMove(id, time, position)));
        break;
      case QEventPoint::Released:
        follow(static_cast<int>(m_gesture->pointerUp(id, time, position, inTapRegion(point.scenePosition()))));
        break;
      default:
        break;
    }
  }
  if (event->type() == QEvent::TouchCancel) {
    for (const QEventPoint& point : event->points()) follow(static_cast<int>(m_gesture->pointerCancel(point.id())));
  }
  if (m_gesture->value() != before) Q_EMIT progressChanged();
}

bool SketchThreadOverlayArea::childMouseEventFilter(QQuickItem* item, QEvent* event) {
  Q_UNUSED(item);
  if (event->isPointerEvent()) {
    observe(static_cast<QPointerEvent*>(event));
  }
  return false;
}

void SketchThreadOverlayArea::mousePressEvent(QMouseEvent* event) {
  observe(event);
  event->accept();
}

void SketchThreadOverlayArea::mouseMoveEvent(QMouseEvent* event) {
  observe(event);
}

void SketchThreadOverlayArea::mouseReleaseEvent(QMouseEvent* event) {
  observe(event);
}

void SketchThreadOverlayArea::mouseUngrabEvent() {
  // The pointer went elsewhere (a child took it): the gesture ends without a release.
}

void SketchThreadOverlayArea::touchEvent(QTouchEvent* event) {
  observe(event);
  event->accept();
}

}  // namespace trevix
