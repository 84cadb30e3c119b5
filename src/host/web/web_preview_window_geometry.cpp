/*
 * Computes the sizes, positions and resize edges of the frameless preview windows from plain
 * numbers, with no window or screen object involved. A press is turned into edges by cornerEdges,
 * whose result resizeEdges takes as an override, and resizedFrame turns those edges and the mouse
 * movement into a new frame. The two sizing functions wrap a viewport in bezel and toolbar, and
 * the two placement functions shrink such a size to the screen and centre it. No state is kept
 * between calls.
 */
#include "web/web_preview_window_geometry.h"

#include <algorithm>

namespace trevix {

namespace {

constexpr double kToolbarColumn = 56 + 8;  // the toolbar and its gap
constexpr double kPlacementInset = 24;

}  // namespace

// A hit on a corner zone wins outright. Otherwise the two axes are decided separately, so one
// point can give two edges: in a 478 x 868 window, (3, 865) gives left and bottom, 1 | 4 = 5.
WindowEdges resizeEdges(QPointF point, QSizeF contentSize, WindowEdges corner) {
  if (corner != 0) return corner;
  WindowEdges edges = 0;
  if (point.x() < kWindowEdgeMargin) {
    edges |= kEdgeLeft;
  } else if (point.x() > contentSize.width() - kWindowEdgeMargin) {
    edges |= kEdgeRight;
  }
  if (point.y() > contentSize.height() - kWindowEdgeMargin) {
    edges |= kEdgeBottom;
  } else if (point.y() < kWindowEdgeMargin) {
    edges |= kEdgeTop;
  }
  return edges;
}

// Both axes must hit a band, so a point halfway along a side gives 0. With a 100 x 100 rect at the
// origin and size 16, (5, 90) gives left and bottom, while (5, 50) gives 0.
WindowEdges cornerEdges(QPointF point, const QRectF& rect, double size) {
  if (!rect.contains(point)) return 0;
  const bool left = point.x() < rect.left() + size;
  const bool right = !left && point.x() > rect.right() - size;
  const bool top = point.y() < rect.top() + size;
  const bool bottom = !top && point.y() > rect.bottom() - size;
  if (!(left || right) || !(top || bottom)) return 0;
  return (left ? kEdgeLeft : kEdgeRight) | (top ? kEdgeTop : kEdgeBottom);
}

// The cap at half of each side keeps opposite corner bands from overlapping: a phone frame of 100
// x 80 gets 40, not 58.
double deviceCornerSize(const QRectF& deviceFrame, const std::string& presentation) {
  const double size = presentation == "phone" ? 58 : 26;
  return std::min({size, deviceFrame.width() / 2, deviceFrame.height() / 2});
}

QRectF constrainedFrame(const QRectF& frame, std::optional<QRectF> visibleArea,
                        bool keepsExactViewport) {
  if (keepsExactViewport || !visibleArea) return frame;
  const QRectF area = visibleArea->adjusted(kWindowEdgeMargin, kWindowEdgeMargin,
                                            -kWindowEdgeMargin, -kWindowEdgeMargin);
  const double width = std::min(frame.width(), area.width());
  const double height = std::min(frame.height(), area.height());
  // The far limit is applied last. On a screen 1000 wide the area runs from 8 to 992, so a frame
  // 300 wide at x = 900 moves to 992 - 300 = 692.
  const double x = std::min(std::max(frame.x(), area.left()), area.right() - width);
  const double y = std::min(std::max(frame.y(), area.top()), area.bottom() - height);
  return {x, y, width, height};
}

QRectF resizedFrame(const QRectF& start, QPointF movement, WindowEdges edges, QSizeF minimum,
                    QSizeF maximum) {
  const auto clamp = [](double value, double low, double high) {
    return std::min(high, std::max(low, value));
  };
  QRectF frame = start;
  if (edges & kEdgeLeft) {
    const double width = clamp(start.width() - movement.x(), minimum.width(), maximum.width());
    // The right edge stays fixed even when the width is clamped: from x = 100 and width 500, a
    // movement of 200 with a minimum of 384 gives width 384 and x = 216. setX must come before
    // setWidth, because QRectF::setX changes the width to hold the right edge.
    frame.setX(start.right() - width);
    frame.setWidth(width);
  } else if (edges & kEdgeRight) {
    frame.setWidth(clamp(start.width() + movement.x(), minimum.width(), maximum.width()));
  }
  if (edges & kEdgeTop) {
    const double height = clamp(start.height() - movement.y(), minimum.height(), maximum.height());
    frame.setY(start.bottom() - height);
    frame.setHeight(height);
  } else if (edges & kEdgeBottom) {
    frame.setHeight(clamp(start.height() + movement.y(), minimum.height(), maximum.height()));
  }
  return frame;
}

// The toolbar column widens the window but adds no height: a 390 x 844 phone request gives content
// of 390 + 24 + 64 = 478 by 868.
WindowSizing startupWindowSizing(const std::string& presentation, QSizeF requested) {
  const bool phone = presentation == "phone";
  const double bezel = phone ? 24 : 20;  // twice the view's bezel inset
  const QSizeF minimum = phone ? QSizeF(320, 568) : QSizeF(600, 420);
  return {QSizeF(requested.width() + bezel + kToolbarColumn, requested.height() + bezel),
          QSizeF(minimum.width() + bezel + kToolbarColumn, minimum.height() + bezel),
          QSizeF(1920 + bezel + kToolbarColumn, 1200 + bezel)};
}

QRectF centredStartupFrame(QSizeF size, const QRectF& visibleArea) {
  const QRectF area = visibleArea.adjusted(kPlacementInset, kPlacementInset, -kPlacementInset,
                                           -kPlacementInset);
  const QSizeF fitted(std::min(size.width(), area.width()), std::min(size.height(), area.height()));
  return {area.center().x() - fitted.width() / 2, area.center().y() - fitted.height() / 2,
          fitted.width(), fitted.height()};
}

WindowSizing webPreviewWindowSizing(const std::string& presentation, QSizeF viewport) {
  const double inset = presentation == "phone" ? 24 : 20;
  return {QSizeF(viewport.width() + inset + kToolbarColumn, viewport.height() + inset),
          QSizeF(inset + 320 + kToolbarColumn, inset + 240),
          QSizeF(inset + 4096 + kToolbarColumn, inset + 2160)};
}

QRectF placedWebPreviewFrame(QSizeF size, const QRectF& visibleArea) {
  const QRectF area = visibleArea.adjusted(kPlacementInset, kPlacementInset, -kPlacementInset,
                                           -kPlacementInset);
  const QSizeF fitted(std::min(size.width(), area.width()), std::min(size.height(), area.height()));
  // A 1364 x 820 window on a 1440 x 900 screen lands at x = 720 - 682 = 38 and y = 450 - 410 = 40.
  return {std::max(area.left(), area.center().x() - fitted.width() / 2),
          std::max(area.top(), area.center().y() - fitted.height() / 2), fitted.width(),
          fitted.height()};
}

}  // namespace trevix
