/*
 * Computes the sizes, positions and press zones of a preview window from plain rectangles, holding
 * no state. A phone keeps one aspect ratio and is sized by a single scale, while a desktop's width
 * and height vary independently. A press is first sorted into a drag, a phone resize or an edge
 * resize; the two step functions then work out the new frame from the frame at the start of the
 * gesture and the pointer's movement.
 */
#include "resident/resident_preview_geometry.h"

#include <algorithm>

namespace trevix {

namespace {

// The match is exact, so any other text, "Phone" included, is treated as desktop.
bool isPhone(std::string_view presentation) {
  return presentation == "phone";
}

// Held inside low…high; an empty range keeps to low.
double holdInside(double value, double low, double high) {
  // std::clamp is undefined when high is below low, which happens when a frame is larger than its
  // area. With low 10 and high -40 the result is 10, so the left or top edge stays in view.
  if (high < low) return low;
  return std::clamp(value, low, high);
}

bool inside(const QRectF& rect, QPointF point) {
  return point.x() >= rect.left() && point.x() <= rect.right() && point.y() >= rect.top() &&
         point.y() <= rect.bottom();
}

}  // namespace

QSizeF ResidentPreviewGeometry::contentSize(std::string_view presentation, double width,
                                            double height) {
  if (!isPhone(presentation)) {
    return {std::min(std::max(width, kDesktopMinimum.width()), kDesktopMaximum.width()),
            std::min(std::max(height, kDesktopMinimum.height()), kDesktopMaximum.height())};
  }
  // The larger ratio wins, so the phone covers the request both ways unless the scale limits
  // intervene: ratios of 1.2 and 0.9 ask for 1.2.
  const double scale = std::clamp(std::max(width / kPhoneWidth, height / kPhoneHeight),
                                  kPhoneMinimumScale, kPhoneMaximumScale);
  return {kPhoneWidth * scale, kPhoneHeight * scale};
}

QSizeF ResidentPreviewGeometry::minimumContentSize(std::string_view presentation) {
  // The request passes through contentSize, so the limit keeps the phone's aspect ratio and scale
  // range.
  return isPhone(presentation) ? contentSize(presentation, 300, 560) : kDesktopMinimum;
}

QSizeF ResidentPreviewGeometry::maximumContentSize(std::string_view presentation) {
  return isPhone(presentation) ? contentSize(presentation, 680, 1320) : kDesktopMaximum;
}

QPointF ResidentPreviewGeometry::placement(const QRectF& available, QSizeF frame,
                                           std::optional<QPointF> requested) {
  const QRectF area =
      available.adjusted(kScreenMargin, kScreenMargin, -kScreenMargin, -kScreenMargin);
  // Without a request the frame goes to the top right corner of the area.
  const QPointF wanted = requested.value_or(QPointF(area.right() - frame.width(), area.top()));
  return {holdInside(wanted.x(), area.left(), area.right() - frame.width()),
          holdInside(wanted.y(), area.top(), area.bottom() - frame.height())};
}

QRectF ResidentPreviewGeometry::constrained(const QRectF& frame, const QRectF& available) {
  const QRectF area =
      available.adjusted(kScreenMargin, kScreenMargin, -kScreenMargin, -kScreenMargin);
  QRectF held = frame;
  // Each axis moves only if the frame fits it; an oversized one keeps its position, unlike in
  // placement. In an area from 10 to 500, a frame 200 wide at 400 moves to 300.
  if (frame.width() <= area.width()) {
    held.moveLeft(std::min(area.right() - frame.width(), std::max(frame.left(), area.left())));
  }
  if (frame.height() <= area.height()) {
    held.moveTop(std::min(area.bottom() - frame.height(), std::max(frame.top(), area.top())));
  }
  return held;
}

QRectF ResidentPreviewGeometry::gripRect(QSizeF content) {
  return {(content.width() - kGripWidth) / 2, content.height() - kGripBottom - kGripHeight,
          kGripWidth, kGripHeight};
}

QRectF ResidentPreviewGeometry::gripHitArea(QSizeF content) {
  // Both hit limits are distances up from the content's bottom, so the area ends kGripHitLow above
  // it.
  return {(content.width() - kGripWidth) / 2, content.height() - kGripHitHigh, kGripWidth,
          kGripHitHigh - kGripHitLow};
}

ResidentPreviewGeometry::PressAction ResidentPreviewGeometry::pressAt(std::string_view presentation,
                                                                      QSizeF content,
                                                                      QPointF point) {
  const double w = content.width();
  const double h = content.height();
  const double x = point.x();
  const double y = point.y();
  if (!isPhone(presentation)) {
    Qt::Edges edges;
    // One horizontal and one vertical edge can combine into a corner. Where the bands overlap in a
    // tiny window, left wins over right and bottom over top.
    if (x <= kDesktopEdge) {
      edges |= Qt::LeftEdge;
    } else if (x >= w - kDesktopEdge) {
      edges |= Qt::RightEdge;
    }
    if (y >= h - kDesktopEdge) {
      edges |= Qt::BottomEdge;
    } else if (y <= kDesktopEdge) {
      edges |= Qt::TopEdge;
    }
    if (edges) return {Press::edgeResize, edges};
    const QRectF outer =
        QRectF(0, 0, w, h).adjusted(kDesktopEdge, kDesktopEdge, -kDesktopEdge, -kDesktopEdge);
    const QRectF inner =
        QRectF(0, 0, w, h)
            .adjusted(kDesktopDragBand, kDesktopDragBand, -kDesktopDragBand, -kDesktopDragBand);
    if (inside(outer, point) && !inside(inner, point)) return {Press::drag};
    return {};
  }
  // Tested before the bezel, so resizing wins wherever the grip's hit area overlaps the frame.
  if (inside(gripHitArea(content), point)) return {Press::phoneResize};
  // The smaller ratio makes the phone fit both ways. The device is then centred in the content,
  // and only the ring between its outline and its screen drags.
  const double scale = std::min(w / kPhoneWidth, h / kPhoneHeight);
  if (scale <= 0) return {};
  const QSizeF device(kPhoneDeviceWidth * scale, kPhoneHeight * scale);
  const QRectF frame((w - device.width()) / 2, (h - device.height()) / 2, device.width(),
                     device.height());
  const double bezel = kPhoneBezel * scale;
  const QRectF screen = frame.adjusted(bezel, bezel, -bezel, -bezel);
  if (inside(frame, point) && !inside(screen, point)) return {Press::drag};
  return {};
}

QRectF ResidentPreviewGeometry::phoneResizeStep(const QRectF& startFrame, double startY, double y,
                                                QSizeF minimum, QSizeF maximum) {
  // The larger ratio is needed for both minimums to hold, and the smaller one below for both
  // maximums. The start frame must have a width and height above zero, as both are divisors.
  const double smallest =
      std::max(minimum.width() / startFrame.width(), minimum.height() / startFrame.height());
  const double largest =
      std::min(maximum.width() / startFrame.width(), maximum.height() / startFrame.height());
  // Dragging the grip down by d points adds d points of height.
  const double asked = (startFrame.height() + (y - startY)) / startFrame.height();
  const double scale = std::min(largest, std::max(smallest, asked));
  const QSizeF size(startFrame.width() * scale, startFrame.height() * scale);
  // The top stays put and the width grows equally to both sides. A 300 by 600 frame dragged down
  // by 60 gets scale 1.1 if the limits allow: 330 by 660, with its left edge 15 further left.
  return {startFrame.center().x() - size.width() / 2, startFrame.top(), size.width(),
          size.height()};
}

QRectF ResidentPreviewGeometry::edgeResizeStep(const QRectF& startFrame, QPointF movement,
                                               Qt::Edges edges, QSizeF minimum, QSizeF maximum) {
  const auto clamp = [](double value, double low, double high) {
    return std::min(high, std::max(low, value));
  };
  // `movement` counts from the start of the gesture, so every step begins again at the start frame
  // and clamped steps don't accumulate.
  QRectF frame = startFrame;
  if (edges & Qt::LeftEdge) {
    frame.setWidth(clamp(startFrame.width() - movement.x(), minimum.width(), maximum.width()));
    // setWidth keeps the left edge, so the right one has to be put back afterwards. From left 100
    // and width 400, a movement of -50 gives width 450 and, with right back at 500, left 50. At a
    // minimum width the left edge stops instead of pushing the window along.
    frame.moveRight(startFrame.right());
  } else if (edges & Qt::RightEdge) {
    frame.setWidth(clamp(startFrame.width() + movement.x(), minimum.width(), maximum.width()));
  }
  if (edges & Qt::TopEdge) {
    frame.setHeight(clamp(startFrame.height() - movement.y(), minimum.height(), maximum.height()));
    frame.moveBottom(startFrame.bottom());
  } else if (edges & Qt::BottomEdge) {
    frame.setHeight(clamp(startFrame.height() + movement.y(), minimum.height(), maximum.height()));
  }
  return frame;
}

}  // namespace trevix
