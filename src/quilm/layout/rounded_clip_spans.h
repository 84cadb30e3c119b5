#pragma once

// The pieces that draw a rounded rectangle out of a rectangular picture without a mask: a
// rectangle per pixel row of the corners and one for the middle, fully covered, and the edge
// pixels of the arcs at the share of them inside the shape. Every renderer draws these, the
// software one included, which clips to rectangles only and runs no shader effects.

#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <vector>

namespace trevix {

struct RoundedClipSpan {
  QRectF rect;
  // Sixteenths of the pixel inside the shape, 1 to 16; 16 for fully covered rows.
  int coverage = 16;
  friend bool operator==(const RoundedClipSpan&, const RoundedClipSpan&) = default;
};

// The spans of a rectangle of `size` with corners of `radius` (at most half the shorter side), on
// a grid of `pixelRatio` device pixels per unit; rectangles in units, none overlapping. Nothing
// for an empty size; one span for square corners.
std::vector<RoundedClipSpan> roundedClipSpans(QSizeF size, double radius, double pixelRatio);

}  // namespace trevix
