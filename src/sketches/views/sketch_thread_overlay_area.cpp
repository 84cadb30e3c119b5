/*
 * Follows pointer events over an overlay and its children and turns them into a progress value,
 * where a restore runs to 0 and a dismissal to 1. The child filter and the area's own handlers all
 * lead to observe(), which feeds m_gesture and lets follow() act on the outcome. The value lives
 * in both the gesture and the ClockAnimation, so a pull is passed to the animation and the
 * animation's changes are written back to the gesture. dismissed() is emitted once a dismissal has
 * run to its end, or at once when there is no animation.
 */
#include "sketch_thread_overlay_area.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/frame/clock_animation.h"
#include "sketches/workspace/sketch_thread_overlay_gesture.h"

#include <QtQml/QQmlEngine>

#include <QtGui/QEventPoint>
#include <QtGui/QMouseEvent>
#include <QtGui/QPointerEvent>
#include <QtGui/QTouchEvent>

namespace trevix {

namespace {

// Event timestamps are milliseconds from a start the platform chooses, so these instants serve to
// measure between events, not to tell the time of day.
Instant instantOf(const QPointerEvent* event) {
  return Instant::fromMillisecondsSinceEpoch(static_cast<std::int64_t>(event->timestamp()));
}

using Outcome = SketchThreadOverlayGesture::Outcome;

// The list is read through property names, so its type is not needed here. For example, originY
// -1200, contentHeight 1200 and height 800 give an extent of 400 and a range from -1200 to -800.
// Content shorter than the list would give a negative extent; it is raised to 0, so both ends are
// equal.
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
  // The filter shows the area events meant for its children; the two settings below let it receive
  // those that come to the area itself.
  setFiltersChildMouseEvents(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
}

SketchThreadOverlayArea::~SketchThreadOverlayArea() = default;

double SketchThreadOverlayArea::progress() const {
  return m_gesture->value();
}

// Made on first use, because the frame pump comes from the QML engine, which the item does not
// have while it is being constructed. Without an engine this returns null and every caller has to
// cope. It starts from the gesture's value, so a pull made earlier does not jump.
ClockAnimation* SketchThreadOverlayArea::animation() {
  if (m_animation) return m_animation.get();
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return nullptr;
  m_animation = std::make_unique<ClockAnimation>(QuilmServices::of(*engine).framePump(),
                                                 m_gesture->value());
  m_animation->setOnChanged([this] {
    // progress() reads the gesture, so it must be updated before the signal goes out.
    m_gesture->setValue(m_animation->value());
    Q_EMIT progressChanged();
  });
  m_animation->setOnSettled([this](bool completed) {
    // A run that was cut short, or a restore that settled at 0, must not close the overlay.
    if (completed && m_gesture->isDismissed() && m_animation->value() >= 1) Q_EMIT dismissed();
  });
  return m_animation.get();
}

// With an animation, the signal is left to its change callback; only the fallback writes the
// gesture and emits here.
void SketchThreadOverlayArea::setPulled(double value) {
  if (ClockAnimation* motion = animation()) {
    motion->setValue(value);
  } else {
    m_gesture->setValue(value);
    Q_EMIT progressChanged();
  }
}

bool SketchThreadOverlayArea::isDismissed() const {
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


bool SketchThreadOverlayArea::inTapRegion(QPointF scenePosition) const {
  // A missing or hidden region counts as not hit. Otherwise the item's own contains() decides, in
  // its own coordinates.
  if (!m_tapRegion || !m_tapRegion->isVisible()) return false;
  return m_tapRegion->contains(m_tapRegion->mapFromScene(scenePosition));
}

// Without an animation, stop and restore do nothing, while dismiss still emits its signal so that
// the overlay can close.
void SketchThreadOverlayArea::follow(int outcome) {
  switch (static_cast<Outcome>(outcome)) {
    case Outcome::none:
      break;
    case Outcome::stop:
      if (ClockAnimation* motion = animation()) motion->stop();
      break;
    case Outcome::restore:
      if (ClockAnimation* motion = animation()) {
        motion->animateTo(0, SketchThreadOverlayGesture::kAnimation, AnimationCurve::easeOutCubic);
      }
      break;
    case Outcome::dismiss:
      if (ClockAnimation* motion = animation()) {
        motion->animateTo(1, SketchThreadOverlayGesture::kAnimation, AnimationCurve::easeOutCubic);
      } else {
        Q_EMIT dismissed();
      }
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
  // Kept from before the points are handled, so that several fingers in one event lead to at most
  // one setPulled() at the end.
  const double before = m_gesture->value();
  // A pull moves the value itself; the animation takes it from there.
  for (const QEventPoint& point : event->points()) {
    const int id = point.id();
    // The gesture works in the area's coordinates, while inTapRegion() is given the scene position
    // and maps it itself.
    const QPointF position = mapFromScene(point.scenePosition());
    switch (point.state()) {
      case QEventPoint::Pressed:
        // The list is measured at each press, before the gesture sees it; moves and releases do
        // not refresh these metrics.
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
  // An event that leaves the value alone must not write to the animation, which follow() may just
  // have started.
  if (m_gesture->value() != before) setPulled(m_gesture->value());
}

bool SketchThreadOverlayArea::childMouseEventFilter(QQuickItem* item, QEvent* event) {
  Q_UNUSED(item);
  if (event->isPointerEvent()) {
    observe(static_cast<QPointerEvent*>(event));
  }
  // Returning false leaves the event to the child, so buttons and lists keep working while the
  // area watches.
  return false;
}

void SketchThreadOverlayArea::mousePressEvent(QMouseEvent* event) {
  observe(event);
  // Accepting the press makes the area the grabber, so that the moves and the release come to it
  // as well.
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
