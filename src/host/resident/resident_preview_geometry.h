#pragma once

// The geometry rules of a resident preview window: its content size per presentation, where it
// is placed on a screen, and what a press at a point of it does (drag, resize, or the content's).
// Rectangles and points are Qt's (origin top-left, y downwards); the rules that count "above the
// bottom" count up from the content's height.

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <optional>
#include <string_view>

namespace trevix {

struct ResidentPreviewGeometry {
  static constexpr double kPhoneWidth = 433;
  static constexpr double kPhoneHeight = 904;
  static constexpr double kPhoneMinimumScale = 300.0 / 433.0;
  static constexpr double kPhoneMaximumScale = 1320.0 / 904.0;
  static constexpr double kPhoneDeviceWidth = 432;
  static constexpr double kPhoneBezel = 15;
  static constexpr double kGripWidth = 48;
  static constexpr double kGripHeight = 4;
  static constexpr double kGripBottom = 16;
  static constexpr double kGripHitLow = 2;
  static constexpr double kGripHitHigh = 34;
  static constexpr double kDesktopEdge = 10;
  static constexpr double kDesktopDragBand = 20;
  static constexpr QSizeF kDesktopMinimum{600, 420};
  static constexpr QSizeF kDesktopMaximum{1920, 1200};
  static constexpr double kScreenMargin = 12;

  // The content size of a window asked for `width` × `height`.
  static QSizeF contentSize(std::string_view presentation, double width, double height);
  static QSizeF minimumContentSize(std::string_view presentation);
  static QSizeF maximumContentSize(std::string_view presentation);

  // The frame's new top-left on a screen whose available area is `available`: at the top right
  // corner, or at `requested`, then held inside the area less its margin (a frame larger than
  // the area keeps to its left or top edge).
  static QPointF placement(const QRectF& available, QSizeF frame, std::optional<QPointF> requested);
  // The same hold for a frame being resized; an axis that does not fit is left alone.
  static QRectF constrained(const QRectF& frame, const QRectF& available);

  // What a left press does at a point of the content.
  enum class Press { content, drag, phoneResize, edgeResize };
  struct PressAction {
    Press press = Press::content;
    Qt::Edges edges{};
  };
  static PressAction pressAt(std::string_view presentation, QSizeF content, QPointF point);
  // The grip's rectangle and its hit area (also its cursor area) on a phone's content.
  static QRectF gripRect(QSizeF content);
  static QRectF gripHitArea(QSizeF content);

  // One step of a phone's proportional resize: the frame when it began, the mouse's global y then
  // and now; the top edge and the horizontal centre stay.
  // One step of a desktop's edge resize by the mouse's movement since it began: each moved edge
  // follows the mouse within the limits, the opposite edge stays.
  static QRectF edgeResizeStep(const QRectF& startFrame, QPointF movement, Qt::Edges edges,
                               QSizeF minimum, QSizeF maximum);
  static QRectF phoneResizeStep(const QRectF& startFrame, double startY, double y, QSizeF minimum,
                                QSizeF maximum);
};

}  // namespace trevix
