/*
 * Turns one rotation value into what the carousel draws, keeping no state between calls. A page's
 * distance from the value decides its swatch's size and place, while the two pages around the
 * value decide the centre tile's colours. The caller keeps the last direction: direction() updates
 * it and turn() uses it to tell which page is being left. The resulting progress can then shape
 * the sweep.
 */
#include "projects/appearance/project_color_carousel.h"

#include "projects/appearance/project_visuals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trevix {

namespace {

double carouselClamp01(double t) {
  return std::clamp(t, 0.0, 1.0);
}

// One coordinate of a cubic Bézier from 0 to 1 with control values a and b.
double carouselBezier(double a, double b, double s) {
  // The start point is 0, so its term drops out; the end point is 1 and leaves s cubed.
  const double u = 1 - s;
  return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
}

}  // namespace

// A width of 400 gives 80, while 200 gives 48 and 600 gives 100 through the limits.
double ProjectColorCarousel::pageWidth(double availableWidth) {
  return std::clamp(availableWidth / 5, 48.0, 100.0);
}

int ProjectColorCarousel::nearestPage(double value) {
  return static_cast<int>(std::round(value));
}

// From 2.3, a velocity of -400 settles on 3 and +400 on 2. From exactly 2 they give 3 and 1, so a
// fling never stays on the page it started from. A velocity of exactly 300 either way is not a
// fling.
int ProjectColorCarousel::settlePage(double value, double velocity) {
  if (velocity < -kFlingVelocity) return static_cast<int>(std::floor(value)) + 1;
  if (velocity > kFlingVelocity) return static_cast<int>(std::ceil(value)) - 1;
  return nearestPage(value);
}

int ProjectColorCarousel::wrapPage(int page) {
  const int count = static_cast<int>(ProjectVisuals::kColorRing.size());
  // The remainder keeps the sign of `page`, so the count is added and the remainder taken again:
  // in a ring of 12, -1 stays -1 at first and then becomes 11.
  return ((page % count) + count) % count;
}

// Matches the cut-off in swatch(): at 2.3 the pages 0 to 5 are drawn, at distances of at most 2.7,
// and the next page on either side would be 3 or more away. Change both together.
int ProjectColorCarousel::firstDrawnPage(double value) {
  return static_cast<int>(std::floor(value)) - 2;
}

int ProjectColorCarousel::lastDrawnPage(double value) {
  return static_cast<int>(std::ceil(value)) + 2;
}

ProjectColorCarousel::Swatch ProjectColorCarousel::swatch(int page, double value) {
  const double d = std::abs(page - value);
  Swatch swatch;
  if (d >= 3) return swatch;
  // The three pieces meet, so a swatch never jumps in size: 1 at distance 1, 0.65 at distance 2
  // and 0 at distance 3. The centre one is smaller, at 0.86. At distance 1.5 the scale is 0.825,
  // the shift 130 and the rise 3.
  if (d <= 1) {
    swatch.scale = 0.86 + 0.14 * d;
  } else if (d <= 2) {
    swatch.scale = 1 - 0.35 * (d - 1);
  } else {
    swatch.scale = 0.65 * (1 - easeInOut(d - 2));
  }
  const double sign = page - value < 0 ? -1 : 1;
  const double past1 = std::clamp(d - 1, 0.0, 1.0);
  const double past2 = std::clamp(d - 2, 0.0, 1.0);
  swatch.visible = true;
  swatch.dx = sign * (102 * std::min(d, 1.0) + 56 * past1 + 18 * past2);
  swatch.dy = 6 * (past1 + past2);
  swatch.side = kSwatchSide * swatch.scale;
  swatch.radius = swatch.side * 16 / kSwatchSide;
  return swatch;
}

int ProjectColorCarousel::direction(double previous, double value, int lastDirection) {
  // A standstill keeps the last direction, so turn() does not swap its two pages when the value
  // pauses.
  if (std::abs(value - previous) < 0.0001) return lastDirection;
  return value > previous ? 1 : -1;
}

ProjectColorCarousel::Turn ProjectColorCarousel::turn(double value, int direction) {
  Turn turn;
  // An unknown direction (0) counts as forward. At 2.3 forward runs from 2 to 3 at progress 0.3,
  // backward from 3 to 2 at 0.7. The easing is symmetric, so both give the same ring colour apart
  // from rounding.
  turn.forward = direction != -1;
  if (turn.forward) {
    turn.fromPage = static_cast<int>(std::floor(value));
    turn.toPage = static_cast<int>(std::ceil(value));
    turn.progress = value - turn.fromPage;
  } else {
    turn.fromPage = static_cast<int>(std::ceil(value));
    turn.toPage = static_cast<int>(std::floor(value));
    turn.progress = turn.fromPage - value;
  }
  turn.fromColor = ProjectVisuals::color(ProjectVisuals::ringKey(turn.fromPage));
  turn.toColor = ProjectVisuals::color(ProjectVisuals::ringKey(turn.toPage));
  turn.ringColor = blend(turn.fromColor, turn.toColor, easeInOutCubic(carouselClamp01(turn.progress)));
  return turn;
}

ProjectColorCarousel::Sweep ProjectColorCarousel::sweep(double w, double h, double progress) {
  Sweep sweep;
  const double t = easeInOutCubic(carouselClamp01(progress));
  if (t == 0) return sweep;
  const double s = easeInOutSine(t);
  // The bulge of the edge: 0 at both ends and 1 halfway, so the edge is straight when it starts
  // and when it lands. With w = 88 at progress 0.5, the edge is at 44 and the middle is drawn out
  // to 28.16.
  const double b = 4 * s * (1 - s);
  const double x = w * (1 - t);
  sweep.empty = false;
  sweep.edgeX = x;
  sweep.c1x = x + 0.04 * w * b;
  sweep.c1y = 0.24 * h;
  sweep.c2x = x - 0.18 * w * b;
  sweep.c2y = 0.24 * h;
  sweep.midX = x - 0.18 * w * b;
  sweep.midY = h / 2;
  sweep.c3x = x - 0.18 * w * b;
  sweep.c3y = 0.76 * h;
  sweep.c4x = x + 0.04 * w * b;
  sweep.c4y = 0.76 * h;
  return sweep;
}

double ProjectColorCarousel::easeInOut(double t) {
  t = carouselClamp01(t);
  // Solve x(s) = t for the curve's parameter, then read y(s).
  double low = 0;
  double high = 1;
  double s = t;
  // Halving works because x(s) only rises when both control values lie within 0 to 1. Forty rounds
  // narrow the interval to 2^-40.
  for (int i = 0; i < 40; ++i) {
    s = (low + high) / 2;
    if (carouselBezier(0.42, 0.58, s) < t) {
      low = s;
    } else {
      high = s;
    }
  }
  return carouselBezier(0.0, 1.0, s);
}

double ProjectColorCarousel::easeInOutCubic(double t) {
  t = carouselClamp01(t);
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

double ProjectColorCarousel::easeInOutSine(double t) {
  return -(std::cos(std::numbers::pi * carouselClamp01(t)) - 1) / 2;
}

// Blends the four bytes separately, so their order does not matter: 0x10 to 0x20 at 0.5 gives
// 0x18. `t` must lie within 0 to 1, as a negative channel would wrap round and end up as 255.
std::uint32_t ProjectColorCarousel::blend(std::uint32_t from, std::uint32_t to, double t) {
  std::uint32_t result = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double a = (from >> shift) & 0xFF;
    const double b = (to >> shift) & 0xFF;
    const auto channel = static_cast<std::uint32_t>(std::lround(a + (b - a) * t));
    result |= std::min<std::uint32_t>(channel, 255) << shift;
  }
  return result;
}

}  // namespace trevix
