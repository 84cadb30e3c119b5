#include "quilm/layout/rounded_clip_spans.h"

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {

// Samples per pixel side: 4 × 4 gives coverage in sixteenths.
constexpr int kSamples = 4;

// Whether the point (device pixels) lies in the rounded rectangle w × h with corner radius r.
bool insideRounded(double x, double y, double w, double h, double r) {
  const double dx = std::max({r - x, 0.0, x - (w - r)});
  const double dy = std::max({r - y, 0.0, y - (h - r)});
  return dx * dx + dy * dy <= r * r;
}

int pixelCoverage(double left, double top, double w, double h, double r) {
  int inside = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double x = left + (sx + 0.5) / kSamples;
      const double y = top + (sy + 0.5) / kSamples;
      if (insideRounded(x, y, w, h, r)) ++inside;
    }
  }
  return inside;
}

}  // namespace

std::vector<RoundedClipSpan> roundedClipSpans(QSizeF size, double radius, double pixelRatio) {
  std::vector<RoundedClipSpan> spans;
  if (!(size.width() > 0) || !(size.height() > 0)) return spans;
  const double ratio = pixelRatio > 0 ? pixelRatio : 1.0;
  const double w = size.width() * ratio;
  const double h = size.height() * ratio;
  const double r = std::clamp(radius * ratio, 0.0, std::min(w, h) / 2);
  // Rows and columns that the arcs reach, from each edge; the rest is covered.
  const int rows = std::min(static_cast<int>(std::ceil(r)), static_cast<int>(h / 2));
  const int columns = std::min(static_cast<int>(std::ceil(r)), static_cast<int>(w / 2));
  const auto add = [&](double x, double y, double width, double height, int coverage) {
    spans.push_back({QRectF(x / ratio, y / ratio, width / ratio, height / ratio), coverage});
  };
  if (rows == 0 || columns == 0) {
    add(0, 0, w, h, kSamples * kSamples);
    return spans;
  }
  for (int row = 0; row < rows; ++row) {
    // The top row and its mirror at the bottom share their coverage.
    for (const double top : {double(row), h - row - 1}) {
      int full = columns;
      for (int column = 0; column < columns; ++column) {
        const int coverage = pixelCoverage(column, top, w, h, r);
        if (coverage == kSamples * kSamples) {
          full = column;
          break;
        }
        if (coverage == 0) continue;
        add(column, top, 1, 1, coverage);
        add(w - column - 1, top, 1, 1, coverage);
      }
      add(full, top, w - 2 * full, 1, kSamples * kSamples);
    }
  }
  if (h - 2 * rows > 0) add(0, rows, w, h - 2 * rows, kSamples * kSamples);
  return spans;
}

}  // namespace trevix
