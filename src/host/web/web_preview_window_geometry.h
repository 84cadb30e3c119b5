#pragma once

// The frame rules of the title-less web preview and startup windows, as pure functions over
// Qt's coordinates (y grows downwards): which edges a press resizes, how a frame is kept on a
// screen, and the sizes and placement of a new window.
//
// Lifetime: plain functions. Runs anywhere.

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <optional>
#include <string>

namespace trevix {

// The edges a resize moves, with the values the window's edge set carries.
enum WindowEdge : unsigned { kEdgeLeft = 1, kEdgeRight = 2, kEdgeBottom = 4, kEdgeTop = 8 };
using WindowEdges = unsigned;

inline constexpr double kWindowEdgeMargin = 8;
inline constexpr double kToolbarCornerSize = 16;

// The resize zone under a point of the content. `cornerEdges` is what the content's own corner
// zones (the toolbar's and the device frame's) give for the point, 0 when they miss; otherwise
// the 8-point margins decide, left before right and bottom before top when the window is too
// small for both.
WindowEdges resizeEdges(QPointF point, QSizeF contentSize, WindowEdges cornerEdges = 0);

// The corner band of `rect` that holds the point, as the edges it resizes; 0 off the corners.
WindowEdges cornerEdges(QPointF point, const QRectF& rect, double cornerSize);
// The device frame's corner size: 58 for a phone, 26 otherwise, at most half the frame's sides.
double deviceCornerSize(const QRectF& deviceFrame, const std::string& presentation);

// The frame kept 8 points inside the visible area, never larger than it; unchanged when there
// is no screen or the window keeps an exact viewport.
QRectF constrainedFrame(const QRectF& frame, std::optional<QRectF> visibleArea,
                        bool keepsExactViewport = false);

// The frame that a resize from `start` by the mouse's total movement gives, within the limits.
QRectF resizedFrame(const QRectF& start, QPointF movement, WindowEdges edges, QSizeF minimum,
                    QSizeF maximum);

// A startup window: content of the requested size plus the bezel allowance and the toolbar
// column, its limits, and its size and position centred in the visible area inset by 24.
struct WindowSizing {
  QSizeF content;
  QSizeF minimum;
  QSizeF maximum;
};
WindowSizing startupWindowSizing(const std::string& presentation, QSizeF requested);
QRectF centredStartupFrame(QSizeF size, const QRectF& visibleArea);

// A web preview window around a viewport: the inset (24 phone, 20 desktop), the 8-point gap and
// the 56-point toolbar column; and a new window's placement in the visible area inset by 24.
WindowSizing webPreviewWindowSizing(const std::string& presentation, QSizeF viewport);
QRectF placedWebPreviewFrame(QSizeF size, const QRectF& visibleArea);

}  // namespace trevix
