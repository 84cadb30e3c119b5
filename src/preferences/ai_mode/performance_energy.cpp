/*
 * Turns slider geometry and two running animation values, energy and drift, into glows and strokes
 * collected in an EnergyFrame. PerformanceTrackLayout::of places thumb, segment and bands; its
 * other methods choose colours and pass that geometry to the PerformanceEnergy generators.
 * Randomness comes from hashing integers, so equal inputs give equal frames and nothing is
 * remembered between calls. Flooring an animation value into a seed makes shapes jump in steps,
 * while sines of the same values move them smoothly. Append order matters: a wide blurred stroke
 * goes in before the narrow core that lies over it.
 */
#include "preferences/ai_mode/performance_energy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace trevix {

namespace {

constexpr double kTau = 2 * std::numbers::pi;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// Read as a closed ring by rainbowColorAt, where the ninth colour blends back into the first. Both
// palettes need nine entries because that method has the length written into it.
constexpr std::array<std::uint32_t, 9> kVividRainbow{0xFF8B5CFF, 0xFFE34BFF, 0xFFFF4E8B,
                                                     0xFFFF8A3D, 0xFFFFC229, 0xFFFFD84D,
                                                     0xFF4DE0B0, 0xFF5DE2FF, 0xFF5B7CFF};
constexpr std::array<std::uint32_t, 9> kLightRainbow{0xFF8B5CFF, 0xFFF24FD8, 0xFFFF5C7A,
                                                     0xFFFF9A3D, 0xFFFFC229, 0xFFF0CC33,
                                                     0xFF3CD3A4, 0xFF22C4F0, 0xFF5B7CFF};

// Signed 64-bit multiplication that wraps: done on the unsigned type, where overflow is
// defined, and converted back (modular since C++20).
std::int64_t wrappingMultiply(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

double u(std::int64_t n) { return PerformanceTrackGeometry::unit(n); }

// A plain cast would round toward zero and give the steps on both sides of 0 the same number;
// floor sends -0.5 to -1.
std::int64_t floorOf(double value) { return static_cast<std::int64_t>(std::floor(value)); }

EnergyPoint along(EnergyPoint c, double angle, double radius) {
  return {c.x + radius * std::cos(angle), c.y + radius * std::sin(angle)};
}

// Two strokes of the balanced and fast mode sparks: a blurred wide one under a whitened core.
void sparkStroke(EnergyFrame& frame, std::vector<EnergyPoint> points, std::uint32_t argb,
                 double opacity) {
  // The points are copied here because the second stroke takes them by move.
  frame.strokes.push_back(
      {.points = points, .argb = argb, .opacity = 0.5 * opacity, .width = 3.08, .blur = 2});
  frame.strokes.push_back({.points = std::move(points),
                           .argb = PerformanceEnergyPalette::blend(argb, kWhite, 0.7),
                           .opacity = opacity,
                           .width = 1.4});
}

}  // namespace

double PerformanceTrackGeometry::positionFor(int count, double left, double width, double height,
                                             double index) {
  // A single stop has no interval to divide by and sits in the middle.
  if (count < 2) return left + width / 2;
  // The end stops lie half a height inside the track. With left 0, width 300, height 20 and five
  // stops, index 1 is at 10 + 280 / 4 = 80.
  return left + height / 2 + (width - height) * index / (count - 1);
}

// Shifts and multiplications spread neighbouring seeds apart, so n and n + 1 give unrelated
// looking values. The result may be negative, which callers must handle before using a remainder
// as an index. 0 maps to 0.
std::int64_t PerformanceTrackGeometry::patternHash(std::int64_t n) {
  n ^= n >> 16;
  n = wrappingMultiply(n, 0x45D9F3B);
  n ^= n >> 16;
  n = wrappingMultiply(n, 0x45D9F3B);
  return n ^ (n >> 16);
}

double PerformanceTrackGeometry::unit(std::int64_t n) {
  std::int64_t rest = patternHash(n) % 10000;
  // The remainder takes the sign of the hash, so a negative one is lifted into 0 to 9999. Dividing
  // by 9999 makes exactly 1 a possible result, which code that turns it into an index must allow
  // for.
  if (rest < 0) rest += 10000;
  return static_cast<double>(rest) / 9999.0;
}

std::uint32_t PerformanceEnergyPalette::blend(std::uint32_t from, std::uint32_t to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  std::uint32_t result = 0;
  // The four bytes are blended separately, alpha included. From 0x00 to 0xFF at 0.5 a byte becomes
  // 127.5, rounded to 128.
  for (int shift = 0; shift <= 24; shift += 8) {
    const double a = (from >> shift) & 0xFF;
    const double b = (to >> shift) & 0xFF;
    result |= static_cast<std::uint32_t>(std::lround(a + (b - a) * t)) << shift;
  }
  return result;
}

std::uint32_t PerformanceEnergyPalette::rainbowColorAt(bool light, double x, bool vivid) {
  const auto& palette = light && !vivid ? kLightRainbow : kVividRainbow;
  // Just the fractional part of x counts, so the rainbow repeats every 1 and accepts negative x. x
  // = 0.5 gives 4.5, halfway between entries 4 and 5.
  const double f = (x - std::floor(x)) * 9;
  // For a tiny negative x the subtraction above can round to exactly 1, which makes f 9; the
  // remainder then brings the index back to 0.
  const auto index = static_cast<std::size_t>(std::floor(f)) % 9;
  return blend(palette[index], palette[(index + 1) % 9], f - std::floor(f));
}

std::vector<std::uint32_t> PerformanceEnergyPalette::depthSegmentColors(bool light, double x) {
  std::vector<std::uint32_t> colors;
  // Dividing by 23 makes the 24 samples include both ends, from x back to x - 0.5, which is half
  // the rainbow.
  for (int i = 0; i < 24; ++i) colors.push_back(rainbowColorAt(light, x - 0.5 * i / 23, true));
  return colors;
}

std::uint32_t PerformanceEnergyPalette::depthEnergyColor(bool light, double x, double depth) {
  return blend(rainbowColorAt(light, x, true), 0xFF6E3FD6, depth);
}

std::uint32_t PerformanceEnergyPalette::depthBoltColor(bool light, double x) {
  // Half a turn ahead is the same place on the ring as half a turn back, so for the same x the hue
  // starts from the last colour of depthSegmentColors before it is darkened.
  return depthEnergyColor(light, x + 0.5, 0.22);
}

std::uint32_t PerformanceEnergyPalette::fastestEnergyColor(bool light, double x) {
  return blend(blend(0xFF9DEBFF, rainbowColorAt(light, x), 0.3), kWhite, 0.35);
}

PerformanceEnergyTiming PerformanceEnergyTiming::of(int count, int centre, int selected,
                                                    bool fast) {
  PerformanceEnergyTiming timing;
  // The durations below are filled in even when the selection is out of range, so this flag is
  // what tells whether to animate.
  timing.animated = count > 0 && selected >= 0 && selected < count;
  const bool atEnd = selected == 0 || selected == count - 1;
  // The order of the tests decides overlaps: with the centre at 1, stop 0 takes 1050 and not the
  // 2900 of the stop before the centre.
  double energy = selected == centre       ? 4200
                  : selected == 0          ? 1050
                  : selected == centre - 1 ? 2900
                                           : 3200;
  // With five stops and centre 2, stop 0 takes 1050 * 1.5 = 1575 normally and 1050 in fast mode.
  // Stop 4 takes 3200, or 3200 * 0.55 = 1760 in fast mode.
  if (selected < centre && atEnd && !fast) {
    energy *= 1.5;
  } else if (selected > centre && fast) {
    energy *= 0.55;
  } else if (selected == centre && fast) {
    energy *= 0.5;
  }
  timing.energyMs = energy;
  timing.driftMs = fast ? 11000 * 0.32 : 11000;
  return timing;
}

void PerformanceEnergy::lightningPath(EnergyFrame& frame, const std::vector<EnergyPoint>& points,
                                      bool smooth, std::uint32_t argb, bool light, double opacity,
                                      bool branch, bool overFill, double coreWhiteness,
                                      double coreWidth, double glowWidth, bool additive) {
  // On a light background, unless the caller asks for overFill, the stroke is painted with
  // ordinary blending and a fixed slight whitening; `additive` and `coreWhiteness` then have no
  // effect.
  const bool flat = light && !overFill;
  const bool blends = additive && !flat;
  // A negative width asks for the default, which is thinner for a branch: 3.5 for the glow and 0.9
  // for the core, against 5.5 and 1.5.
  frame.strokes.push_back({.points = points,
                           .smooth = smooth,
                           .argb = argb,
                           .opacity = 0.8 * opacity,
                           .width = glowWidth >= 0 ? glowWidth : branch ? 3.5 : 5.5,
                           .blur = 3.5,
                           .blend = blends ? EnergyBlend::screen : EnergyBlend::sourceOver});
  frame.strokes.push_back(
      {.points = points,
       .smooth = smooth,
       .argb = PerformanceEnergyPalette::blend(argb, kWhite, flat ? 0.12 : coreWhiteness),
       .opacity = opacity,
       .width = coreWidth >= 0 ? coreWidth : branch ? 0.9 : 1.5,
       .blend = blends ? EnergyBlend::plus : EnergyBlend::sourceOver});
}

void PerformanceEnergy::waveSparks(EnergyFrame& frame, std::int64_t seed, std::uint32_t argb,
                                   bool light, const std::vector<EnergyPoint>& points,
                                   double opacity, double energy, double drift) {
  const auto n = static_cast<std::int64_t>(points.size());
  // The anchor is taken from the inner points, and its formula needs at least four.
  if (n < 4) return;
  for (std::int64_t i = 0; i < 2; ++i) {
    // The seed holds until drift crosses a multiple of 1/31 or energy one of 1/5, so a spark
    // stands still for a moment and then jumps. The term with i keeps the two sparks apart.
    const std::int64_t g =
        67297 * floorOf(31 * drift) + 173 * floorOf(5 * energy) + 31 * seed + 59 * i;
    // Drops about one spark in five, so the wave does not carry two all the time.
    if (u(g) > 0.8) continue;
    // With 8 points this picks index 1 to 6, even when the random value is exactly 1, so sparks do
    // not start at the wave's ends.
    const EnergyPoint anchor = points[static_cast<std::size_t>(1 + floorOf(u(g + 1) * (n - 3)))];
    const double side = u(g + 2) < 0.5 ? -1 : 1;
    const double length = 13 * (0.6 + 0.4 * u(g + 3));
    const std::vector<EnergyPoint> spark{
        anchor,
        {anchor.x + 10 * (u(g + 4) - 0.5), anchor.y + 0.5 * side * length + 5 * (u(g + 5) - 0.5)},
        {anchor.x + 13 * (u(g + 6) - 0.5), anchor.y + side * length}};
    lightningPath(frame, spark, false, argb, light, opacity * 0.95 * (0.6 + 0.4 * u(g + 7)),
                  /*branch=*/true, /*overFill=*/true, 0.42, -1, -1, /*additive=*/false);
  }
}

void PerformanceEnergy::balanced(EnergyFrame& frame, EnergyPoint c, bool fast, bool light,
                                 double energy, double drift, double strength) {
  // The layout's strength reaches 0 at 0.45 of a stop from the centre, so nothing is added beyond
  // that.
  if (strength <= 0) return;
  const double s = light ? 1.35 : 1;
  const double doubling = light ? 2 : 1;
  const int bolts = fast ? 8 : 4;
  for (int i = 0; i < bolts; ++i) {
    // The seed depends on the bolt's number alone, so each bolt keeps its character between frames
    // and its movement comes from the sines of energy.
    const std::int64_t o = 29 * i;
    // The first four bolts point a quarter turn apart; the four added in fast mode are shifted by
    // an eighth to fill the gaps. Bolt 5 points at 5/4 + 1/8 turns, which is 135 degrees, before
    // jitter and sway.
    const double direction = i * kTau / 4 + (i >= 4 ? kTau / 8 : 0) +
                             (2 * u(o + 71) - 1) * 0.26 +
                             0.12 * std::sin(kTau * energy + 1.3 * i);
    // Runs from 0 to 1 and drives both length and opacity; the offset per bolt keeps them from
    // pulsing together.
    const double q = (std::sin(kTau * energy + 1.7 * i) + 1) / 2;
    // Lies between 18 * 0.72 = 12.96 and 18, so with the start at radius 17 the tips stay within
    // about 30 to 35 of the centre.
    const double reach = 18 * (0.72 + 0.18 * q + 0.1 * u(o + 84));
    const EnergyPoint p0 = along(c, direction, 17);
    const double a1 = direction + (2 * u(o + 90) - 1) * 0.52;
    const EnergyPoint p1 = along(c, a1, 17 + reach * (0.3 + 0.34 * u(o + 94)));
    const EnergyPoint p2 = along(c, direction + (2 * u(o + 102) - 1) * 0.416, 17 + reach);
    const std::uint32_t color = PerformanceEnergyPalette::rainbowColorAt(light, u(o + 108) + energy);
    const double h = std::clamp(0.4 * strength * (0.34 + 0.66 * q) * doubling, 0.0, 1.0);
    // The halves are separate strokes so that the bolt can taper: the outer one is thinner and
    // dimmer.
    lightningPath(frame, {p0, p1}, false, color, light, h, true, false, 0.08, 1.9 * s, 5.5 * s);
    lightningPath(frame, {p1, p2}, false, color, light, 0.78 * h, true, false, 0.08, 0.85 * s,
                  3 * s);
    // True for roughly a quarter of seeds. As the seeds are fixed per bolt, the same bolts fork in
    // each frame.
    if (u(o + 112) > 0.76) {
      const EnergyPoint fork =
          along(p1, a1 + (2 * u(o + 114) - 1) * 0.624, reach * (0.28 + 0.3 * u(o + 118)));
      lightningPath(frame, {p1, fork}, false,
                    PerformanceEnergyPalette::rainbowColorAt(light, u(o + 124) + 0.35 * energy),
                    light, 0.42 * h, true, false, 0.08, 0.85 * s, 3 * s);
    }
  }
  if (!fast) return;
  for (int i = 0; i < 5; ++i) {
    // The shape is drawn anew 18 times per unit of drift and holds in between, while the colour
    // keeps following energy.
    const std::int64_t m = 131 * floorOf(18 * drift) + 17 * i;
    const double angle = (i / 5.0 + 0.18 * u(m + 72)) * kTau;
    const double start = 24 + 12 * u(m + 80);
    const double length = 16 * (0.55 + 0.45 * u(m + 73));
    const EnergyPoint normal{-std::sin(angle), std::cos(angle)};
    std::vector<EnergyPoint> points{along(c, angle, start)};
    for (int j = 1; j <= 4; ++j) {
      const EnergyPoint p = along(c, angle, start + length * j / 4);
      // The start stays on the ray; the four later points are pushed sideways by up to 2.75 either
      // way, which makes the line jagged.
      const double push = 5.5 * (u(m + j + 74) - 0.5);
      points.push_back({p.x + push * normal.x, p.y + push * normal.y});
    }
    // The clamp matters on a light background, where doubling can bring the product up to 1.8.
    const double d =
        std::clamp(0.9 * strength * (0.55 + 0.45 * u(m + 82)) * doubling, 0.0, 1.0);
    sparkStroke(frame, std::move(points),
                PerformanceEnergyPalette::rainbowColorAt(light, u(m + 78) + energy), d);
  }
}

int PerformanceEnergy::fastSideBoltCount(double energy, bool intense) {
  const std::int64_t a = floorOf(3 * energy);
  const std::int64_t hash = PerformanceTrackGeometry::patternHash(a + 89);
  // The remainder of the magnitude, taken without negating (the most negative value has no
  // magnitude of its type).
  const std::int64_t rest = hash < 0 ? -(hash % 3) : hash % 3;
  // Gives 4 to 6 bolts, or 6 to 8 when intense, and can change each time energy crosses a third.
  // The maximum of 8 matches the colours that intermediateEnergy prepares for the first stop.
  return 4 + static_cast<int>(rest) + (intense ? 2 : 0);
}

void PerformanceEnergy::intermediate(EnergyFrame& frame, const Intermediate& input,
                                     double middle, bool light, double energy, double drift) {
  const bool fastSide = input.fastSide;
  // Bolts run from the thumb toward the centre stop: rightwards on the fast side, leftwards on the
  // other, aiming 14 beyond the segment's end.
  const double d = fastSide ? 1 : -1;
  const double target = fastSide ? input.segmentRight + 14 : input.segmentLeft - 14;
  const double e = fastSide ? 1 : 0.62;
  // On the fast side these steps enter the seed, so bolts are replaced in quick succession. On the
  // other side they stay 0, which keeps the seeds constant and lets the waves flow without jumps.
  const std::int64_t a = fastSide ? floorOf(3 * energy) : 0;
  const std::int64_t b = fastSide ? floorOf(31 * drift) : 0;
  const int count = fastSide ? fastSideBoltCount(energy, input.intense) : 5;
  const std::int64_t g = fastSide ? 89 : 131;
  for (int i = 0; i < count; ++i) {
    const std::int64_t h = 101 * a + 37 * i + g + 977 * b;
    const double hd = static_cast<double>(h);
    // Fast bolts take a random lane. The other five are spread evenly at -1, -0.5, 0, 0.5 and 1
    // with a small wobble, and the clamp keeps the outer ones just inside.
    const double lane =
        fastSide ? 2 * u(h + 17) - 1
                 : std::clamp(2.0 * i / (count - 1) - 1 + 0.08 * std::sin(2.17 * i), -0.96, 0.96);
    const double c = 8 * lane * (fastSide ? 1.55 : 2.2);
    // The start lies on a circle of radius 21 around the thumb's centre. The offset c reaches at
    // most 8 * 0.96 * 2.2, about 16.9, so the root stays real; the max guards it if those factors
    // grow.
    const EnergyPoint origin{input.thumbX + d * std::sqrt(std::max(0.0, 21 * 21 - c * c)),
                             middle + c};
    const double span = std::abs(target - origin.x);
    // A phase that climbs to 1 and starts over, shifted per bolt so that they do not restart
    // together.
    const double p = std::fmod(energy + u(h + 3), 1.0);
    const double w = (std::sin(kTau * energy + kTau * u(h + 11)) + 1) / 2;
    // A fast bolt shoots out quickly and then slows: at p = 0.5 the eased part is already 0.75,
    // which gives a reach of about 0.59 to 0.79 of the span. The other side keeps a nearly steady
    // length.
    const double reach = fastSide ? 0.16 + 0.84 * (1 - (1 - p) * (1 - p)) * (0.68 + 0.32 * u(h + 7))
                                  : (0.72 + 0.2 * u(h + 7)) * (0.92 + 0.08 * w);
    // On the fast side the sine is smallest at p = 0 and 1, so a bolt is dimmest just where its
    // length jumps back.
    const double opacity =
        0.84 * (fastSide ? (0.42 + 0.58 * std::abs(std::sin(std::numbers::pi * p))) *
                               (0.78 + 0.22 * u(h + 11))
                         : (0.68 + 0.24 * w) * (0.88 + 0.12 * u(h + 13)));
    const double endY =
        middle + 5 * (fastSide ? 2 * u(h + 23) - 1 : 0.58 * lane + 0.42 * (2 * u(h + 23) - 1));
    const EnergyPoint end{origin.x + d * reach * span, endY};
    std::vector<EnergyPoint> points;
    for (int j = 0; j <= 7; ++j) {
      const double t = j / 7.0;
      // Zero at both ends and largest in the middle, so the displacement below leaves the bolt
      // attached to its start and its end.
      const double arc = std::sin(std::numbers::pi * t);
      double x = origin.x + t * (end.x - origin.x);
      double w1 = 0;
      double w2 = 0;
      // Fast bolts advance the sine by a large angle per point, which gives a ragged line. The
      // other side follows t, so neighbouring points form a wave, and it is also drawn smooth.
      if (fastSide) {
        w1 = std::sin(2.73 * j + kTau * energy * (1.7 * e + 2.1) + 0.017 * hd);
        w2 = 0.36 * e * std::sin(5.11 * j - kTau * energy * (e + 1.4) + 0.031 * hd);
        x += 0.018 * e * span * arc * std::sin(3.91 * j + kTau * energy + 0.023 * hd);
      } else {
        w1 = std::sin(kTau * t * (1.1 + 0.55 * u(h + 67)) - kTau * energy + 0.017 * hd);
        w2 = 0.24 * std::sin(2 * kTau * t + std::numbers::pi * energy + 0.031 * hd);
      }
      const double lift = (4 * w1 + 4 * w2) * arc * (0.55 + 0.45 * e) * (fastSide ? 1 : 1.65);
      points.push_back({x, origin.y + t * (end.y - origin.y) + lift});
    }
    // Bolts beyond the colour list use the base colour. On the fast side the list is filled just
    // for the first stop, so at other stops each bolt falls back.
    const std::uint32_t color = static_cast<std::size_t>(i) < input.boltArgb.size()
                                    ? input.boltArgb[static_cast<std::size_t>(i)]
                                    : input.baseArgb;
    frame.glows.push_back({.centre = origin,
                           .radius = 3.5 * (0.78 + 0.44 * u(h + 31)),
                           .argb = color,
                           .opacity = 0.62 * opacity,
                           .blur = 4,
                           .blend = light ? EnergyBlend::sourceOver : EnergyBlend::screen});
    // Added before the bolt itself, so the sparks come earlier in the frame's strokes.
    if (!fastSide && input.sparks) {
      waveSparks(frame, h, color, light, points, opacity, energy, drift);
    }
    lightningPath(frame, points, !fastSide, color, light, opacity, false, true, 0.03,
                  1.6 * (0.78 + 0.44 * u(h + 41)), 5);
    if (fastSide && u(h + 43) > 0.48) {
      std::int64_t pick = PerformanceTrackGeometry::patternHash(h + 47) % 5;
      // Lifts a negative remainder into 0 to 4, so the anchor index is 2 to 6 and the fork leaves
      // from an inner point of the eight.
      if (pick < 0) pick += 5;
      const EnergyPoint anchor = points[static_cast<std::size_t>(2 + pick)];
      const double up = u(h + 53) <= 0.5 ? -1 : 1;
      const EnergyPoint forkEnd{
          anchor.x + d * 12 * (0.7 + 0.6 * u(h + 59)),
          anchor.y + up * 13 * (0.7 + 0.5 * e) * (0.65 + 0.7 * u(h + 61))};
      // The midpoint is pulled 2.5 back against the fork's vertical direction, so the branch has a
      // kink instead of being straight.
      const EnergyPoint bend{(anchor.x + forkEnd.x) / 2, (anchor.y + forkEnd.y) / 2 - 2.5 * up};
      lightningPath(frame, {anchor, bend, forkEnd}, false, color, light, 0.68 * opacity, false,
                    true, 0.03, 1.024, 3.6);
    }
  }
}

std::int64_t PerformanceEnergy::sparkHash(std::int64_t n) {
  // The product may exceed 64 bits, so it must wrap instead of overflowing a signed type.
  const std::int64_t x = wrappingMultiply(n, 0x9E3779B1);
  return wrappingMultiply(x ^ (x >> 13), 1274126177);
}

double PerformanceEnergy::sparkUnit(std::int64_t h) {
  // The mask keeps 16 bits, so a negative hash still gives a value from 0 up to just below 1,
  // unlike PerformanceTrackGeometry::unit, which can reach 1.
  return static_cast<double>((h ^ (h >> 16)) & 0xFFFF) / 65536.0;
}

double PerformanceEnergy::fastModePulse(double value) {
  // Three full pulses while the value goes from 0 to 1, starting at 0.5 and ending there, so a
  // repeated run joins without a jump.
  return (std::sin(kTau * 3 * value) + 1) / 2;
}

EnergyFrame PerformanceEnergy::fastMode(EnergyPoint c, double value, bool light) {
  EnergyFrame frame;
  // The pulse moves size and opacity together: the radius goes from 17 to 22.1 and the opacity
  // from 0.62 to 1.
  const double s = fastModePulse(value);
  frame.glows.push_back({.centre = c,
                         .radius = 17 * (1 + 0.3 * s),
                         .argb = PerformanceEnergyPalette::blend(0xFF4FB8FF, kWhite,
                                                                 light ? 0 : 0.12 * s),
                         .opacity = 0.62 + 0.38 * s,
                         .blur = 10});
  // The sparks take a new shape 12 times per unit of value and hold it in between.
  const std::int64_t f = floorOf(12 * value);
  const std::uint32_t base = light ? 0xFF4FB8FF : 0xFF9DEBFF;
  for (std::int64_t i = 0; i < 5; ++i) {
    const std::int64_t b = 131 * f + 17 * i;
    const double angle = (static_cast<double>(i) / 5 + 0.18 * sparkUnit(sparkHash(b))) * kTau;
    const EnergyPoint dir{std::cos(angle), std::sin(angle)};
    const EnergyPoint normal{-dir.y, dir.x};
    // Between 9.9 and 18, so sparks that start 14 from the centre end about 24 to 32 away.
    const double length = 18 * (0.55 + 0.45 * sparkUnit(sparkHash(b + 3)));
    std::vector<EnergyPoint> points{{c.x + 14 * dir.x, c.y + 14 * dir.y}};
    for (int j = 1; j <= 4; ++j) {
      const double r = 14 + length * j / 4;
      const double push = 5.5 * (sparkUnit(sparkHash(b + 7 * j)) - 0.5);
      points.push_back({c.x + r * dir.x + push * normal.x, c.y + r * dir.y + push * normal.y});
    }
    sparkStroke(frame, std::move(points), base, 0.55 + 0.45 * sparkUnit(sparkHash(b + 11)));
  }
  return frame;
}

PerformanceTrackLayout PerformanceTrackLayout::of(int count, double width, double height,
                                                  double position, int centre) {
  PerformanceTrackLayout layout;
  layout.width = width;
  layout.middle = height / 2;
  // Stops are placed with the track's own height, not the control's, which serves just to find the
  // vertical middle.
  const auto x = [&](double index) {
    return PerformanceTrackGeometry::positionFor(count, 0, width, kTrackHeight, index);
  };
  layout.centreX = x(centre);
  layout.thumbX = x(position);
  // The fast side is left of the centre stop. With the thumb exactly on the centre both flags are
  // false.
  layout.fastSide = layout.centreX > layout.thumbX;
  layout.smartSide = layout.centreX < layout.thumbX;
  // The small tolerance lets a position that settles just short of an end still count as being
  // there.
  layout.atFirst = position <= 0.001;
  layout.atLast = position >= count - 1 - 0.001;
  // Less than half a unit from the centre there is no segment; its bounds are not set here, and
  // intermediateEnergy returns an empty frame.
  layout.hasSegment = std::abs(layout.thumbX - layout.centreX) >= 0.5;
  if (layout.hasSegment) {
    if (layout.fastSide) {
      // At an end stop the segment is drawn to the track's edge instead of stopping at the thumb,
      // which sits half a track height inside.
      layout.segmentLeft = layout.atFirst ? 0 : layout.thumbX;
      layout.segmentRight = layout.centreX + kRadius;
      layout.bandLeft = layout.segmentLeft;
      layout.bandRight = width;
      layout.bandReach = 20;
    } else {
      layout.segmentLeft = layout.centreX - kRadius;
      layout.segmentRight = layout.atLast ? width : layout.thumbX;
      layout.bandLeft = 0;
      layout.bandRight = layout.segmentRight;
      layout.bandReach = layout.atLast ? kGlowRoom : 16;
    }
  }
  const double low = std::min(layout.centreX, layout.thumbX);
  const double high = std::max(layout.centreX, layout.thumbX);
  for (int i = 0; i < count; ++i) {
    const double markX = x(i);
    // Both ends count, so with five stops, centre 2 and the thumb on 4, marks 2, 3 and 4 are lit.
    // With the thumb exactly on the centre none is.
    layout.litMarks.push_back(layout.centreX != layout.thumbX && markX >= low && markX <= high);
  }
  // Full at the centre and gone at 0.45 of a stop: position 2.225 with centre 2 gives 0.5.
  layout.balancedStrength = std::clamp(1 - std::abs(position - centre) / 0.45, 0.0, 1.0);
  return layout;
}

EnergyFrame PerformanceTrackLayout::intermediateEnergy(double energy, double drift, bool fast,
                                                       bool light) const {
  EnergyFrame frame;
  if (!hasSegment) return frame;
  PerformanceEnergy::Intermediate input{.fastSide = fastSide,
                                        .thumbX = thumbX,
                                        .segmentLeft = segmentLeft,
                                        .segmentRight = segmentRight};
  if (input.fastSide) {
    input.baseArgb = 0xFF9DEBFF;
    // The first stop gets two more bolts, which is why eight colours are prepared; each is a
    // little further along the rainbow.
    input.intense = atFirst;
    if (atFirst) {
      for (int i = 0; i < 8; ++i) {
        input.boltArgb.push_back(
            PerformanceEnergyPalette::fastestEnergyColor(light, drift + 0.17 * i));
      }
    }
  } else {
    // Fast mode adds side sparks here; on the fast side of the slider it changes nothing in this
    // frame.
    input.sparks = fast;
    // Five colours, one for each of the five bolts that PerformanceEnergy::intermediate draws on
    // this side.
    for (int i = 0; i < 5; ++i) {
      input.boltArgb.push_back(PerformanceEnergyPalette::depthBoltColor(light, drift + 0.11 * i));
    }
    input.baseArgb = input.boltArgb.front();
  }
  PerformanceEnergy::intermediate(frame, input, middle, light, energy, drift);
  return frame;
}

EnergyFrame PerformanceTrackLayout::balancedEnergy(double energy, double drift, bool fast,
                                                   bool light) const {
  EnergyFrame frame;
  // Centred on the centre stop and not on the thumb, so the bolts fade in place while the thumb
  // moves away.
  PerformanceEnergy::balanced(frame, {centreX, middle}, fast, light, energy, drift,
                              balancedStrength);
  return frame;
}

EnergyGlow PerformanceTrackLayout::knobGlow(double drift, bool fast, bool light) const {
  EnergyGlow glow{.centre = {thumbX, middle}, .blur = 8};
  if (fastSide) {
    // Whole numbers of breaths per unit of drift, so the glow does not jump when drift wraps from
    // 1 to 0.
    const double breaths = atFirst ? (fast ? 9 : 5) : (fast ? 7 : 4);
    const double t = (std::sin(kTau * breaths * drift) + 1) / 2;
    glow.argb = PerformanceEnergyPalette::blend(0xFF4FB8FF, kWhite, 0.18 * t);
    glow.opacity = 0.85 * (atFirst ? 0.76 + 0.24 * t : 0.92 * (0.84 + 0.16 * t));
    glow.radius = atFirst ? 26 * (1 + 0.14 * t) : 22 * (1 + 0.08 * t);
  } else {
    // A thumb exactly on the centre also comes here, since fastSide is false there.
    glow.argb = PerformanceEnergyPalette::blend(
        PerformanceEnergyPalette::rainbowColorAt(light, drift, true), kWhite, 0.12);
    glow.opacity = 0.78;
    glow.radius = atLast ? 28 : 24;
  }
  return glow;
}

std::vector<std::uint32_t> PerformanceTrackLayout::segmentColors(double drift, bool light) const {
  // The fast side has two fixed colours. Otherwise, the centre included, the 24 colours move with
  // drift.
  if (fastSide) {
    return light ? std::vector<std::uint32_t>{0xFF2E74E8, 0xFF33B4FF}
                 : std::vector<std::uint32_t>{0xFF2463C7, 0xFF29A8FF};
  }
  return PerformanceEnergyPalette::depthSegmentColors(light, drift);
}

}  // namespace trevix
