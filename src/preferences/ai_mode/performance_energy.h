#pragma once

// The performance control's drawing rules, free of any painter: the track's geometry, the energy
// palette, the animation periods, and every stroke and glow of a frame as plain data that the
// painted items draw. Each seemingly random choice is an integer hash of frame counters and
// indices, so one set of inputs always gives the same frame.

#include <cstdint>
#include <vector>

namespace trevix {

struct EnergyPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const EnergyPoint&, const EnergyPoint&) = default;
};

struct PerformanceTrackGeometry {
  // x of a (fractional) stop index on a track of this left edge, width and height: the first and
  // last stops sit half the height inside the ends.
  static double positionFor(int count, double left, double width, double height, double index);
  // On 64-bit integers with wrapping multiplication and arithmetic shifts.
  static std::int64_t patternHash(std::int64_t n);
  // (patternHash(n) mod 10000) / 9999, the remainder taken non-negative: 0 to 1.
  static double unit(std::int64_t n);
};

struct PerformanceEnergyPalette {
  // `from` blended towards `to` by t (0 to 1), channels and alpha alike.
  static std::uint32_t blend(std::uint32_t from, std::uint32_t to, double t);
  // Nine colours, cyclic with period 1 in x; the light palette only in the light theme when not
  // vivid.
  static std::uint32_t rainbowColorAt(bool light, double x, bool vivid = false);
  // The 24 colours of the smart-side segment from its right end to its left end.
  static std::vector<std::uint32_t> depthSegmentColors(bool light, double x);
  static std::uint32_t depthEnergyColor(bool light, double x, double depth);
  static std::uint32_t depthBoltColor(bool light, double x);
  static std::uint32_t fastestEnergyColor(bool light, double x);
};

// The periods of the control's two animations for a selection.
struct PerformanceEnergyTiming {
  bool animated = false;
  double energyMs = 0;
  double driftMs = 0;
  friend bool operator==(const PerformanceEnergyTiming&, const PerformanceEnergyTiming&) = default;

  static constexpr double kGlideMs = 150;
  static constexpr double kFastModePulseMs = 2400;
  // `selected` as given, not clamped: outside the stops nothing is animated.
  static PerformanceEnergyTiming of(int count, int centre, int selected, bool fast);
};

enum class EnergyBlend { sourceOver, screen, plus };

// One stroke of a frame: a polyline, or a smooth curve through the points (a quadratic through
// each inner point's midpoints), with round caps and joins; blurred ones are glows.
struct EnergyStroke {
  std::vector<EnergyPoint> points;
  bool smooth = false;
  std::uint32_t argb = 0;
  double opacity = 1;
  double width = 1;
  double blur = 0;
  EnergyBlend blend = EnergyBlend::sourceOver;
};

// A filled, blurred circle.
struct EnergyGlow {
  EnergyPoint centre;
  double radius = 0;
  std::uint32_t argb = 0;
  double opacity = 1;
  double blur = 0;
  EnergyBlend blend = EnergyBlend::sourceOver;
};

struct EnergyFrame {
  std::vector<EnergyGlow> glows;
  std::vector<EnergyStroke> strokes;
};

// The lightning of the control and the fast mode button. `energy` and `drift` are the values
// (0 to 1) of the fast and the slow animation.
struct PerformanceEnergy {
  struct Track {
    double left = 0;
    double width = 0;
    double middle = 0;  // the track's vertical centre
  };

  // A lightning path as its glow and its core.
  static void lightningPath(EnergyFrame& frame, const std::vector<EnergyPoint>& points,
                            bool smooth, std::uint32_t argb, bool light, double opacity,
                            bool branch, bool overFill, double coreWhiteness = 0.42,
                            double coreWidth = -1, double glowWidth = -1, bool additive = true);
  static void waveSparks(EnergyFrame& frame, std::int64_t seed, std::uint32_t argb, bool light,
                         const std::vector<EnergyPoint>& points, double opacity, double energy,
                         double drift);
  // Radiating bolts around the centre mark `centre`, of strength 0 to 1.
  static void balanced(EnergyFrame& frame, EnergyPoint centre, bool fast, bool light,
                       double energy, double drift, double strength);
  struct Intermediate {
    bool fastSide = true;
    bool intense = false;
    bool sparks = false;
    std::uint32_t baseArgb = 0;
    // Per bolt index; empty: the base colour.
    std::vector<std::uint32_t> boltArgb;
    double thumbX = 0;
    double segmentLeft = 0;
    double segmentRight = 0;
  };
  // Bolts (fast side) or waves (smart side) from the thumb towards the centre.
  static void intermediate(EnergyFrame& frame, const Intermediate& input, double trackMiddle,
                           bool light, double energy, double drift);
  // The number of bolts of the fast side at this energy: 4 to 6, 6 to 8 when intense.
  static int fastSideBoltCount(double energy, bool intense);

  // The fast mode button's halo and five sparks around `centre`.
  static std::int64_t sparkHash(std::int64_t n);
  static double sparkUnit(std::int64_t h);
  static EnergyFrame fastMode(EnergyPoint centre, double value, bool light);
  // The pulse 0 to 1 of the fast mode button: three per period.
  static double fastModePulse(double value);
};

// Where the parts of the control's track lie for one animation frame, on a painted area of
// width W and height H whose middle holds the 40-point track.
struct PerformanceTrackLayout {
  static constexpr double kTrackHeight = 40;
  static constexpr double kRadius = 20;
  // The painted area reaches this far above and below the control for the glows.
  static constexpr double kGlowRoom = 28;

  double width = 0;
  double middle = 0;
  double centreX = 0;
  double thumbX = 0;
  bool fastSide = false;
  bool smartSide = false;
  bool atFirst = false;
  bool atLast = false;
  // The lit segment from the thumb to 20 points past the centre, away from the centre only.
  bool hasSegment = false;
  double segmentLeft = 0;
  double segmentRight = 0;
  // The horizontal band the energy between thumb and centre is clipped to, and its reach above
  // and below the track.
  double bandLeft = 0;
  double bandRight = 0;
  double bandReach = 0;
  // Per stop: drawn in white.
  std::vector<bool> litMarks;
  // 1 on the centre stop, 0 from 0.45 of a stop away.
  double balancedStrength = 0;

  static PerformanceTrackLayout of(int count, double width, double height, double position,
                                   int centre);
  // The energy between the thumb and the centre (clipped to the band), and the balanced energy
  // around the centre mark (not clipped).
  EnergyFrame intermediateEnergy(double energy, double drift, bool fast, bool light) const;
  EnergyFrame balancedEnergy(double energy, double drift, bool fast, bool light) const;
  // The glow under the knob, away from the centre only: `hasGlow` false at the centre.
  bool hasKnobGlow() const { return hasSegment; }
  EnergyGlow knobGlow(double drift, bool fast, bool light) const;
  // The gradient of the lit segment from its centre end to its thumb end (fast side), or from
  // its right end to its left end (smart side).
  std::vector<std::uint32_t> segmentColors(double drift, bool light) const;
};

}  // namespace trevix
