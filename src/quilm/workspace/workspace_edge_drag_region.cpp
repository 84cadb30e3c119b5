#include "quilm/workspace/workspace_edge_drag_region.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/motion/velocity_tracker.h"
#include "quilm/workspace/workspace_layout.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QStyleHints>
#include <QtQml/QQmlEngine>

#include <algorithm>
#include <vector>

namespace trevix {

namespace {

// The innermost items under the point, outermost first, in the order pointer delivery would try
// them: children from the top of the stack down, clipping respected.
bool collectPath(const QQuickItem* item, QPointF scenePosition, std::vector<QQuickItem*>& path) {
  const QList<QQuickItem*> items = item->childItems();
  std::vector<QQuickItem*> children(items.begin(), items.end());
  std::stable_sort(children.begin(), children.end(),
                   [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    QQuickItem* child = *it;
    if (!child->isVisible() || !child->isEnabled() || child->opacity() <= 0.0) continue;
    const bool inside = child->contains(child->mapFromScene(scenePosition));
    if (child->clip() && !inside) continue;
    path.push_back(child);
    if (collectPath(child, scenePosition, path) || inside) return true;
    path.pop_back();
  }
  return false;
}

bool isText(const QQuickItem* item) {
  return item->inherits("QQuickText") && !item->property("text").toString().isEmpty();
}

bool isEditable(const QQuickItem* item) {
  return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

bool isPlatformView(const QQuickItem* item) {
  return item->inherits("QQuickWebEngineView") || item->inherits("QQuickVideoOutput") ||
         item->property("quilmPlatformView").toBool();
}

bool handlesPointers(const QQuickItem* item) {
  bool hasHandlers = false;
  for (const QObject* child : item->children()) {
    if (!child->inherits("QQuickPointerHandler")) continue;
    hasHandlers = true;
    // A hover handler takes no presses.
    if (!child->inherits("QQuickHoverHandler") && child->property("enabled").toBool()) return true;
  }
  // Pointer handlers make their item accept every button: then only the handlers tell.
  if (hasHandlers) return false;
  return (item->acceptedMouseButtons() & Qt::LeftButton) || item->acceptTouchEvents();
}

bool scrollsSideways(const QQuickItem* item) {
  if (!item->property("interactive").toBool()) return false;
  // Flickable's directions: 0 automatic, 1 horizontal, 2 vertical, 3 both, 0xc automatic if
  // needed; every one but vertical lets it move sideways when the content is wider.
  const int direction = item->property("flickableDirection").toInt();
  if (direction == 2) return false;
  return item->property("contentWidth").toDouble() > item->width() + 0.5;
}

}  // namespace

bool edgeDragBlocked(const QQuickItem* region, QPointF scenePosition) {
  std::vector<QQuickItem*> path;
  collectPath(region, scenePosition, path);
  bool seenScrollView = false;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const QQuickItem* item = *it;
    if (isText(item) || isEditable(item) || isPlatformView(item)) return true;
    if (item->inherits("QQuickFlickable")) {
      if (scrollsSideways(item)) return true;
      // A list's own press handling does not count: it scrolls the other way.
      seenScrollView = true;
      continue;
    }
    if (!seenScrollView && handlesPointers(item)) return true;
  }
  return false;
}

struct WorkspaceEdgeDragRegion::Samples {
  VelocityTracker tracker;
};

WorkspaceEdgeDragRegion::~WorkspaceEdgeDragRegion() = default;

WorkspaceEdgeDragRegion::WorkspaceEdgeDragRegion(QQuickItem* parent)
    : QQuickItem(parent), m_samples(std::make_unique<Samples>()) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setFiltersChildMouseEvents(true);
}

void WorkspaceEdgeDragRegion::setLeftEnabled(bool enabled) {
  if (enabled == m_leftEnabled) return;
  m_leftEnabled = enabled;
  Q_EMIT enabledEdgesChanged();
}

void WorkspaceEdgeDragRegion::setRightEnabled(bool enabled) {
  if (enabled == m_rightEnabled) return;
  m_rightEnabled = enabled;
  Q_EMIT enabledEdgesChanged();
}

int WorkspaceEdgeDragRegion::paneAt(double x) const {
  if (m_leftEnabled && x < workspace_metrics::kEdgeZone) return 0;
  if (m_rightEnabled && x > width() - workspace_metrics::kEdgeZone) return 1;
  return -1;
}

// Samples are timed on the engine's clock, so tests drive the velocity with a ManualClock. The
// velocity is the least-squares fit of the last 100 ms of samples (VelocityTracker).
void WorkspaceEdgeDragRegion::sample(QPointF local) {
  const Instant now = [this] {
    if (QQmlEngine* engine = qmlEngine(this)) return QuilmServices::of(*engine).clock().now();
    return SystemClock().now();
  }();
  m_samples->tracker.addPosition(now, local);
}

double WorkspaceEdgeDragRegion::velocity() const {
  return m_samples->tracker.velocity().x();
}

bool WorkspaceEdgeDragRegion::tryBegin(QMouseEvent* event) {
  if (m_pane) return false;
  if (event->button() != Qt::LeftButton || event->buttons() != Qt::LeftButton) return false;
  const QPointF local = mapFromScene(event->scenePosition());
  const int pane = paneAt(local.x());
  if (pane < 0 || edgeDragBlocked(this, event->scenePosition())) return false;
  m_pane = pane;
  m_down = local;
  m_last = local;
  m_accepted = false;
  m_started = false;
  m_rejected = false;
  m_samples->tracker = VelocityTracker();
  sample(local);
  return true;
}

void WorkspaceEdgeDragRegion::move(QPointF scenePosition) {
  if (!m_pane) return;
  const QPointF local = mapFromScene(scenePosition);
  sample(local);
  if (!m_accepted) {
    // The platform's drag threshold, as for any drag; a move that goes vertical first is not ours.
    const double slop = QGuiApplication::styleHints()->startDragDistance();
    const QPointF moved = local - m_down;
    if (std::abs(moved.y()) > slop && std::abs(moved.y()) >= std::abs(moved.x())) {
      m_pane.reset();
      return;
    }
    if (std::abs(moved.x()) <= slop) return;
    m_accepted = true;
    // The first report covers the whole movement since the press.
    m_last = m_down;
  }
  const double dx = local.x() - m_last.x();
  m_last = local;
  if (m_rejected) return;
  const int pane = *m_pane;
  if (!m_started) {
    const double inward = pane == 0 ? dx : -dx;
    if (inward <= 0) {
      m_rejected = true;
      return;
    }
    m_started = true;
    Q_EMIT dragStarted(pane);
  }
  Q_EMIT dragUpdated(pane, dx);
}

void WorkspaceEdgeDragRegion::end(QPointF scenePosition) {
  if (!m_pane) return;
  sample(mapFromScene(scenePosition));
  const int pane = *m_pane;
  const bool started = m_started;
  const double speed = velocity();
  m_pane.reset();
  m_started = false;
  if (started) Q_EMIT dragEnded(pane, speed);
}

void WorkspaceEdgeDragRegion::cancel() {
  if (!m_pane) return;
  const int pane = *m_pane;
  const bool started = m_started;
  m_pane.reset();
  m_started = false;
  if (started) Q_EMIT dragCancelled(pane);
}

bool WorkspaceEdgeDragRegion::childMouseEventFilter(QQuickItem* item, QEvent* event) {
  Q_UNUSED(item);
  // Once the region holds the pointer itself, its own handlers follow it; events that reach the
  // content meanwhile (a layer appearing under the pointer) are not the drag's.
  if (m_ownsGrab) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      // Observed only: the child keeps the press until the movement is ours.
      tryBegin(static_cast<QMouseEvent*>(event));
      return false;
    case QEvent::MouseMove: {
      if (!m_pane) return false;
      auto* mouse = static_cast<QMouseEvent*>(event);
      const bool wasAccepted = m_accepted;
      move(mouse->scenePosition());
      if (m_accepted && !wasAccepted && !mouse->points().isEmpty()) {
        mouse->setExclusiveGrabber(mouse->points().first(), this);
        m_ownsGrab = true;
      }
      return m_accepted;
    }
    case QEvent::MouseButtonRelease: {
      if (!m_pane) return false;
      const bool accepted = m_accepted;
      if (accepted) {
        end(static_cast<QMouseEvent*>(event)->scenePosition());
      } else {
        m_pane.reset();
      }
      return accepted;
    }
    default:
      return false;
  }
}

void WorkspaceEdgeDragRegion::mousePressEvent(QMouseEvent* event) {
  // Nothing below took the press.
  if (!m_pane && !tryBegin(event)) {
    event->ignore();
    return;
  }
  m_ownsGrab = true;
  event->accept();
}

void WorkspaceEdgeDragRegion::mouseMoveEvent(QMouseEvent* event) {
  move(event->scenePosition());
}

void WorkspaceEdgeDragRegion::mouseReleaseEvent(QMouseEvent* event) {
  m_ownsGrab = false;
  end(event->scenePosition());
}

void WorkspaceEdgeDragRegion::mouseUngrabEvent() {
  m_ownsGrab = false;
  cancel();
}

}  // namespace trevix
