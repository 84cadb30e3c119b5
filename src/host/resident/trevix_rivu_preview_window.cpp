/*
 * Implements the preview window by turning Qt events into frames computed by the geometry rules. A
 * left press is classified by where it falls: drags and edge resizes are offered to the window
 * system and followed here only if it declines, phone resizes are followed here, and the rest goes
 * to the Quick scene. Mouse moves then compute each frame from the one stored at the press, and
 * the release clears that state. Resize and move events pull a visible window back onto its
 * screen, except while it is following the mouse itself.
 */
#include "resident/trevix_rivu_preview_window.h"

#include "resident/resident_preview_geometry.h"

#include <QtCore/QtMath>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QSurfaceFormat>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickPaintedItem>

#include <utility>

namespace trevix {

namespace {

// White at 36 % opacity, corner radius 2.
constexpr double kGripOpacity = 0.36;
// Half of the geometry's kGripHeight of 4, so a bar of that height ends in half circles.
constexpr double kGripRadius = 2;
// Has to stay above the startup view, which the service puts at 500, or the grip would be covered
// while the preview starts.
constexpr double kGripZ = 1000;

// The grip's look: a rounded bar.
class PreviewResizeGrip final : public QQuickPaintedItem {
 public:
  using QQuickPaintedItem::QQuickPaintedItem;
  void paint(QPainter* painter) override {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor::fromRgbF(1, 1, 1, kGripOpacity));
    painter->drawRoundedRect(boundingRect(), kGripRadius, kGripRadius);
  }
};

}  // namespace

// The order matters: the surface format counts only if set before the platform window is created,
// and the size must be set before place(), because the top right position depends on the width.
TrevixRivuPreviewWindow::TrevixRivuPreviewWindow(std::string presentation, double width,
                                                 double height)
    : m_presentation(std::move(presentation)) {
  QSurfaceFormat surface = format();
  surface.setAlphaBufferSize(8);
  setFormat(surface);
  setColor(Qt::transparent);
  setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  setTitle(QStringLiteral("Trevix Rivu Preview"));
  const QSizeF minimum = minimumContentSize();
  const QSizeF maximum = maximumContentSize();
  // Rounds inwards, so that the whole-pixel limits never leave the exact range: 626.3 becomes 627
  // as a minimum but 626 as a maximum.
  setMinimumSize(QSize(qCeil(minimum.width()), qCeil(minimum.height())));
  setMaximumSize(QSize(qFloor(maximum.width()), qFloor(maximum.height())));
  setContentSize(width, height);
  place(std::nullopt);
}

// Both items are children of contentItem(), which goes with the base class. Deleting them here,
// while it still lives, takes them out of it first; without a grip both pointers are null and
// nothing happens.
TrevixRivuPreviewWindow::~TrevixRivuPreviewWindow() {
  delete m_gripArea;
  delete m_grip;
}

QSizeF TrevixRivuPreviewWindow::minimumContentSize() const {
  return ResidentPreviewGeometry::minimumContentSize(m_presentation);
}

QSizeF TrevixRivuPreviewWindow::maximumContentSize() const {
  return ResidentPreviewGeometry::maximumContentSize(m_presentation);
}

void TrevixRivuPreviewWindow::setContentSize(double width, double height) {
  const QSizeF size = ResidentPreviewGeometry::contentSize(m_presentation, width, height);
  resize(qRound(size.width()), qRound(size.height()));
}

std::optional<QRectF> TrevixRivuPreviewWindow::availableArea() const {
  // The screen of the first visible window that is not a preview, else the primary one.
  QScreen* chosen = nullptr;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    // Previews are skipped so that a new one opens beside the application's window instead of
    // following another preview.
    if (window == this || qobject_cast<const TrevixRivuPreviewWindow*>(window)) continue;
    if (!window->isVisible()) continue;
    chosen = window->screen();
    break;
  }
  if (!chosen) chosen = QGuiApplication::primaryScreen();
  if (!chosen) return std::nullopt;
  return QRectF(chosen->availableGeometry());
}

void TrevixRivuPreviewWindow::place(std::optional<QPointF> requested) {
  const std::optional<QRectF> area = availableArea();
  // With no screen at all the window keeps the position it has.
  if (!area) return;
  const QPointF origin = ResidentPreviewGeometry::placement(*area, QSizeF(size()), requested);
  setPosition(qRound(origin.x()), qRound(origin.y()));
}

// Turns a bottom-up y into Qt's top-down one. QRect::bottom() is the last row inside the
// rectangle, hence the + 1: on a primary screen of 1080 rows starting at 0, a window 904 high with
// y = 100 gets the top 1079 + 1 - 100 - 904 = 76.
void TrevixRivuPreviewWindow::placeAtScreenPoint(double x, double y) {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return;
  // Converted once, here: the rest of the window's rules are Qt's top-down ones.
  const double top = primary->geometry().bottom() + 1 - y - height();
  place(QPointF(x, top));
}

void TrevixRivuPreviewWindow::installResizeGrip() {
  if (m_presentation != "phone" || m_grip) return;
  auto* grip = new PreviewResizeGrip(contentItem());
  grip->setObjectName(QString::fromLatin1(kGripName));
  // Above whatever the preview draws.
  grip->setZ(kGripZ);
  m_grip = grip;
  // The grip's hit area shows the up-down resize cursor; the press itself is the window's.
  m_gripArea = new QQuickItem(contentItem());
  m_gripArea->setZ(kGripZ);
  m_gripArea->setCursor(Qt::SizeVerCursor);
  layoutGrip();
}

void TrevixRivuPreviewWindow::layoutGrip() {
  // The hit area is created together with the grip, so this one check covers both; resize events
  // also arrive before a grip is installed and for desktops.
  if (!m_grip) return;
  const QRectF rect = ResidentPreviewGeometry::gripRect(QSizeF(size()));
  m_grip->setPosition(rect.topLeft());
  m_grip->setSize(rect.size());
  const QRectF area = ResidentPreviewGeometry::gripHitArea(QSizeF(size()));
  m_gripArea->setPosition(area.topLeft());
  m_gripArea->setSize(area.size());
}

void TrevixRivuPreviewWindow::resizeEvent(QResizeEvent* event) {
  QQuickWindow::resizeEvent(event);
  layoutGrip();
  holdOnScreen();
}

void TrevixRivuPreviewWindow::moveEvent(QMoveEvent* event) {
  QQuickWindow::moveEvent(event);
  holdOnScreen();
}

// A tracked drag or edge resize is left out for the same reason as a phone resize: mouseMoveEvent
// has already constrained the frame it sets.
void TrevixRivuPreviewWindow::holdOnScreen() {
  // On Wayland the compositor alone places windows; a phone resize holds its own frames.
  if (!isVisible() || isResizingPhone() || m_trackStartFrame ||
      QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
    return;
  }
  const QScreen* shown = screen();
  if (!shown) return;
  const QRect held =
      ResidentPreviewGeometry::constrained(QRectF(geometry()), QRectF(shown->availableGeometry()))
          .toRect();
  // setGeometry brings further move and resize events, which lead back here; the comparison ends
  // that loop once the frame fits.
  if (held != geometry()) setGeometry(held);
}

void TrevixRivuPreviewWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QQuickWindow::mousePressEvent(event);
    return;
  }
  const ResidentPreviewGeometry::PressAction action =
      ResidentPreviewGeometry::pressAt(m_presentation, QSizeF(size()), event->position());
  switch (action.press) {
    case ResidentPreviewGeometry::Press::edgeResize:
      // startSystemResize returns false where the platform has no resize of its own; only then
      // does the window follow the mouse itself.
      if (!startSystemResize(action.edges)) track(event, action.edges);
      event->accept();
      return;
    case ResidentPreviewGeometry::Press::phoneResize:
      // The start frame and start y are set and cleared together; isResizingPhone() looks at the
      // frame alone.
      m_resizeStartFrame = QRectF(geometry());
      m_resizeStartY = event->globalPosition().y();
      event->accept();
      return;
    case ResidentPreviewGeometry::Press::drag:
      // Empty edges are what tells mouseMoveEvent to move the frame instead of resizing it.
      if (!startSystemMove()) track(event, {});
      event->accept();
      return;
    case ResidentPreviewGeometry::Press::content:
      break;
  }
  QQuickWindow::mousePressEvent(event);
}

void TrevixRivuPreviewWindow::track(QMouseEvent* event, Qt::Edges edges) {
  m_trackStartFrame = QRectF(geometry());
  // Global, because a position relative to the window would shift as the window moves under the
  // mouse.
  m_trackStartPoint = event->globalPosition();
  m_trackEdges = edges;
}

void TrevixRivuPreviewWindow::mouseMoveEvent(QMouseEvent* event) {
  if (m_trackStartFrame) {
    // Measured from the press, not from the last event, so rounding to whole pixels does not add
    // up: a drag begun at x = 100 with the mouse now 30 further right gives 130, however many
    // events came between.
    const QPointF movement = event->globalPosition() - m_trackStartPoint;
    QRectF frame = m_trackEdges ? ResidentPreviewGeometry::edgeResizeStep(
                                      *m_trackStartFrame, movement, m_trackEdges,
                                      minimumContentSize(), maximumContentSize())
                                : m_trackStartFrame->translated(movement);
    if (const QScreen* shown = screen()) {
      frame = ResidentPreviewGeometry::constrained(frame, QRectF(shown->availableGeometry()));
    }
    setGeometry(frame.toRect());
    event->accept();
    return;
  }
  if (!m_resizeStartFrame || !m_resizeStartY) {
    QQuickWindow::mouseMoveEvent(event);
    return;
  }
  QRectF frame = ResidentPreviewGeometry::phoneResizeStep(
      *m_resizeStartFrame, *m_resizeStartY, event->globalPosition().y(), minimumContentSize(),
      maximumContentSize());
  if (const std::optional<QRectF> area = availableArea()) {
    frame = ResidentPreviewGeometry::constrained(frame, *area);
  }
  setGeometry(frame.toRect());
  event->accept();
}

void TrevixRivuPreviewWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (m_trackStartFrame) {
    m_trackStartFrame.reset();
    event->accept();
    return;
  }
  // Neither state is set when the press went to the content or to the window system, so the
  // release belongs to the base class.
  if (!m_resizeStartFrame) {
    QQuickWindow::mouseReleaseEvent(event);
    return;
  }
  m_resizeStartFrame.reset();
  m_resizeStartY.reset();
  event->accept();
}

}  // namespace trevix
