#pragma once

// The numbers of the appearance editor's colour carousel: a rotation value whose integer
// positions are ring pages (it may run beyond the ring while the user turns it), the page a drag
// or fling settles on, where each swatch stands and how large it is, the centre tile's turn from
// one colour to the next, and the shape of the next colour sweeping over the tile. The view
// binds these and animates the rotation value; it decides nothing itself.

#include <cstdint>

namespace trevix {

struct ProjectColorCarousel {
  static constexpr double kHeight = 132;
  static constexpr double kOrbitWidth = 440;
  static constexpr double kSwatchSide = 54;
  static constexpr double kFlingVelocity = 300;  // logical pixels per second
  static constexpr int kSettleMilliseconds = 280;
  static constexpr int kPressMilliseconds = 100;
  static constexpr double kPressedScale = 0.95;
  static constexpr double kCenterFrame = 104;
  static constexpr double kCenterFrameRadius = 30;
  static constexpr double kCenterFrameBorder = 3;
  static constexpr double kCenterTile = 88;
  static constexpr double kCenterTileRadius = 24;
  static constexpr double kCenterGlyph = 48;
  static constexpr double kCenterImageRadius = 14;
  static constexpr double kBadge = 38;
  static constexpr double kBadgeBorder = 4.5;
  static constexpr double kBadgeIcon = 25;
  static constexpr double kBadgeOverlap = 5;
  static constexpr double kCenterMargin = 5;

  // One fifth of the width, within 48 to 100.
  static double pageWidth(double availableWidth);
  // The value rounded to the nearest page, halves away from zero.
  static int nearestPage(double value);
  // Where a drag that ends at `value` with horizontal `velocity` settles: a fling to the left the
  // next page up, to the right the next one down, else the nearest.
  static int settlePage(double value, double velocity);
  // The ring page of any index (modulo the ring, never negative).
  static int wrapPage(int page);
  // The first and last page index drawn around `value`.
  static int firstDrawnPage(double value);
  static int lastDrawnPage(double value);

  struct Swatch {
    bool visible = false;
    double scale = 0;
    // Horizontal shift from the centre (signed) and upward shift, in logical pixels.
    double dx = 0;
    double dy = 0;
    double side = 0;
    double radius = 0;
  };
  static Swatch swatch(int page, double value);

  // The centre tile while the ring turns: the colours it blends from and to and how far.
  struct Turn {
    int fromPage = 0;
    int toPage = 0;
    double progress = 0;  // 0 to 1
    bool forward = true;
    std::uint32_t fromColor = 0;
    std::uint32_t toColor = 0;
    std::uint32_t ringColor = 0;  // the frame's and the badge's
  };
  // `direction` is the last direction of travel: +1, -1 or 0 when none is known yet.
  static Turn turn(double value, int direction);
  // The direction after the value moved from `previous` to `value` (unchanged below 0.0001).
  static int direction(double previous, double value, int lastDirection);

  // The next colour's area over a tile of width w and height h at `progress` (0 to 1): a closed
  // path from (w, 0) to (x, 0), two cubic curves down to (x, h), then to (w, h). Mirrored
  // horizontally when the turn goes backward.
  struct Sweep {
    bool empty = true;
    double edgeX = 0;
    // The curves' control and end points: c1, c2, mid; then c3, c4 to (edgeX, h).
    double c1x = 0, c1y = 0, c2x = 0, c2y = 0, midX = 0, midY = 0;
    double c3x = 0, c3y = 0, c4x = 0, c4y = 0;
  };
  static Sweep sweep(double width, double height, double progress);

  // The easing curves the editor names.
  static double easeInOut(double t);        // the cubic Bézier (0.42, 0, 0.58, 1)
  static double easeInOutCubic(double t);
  static double easeInOutSine(double t);
  static std::uint32_t blend(std::uint32_t from, std::uint32_t to, double t);
};

}  // namespace trevix
