// The performance control's drawing rules as tables: stop positions, the two integer hashes
// against values computed by their rules (64-bit wrapping products, arithmetic shifts), the
// palettes, the animation periods, where the segment, the lit marks and the balanced energy lie,
// the bolts' counts, and frames that repeat exactly for the same inputs; the energy canvas against
// the same frames drawn with QPainter; and the painted track, drawn twice with the same energy and
// drift, gives the same image, at every scale and size in turn.

#include "preferences/ai_mode/performance_energy.h"
#include "preferences/views/energy_painting.h"
#include "preferences/views/performance_track_item.h"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

namespace trevix::test {
namespace performance_energy_test {

using ::testing::ElementsAre;
using Geometry = PerformanceTrackGeometry;
using Palette = PerformanceEnergyPalette;

// Compares exactly, without a tolerance, so two frames match only when they were computed
// identically. What counts is the strokes' points, colour and opacity and the glows' centre and
// radius; widths, blurs and blend modes play no part. The sizes are compared first, which keeps
// the shared index inside both frames.
bool sameFrame(const EnergyFrame& a, const EnergyFrame& b) {
  if (a.glows.size() != b.glows.size() || a.strokes.size() != b.strokes.size()) return false;
  for (std::size_t i = 0; i < a.strokes.size(); ++i) {
    if (a.strokes[i].points != b.strokes[i].points || a.strokes[i].argb != b.strokes[i].argb ||
        a.strokes[i].opacity != b.strokes[i].opacity) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.glows.size(); ++i) {
    if (!(a.glows[i].centre == b.glows[i].centre) || a.glows[i].radius != b.glows[i].radius) {
      return false;
    }
  }
  return true;
}

// The first and last stop lie half the height in from the ends, and the rest share what is left
// evenly. With a width of 300 and a height of 40 that leaves 260, so the gap between five stops is
// 260 / 4 = 65: 20, 85, 150 and so on.
TEST(PerformanceTrackGeometry, StopsSitHalfTheTrackHeightInsideItsEnds) {
  std::vector<double> xs;
  for (int i = 0; i < 5; ++i) xs.push_back(Geometry::positionFor(5, 0, 300, 40, i));
  EXPECT_THAT(xs, ElementsAre(20, 85, 150, 215, 280));
  // A fractional index lies between two stops, as while the thumb glides: 10 + 20 + 162.5 = 192.5.
  // The left edge only shifts the result.
  EXPECT_DOUBLE_EQ(Geometry::positionFor(5, 10, 300, 40, 2.5), 10 + 20 + 260 * 2.5 / 4);
}

// The large inputs are there to overflow the product. Signed overflow is undefined in C++, so an
// implementation has to multiply as unsigned to get these wrapped values on any compiler.
TEST(PerformanceTrackGeometry, TheHashesWrapAsSixtyFourBitProducts) {
  const struct {
    std::int64_t n;
    std::int64_t pattern;
    double unit;
  } patterns[] = {{0, 0, 0},
                  {1, 5364745905576871, 6871 / 9999.0},
                  {89, 477476203295168474, 8474 / 9999.0},
                  {-7, 32187814630029544, 9544 / 9999.0},
                  {123456789012, 3665735190787548211, 8211 / 9999.0},
                  {INT64_MAX, 1733828941043695616, 5616 / 9999.0}};
  for (const auto& c : patterns) {
    EXPECT_EQ(Geometry::patternHash(c.n), c.pattern) << c.n;
    // The unit is the last four decimal digits of the pattern hash over 9999: 1 hashes to
    // 5364745905576871, which ends in 6871, giving 6871 / 9999. It can therefore reach 1 itself.
    EXPECT_DOUBLE_EQ(Geometry::unit(c.n), c.unit) << c.n;
  }
  // Spark hashes keep their sign, unlike the pattern hashes above, which stay at zero or more even
  // for -7. The rows with a negative hash pin down that the unit still falls between 0 and 1.
  const struct {
    std::int64_t n;
    std::int64_t hash;
    double unit;
  } sparks[] = {{0, 0, 0},
                {1, 3381756763587920330, 0.20172119140625},
                {17, 2161578986013435417, 0.224090576171875},
                {131 * 11 + 17 * 4, -6797073687451344393, 0.5106353759765625},
                {-5, -1536942365286027905, 0.4750823974609375}};
  for (const auto& c : sparks) {
    EXPECT_EQ(PerformanceEnergy::sparkHash(c.n), c.hash) << c.n;
    // sparkUnit takes a finished hash, while Geometry::unit takes the plain number and hashes it
    // itself. Passing n here would test something else.
    EXPECT_DOUBLE_EQ(PerformanceEnergy::sparkUnit(c.hash), c.unit) << c.n;
  }
}

// The rainbow's colours lie a ninth apart, so 1.0 / 9 lands exactly on the second one and shows a
// palette's own value without blending.
TEST(PerformanceEnergyPalette, TheRainbowIsCyclicAndStartsOnItsFirstColour) {
  EXPECT_EQ(Palette::rainbowColorAt(true, 0), 0xFF8B5CFFu);
  EXPECT_EQ(Palette::rainbowColorAt(false, 1.0 / 9), 0xFFE34BFFu);  // vivid in the dark theme
  EXPECT_EQ(Palette::rainbowColorAt(true, 1.0 / 9), 0xFFF24FD8u);   // the light palette
  EXPECT_EQ(Palette::rainbowColorAt(true, 1.0 / 9, /*vivid=*/true), 0xFFE34BFFu);
  // Whole turns must not change the colour, also below zero: -0.25 reads the same as 0.75. A plain
  // fmod would keep the minus sign and miss this.
  for (const double x : {0.13, 0.5, 0.97, -0.25}) {
    EXPECT_EQ(Palette::rainbowColorAt(true, x), Palette::rainbowColorAt(true, x + 1)) << x;
  }
  // Half-way between the last colour and the first, cyclically.
  EXPECT_EQ(Palette::rainbowColorAt(false, 17.0 / 18), Palette::blend(0xFF5B7CFF, 0xFF8B5CFF, 0.5));
  // The third argument is the share of the second colour: 0.35 of the way from 0 to 255 is 89.25,
  // stored as 89, or 0x59, in each colour channel.
  EXPECT_EQ(Palette::blend(0xFF000000, 0xFFFFFFFF, 0.35), 0xFF595959u);
  // The 24 samples run from the colour at 0.5 to the one at 0, taken from the vivid palette even
  // in the light theme.
  const std::vector<std::uint32_t> segment = Palette::depthSegmentColors(true, 0.5);
  ASSERT_EQ(segment.size(), 24u);
  EXPECT_EQ(segment.front(), Palette::rainbowColorAt(true, 0.5, true));
  EXPECT_EQ(segment.back(), Palette::rainbowColorAt(true, 0, true));
  // A bolt starts from the same vivid rainbow colour at 0.5 and is moved 22 percent towards a
  // fixed violet.
  EXPECT_EQ(Palette::depthBoltColor(false, 0),
            Palette::blend(Palette::rainbowColorAt(false, 0.5, true), 0xFF6E3FD6, 0.22));
}

// A stop's period follows from where it lies relative to the centre and the ends, not from its
// bare index: stop 0 of three pulses like stop 0 of five at 1575 ms, and the centre takes 4200 ms
// in both. The last two rows choose a stop outside the range, which turns the animation off but
// still yields a drift period.
TEST(PerformanceEnergyTiming, EachStopPulsesAtItsOwnPeriod) {
  const struct {
    int count;
    int centre;
    int selected;
    bool fast;
    PerformanceEnergyTiming timing;
  } cases[] = {
      {5, 2, 0, false, {true, 1575, 11000}},  {5, 2, 0, true, {true, 1050, 3520}},
      {5, 2, 1, false, {true, 2900, 11000}},  {5, 2, 2, false, {true, 4200, 11000}},
      {5, 2, 2, true, {true, 2100, 3520}},    {5, 2, 3, false, {true, 3200, 11000}},
      {5, 2, 4, true, {true, 1760, 3520}},    {3, 1, 0, false, {true, 1575, 11000}},
      {3, 1, 1, false, {true, 4200, 11000}},  {3, 1, 2, false, {true, 3200, 11000}},
      {5, 2, -1, false, {false, 3200, 11000}}, {5, 2, 5, false, {false, 3200, 11000}}};
  for (const auto& c : cases) {
    const PerformanceEnergyTiming timing =
        PerformanceEnergyTiming::of(c.count, c.centre, c.selected, c.fast);
    EXPECT_EQ(timing.animated, c.timing.animated) << c.count << "/" << c.selected;
    // For a stop that isn't animated the pulse period has no meaning, so only the drift is
    // compared then.
    if (c.timing.animated) {
      EXPECT_DOUBLE_EQ(timing.energyMs, c.timing.energyMs) << c.count << "/" << c.selected;
    }
    EXPECT_DOUBLE_EQ(timing.driftMs, c.timing.driftMs) << c.count << "/" << c.selected;
  }
}

// The arguments are the number of stops, the width, the height, the thumb's position in stops and
// the centre stop. The height of 116 is the item's, not the track's: the stops start at 20, half
// of a track 40 high, and are (340 - 40) / 4 = 75 apart.
TEST(PerformanceTrackLayout, TheSegmentMarksAndBalancedEnergyFollowTheThumb) {
  // 340 wide: stops at 20, 95, 170, 245, 320.
  const PerformanceTrackLayout centre = PerformanceTrackLayout::of(5, 340, 116, 2, 2);
  EXPECT_FALSE(centre.hasSegment);
  EXPECT_THAT(centre.litMarks, ElementsAre(false, false, false, false, false));
  EXPECT_DOUBLE_EQ(centre.balancedStrength, 1);

  const PerformanceTrackLayout smartest = PerformanceTrackLayout::of(5, 340, 116, 4, 2);
  EXPECT_TRUE(smartest.smartSide);
  EXPECT_TRUE(smartest.atLast);
  // The end at the centre stop reaches half the track height past it, 170 - 20 = 150. At the last
  // stop the other end doesn't halt at the thumb on 320 but fills the track up to 340.
  EXPECT_DOUBLE_EQ(smartest.segmentLeft, 150);
  EXPECT_DOUBLE_EQ(smartest.segmentRight, 340);
  EXPECT_DOUBLE_EQ(smartest.bandReach, PerformanceTrackLayout::kGlowRoom);
  // Marks light up from the centre stop to the thumb, both included. With the thumb on the centre
  // there is no segment and nothing is lit, as checked above.
  EXPECT_THAT(smartest.litMarks, ElementsAre(false, false, true, true, true));
  EXPECT_DOUBLE_EQ(smartest.balancedStrength, 0);

  const PerformanceTrackLayout faster = PerformanceTrackLayout::of(5, 340, 116, 1, 2);
  EXPECT_TRUE(faster.fastSide);
  // On the fast side the thumb is the left end, so the segment starts at its stop, 95, and runs
  // half the track height past the centre, 170 + 20 = 190. The band starts at the thumb too but
  // goes on to the track's right end.
  EXPECT_DOUBLE_EQ(faster.segmentLeft, 95);
  EXPECT_DOUBLE_EQ(faster.segmentRight, 190);
  EXPECT_DOUBLE_EQ(faster.bandLeft, 95);
  EXPECT_DOUBLE_EQ(faster.bandRight, 340);
  EXPECT_THAT(faster.litMarks, ElementsAre(false, true, true, false, false));

  // Gliding: a fifth of a stop off the centre still shows some balanced energy and a segment.
  const PerformanceTrackLayout gliding = PerformanceTrackLayout::of(5, 340, 116, 2.2, 2);
  EXPECT_TRUE(gliding.hasSegment);
  // The balanced energy fades linearly over 0.45 of a stop: at 0.2 it is 1 - 0.2 / 0.45, about
  // 0.56. Further out it is held at zero, as for the smartest stop above, instead of going
  // negative.
  EXPECT_NEAR(gliding.balancedStrength, 1 - 0.2 / 0.45, 1e-9);
  EXPECT_DOUBLE_EQ(gliding.segmentRight, 170 + 0.2 * 75);
}

// The last two arguments of balancedEnergy are the fast mode and the light theme. Frames depend on
// the arguments alone, so a small step of the first one, 0.3 to 0.31, must already change the
// drawing.
TEST(PerformanceEnergy, FramesRepeatForTheSameInputsAndFastModeAddsBoltsAndSparks) {
  const PerformanceTrackLayout centre = PerformanceTrackLayout::of(5, 340, 116, 2, 2);
  const EnergyFrame slow = centre.balancedEnergy(0.3, 0.6, false, true);
  const EnergyFrame fast = centre.balancedEnergy(0.3, 0.6, true, true);
  EXPECT_TRUE(sameFrame(slow, centre.balancedEnergy(0.3, 0.6, false, true)));
  EXPECT_FALSE(sameFrame(slow, centre.balancedEnergy(0.31, 0.6, false, true)));
  // Eight bolts instead of four, the first four as before, then five two-stroke sparks.
  ASSERT_GT(fast.strokes.size(), slow.strokes.size() + 10);
  // Only the points have to agree. The shared bolts must come first in the fast frame, since
  // strokes are matched by index.
  for (std::size_t i = 0; i < slow.strokes.size(); ++i) {
    EXPECT_EQ(fast.strokes[i].points, slow.strokes[i].points) << i;
  }
  // A spark is a wide stroke followed by a narrow core, 3.08 being 2.2 times 1.4. The order
  // matters because later strokes are painted over earlier ones, so the last two entries are one
  // spark's pair.
  EXPECT_DOUBLE_EQ(fast.strokes[fast.strokes.size() - 2].width, 3.08);
  EXPECT_DOUBLE_EQ(fast.strokes.back().width, 1.4);
  // No strength, nothing drawn.
  const PerformanceTrackLayout away = PerformanceTrackLayout::of(5, 340, 116, 3, 2);
  EXPECT_TRUE(away.balancedEnergy(0.3, 0.6, true, true).strokes.empty());
}

TEST(PerformanceEnergy, TheFastSideDrawsMoreBoltsWhenIntense) {
  std::set<int> plain;
  std::set<int> intense;
  // Thirty steps from 0 up to but not including 1 put about ten samples into each third of the
  // period, so all three patterns are counted.
  for (int step = 0; step < 30; ++step) {
    plain.insert(PerformanceEnergy::fastSideBoltCount(step / 30.0, false));
    intense.insert(PerformanceEnergy::fastSideBoltCount(step / 30.0, true));
  }
  for (const int count : plain) EXPECT_TRUE(count >= 4 && count <= 6) << count;
  for (const int count : intense) EXPECT_TRUE(count >= 6 && count <= 8) << count;
  // Three patterns per period, the first with six bolts by the hash.
  EXPECT_EQ(PerformanceEnergy::fastSideBoltCount(0.1, false), 6);
  EXPECT_EQ(PerformanceEnergy::fastSideBoltCount(0.4, false), 4);

  // At the fastest stop: intense bolts, each its own colour; a glow dot and a bolt each.
  const PerformanceTrackLayout fastest = PerformanceTrackLayout::of(5, 340, 116, 0, 2);
  // The value 0.1 lies in the first third, where the plain count is six; at the fastest stop it is
  // eight. The glow count stands for the bolt count, as a bolt brings one glow.
  const EnergyFrame frame = fastest.intermediateEnergy(0.1, 0.2, false, false);
  EXPECT_EQ(frame.glows.size(), 8u);
  std::set<std::uint32_t> colours;
  for (const EnergyGlow& glow : frame.glows) colours.insert(glow.argb);
  EXPECT_GT(colours.size(), 1u);
  // The smart side's five waves, with sparks only in fast mode.
  const PerformanceTrackLayout smarter = PerformanceTrackLayout::of(5, 340, 116, 3, 2);
  EXPECT_EQ(smarter.intermediateEnergy(0.5, 0.5, false, true).glows.size(), 5u);
  // Equality is allowed, so the test holds even at a moment when the sparks add no stroke.
  EXPECT_GE(smarter.intermediateEnergy(0.5, 0.5, true, true).strokes.size(),
            smarter.intermediateEnergy(0.5, 0.5, false, true).strokes.size());
}

// Five sparks of two strokes make the ten strokes, and one glow is the halo. The pattern index is
// the whole part of twelve times the period's position: 0.01 gives 0.12 and 0.08 gives 0.96, both
// pattern 0, while 0.09 gives 1.08 and so pattern 1.
TEST(PerformanceEnergy, TheFastModeSparksChangeTwelveTimesAPeriod) {
  const EnergyFrame first = PerformanceEnergy::fastMode({23, 23}, 0.01, true);
  EXPECT_EQ(first.glows.size(), 1u);
  EXPECT_EQ(first.strokes.size(), 10u);
  for (const EnergyStroke& stroke : first.strokes) EXPECT_EQ(stroke.points.size(), 5u);
  // The same twelfth of the period: the same sparks (the halo pulses on).
  const EnergyFrame later = PerformanceEnergy::fastMode({23, 23}, 0.08, true);
  for (std::size_t i = 0; i < first.strokes.size(); ++i) {
    EXPECT_EQ(first.strokes[i].points, later.strokes[i].points);
  }
  EXPECT_NE(first.glows.front().radius, later.glows.front().radius);
  EXPECT_NE(PerformanceEnergy::fastMode({23, 23}, 0.09, true).strokes.front().points,
            first.strokes.front().points);
  // The halo starts a period at half strength and is at its full strength a twelfth later, which
  // is why its radius differs between 0.01 and 0.08 although the sparks are the same.
  EXPECT_DOUBLE_EQ(PerformanceEnergy::fastModePulse(0), 0.5);
  EXPECT_DOUBLE_EQ(PerformanceEnergy::fastModePulse(1.0 / 12), 1);
}

// Paints a new item straight into an image, without a window or scene. The item is 56 wider than
// its 340 track, 28 on either side for the glow, which is why the pixel checks add 28 to a track
// position.
QImage paintedTrack(double position, double energy, double drift, bool fast) {
  PerformanceTrackItem track;
  track.setSize(QSizeF(340 + 56, 116));
  // setProperty finds properties by name at run time. A name the item doesn't declare becomes a
  // dynamic property without an error, and the track would then paint with its default, so these
  // strings must follow any renaming in the item.
  track.setProperty("position", position);
  track.setProperty("energy", energy);
  track.setProperty("drift", drift);
  track.setProperty("fast", fast);
  track.setProperty("trackColor", QColor(0xEE, 0xEE, 0xF2));
  track.setProperty("outlineColor", QColor(0xD0, 0xD0, 0xD8));
  track.setProperty("markFill", QColor(Qt::white));
  track.setProperty("markRing", QColor(0x88, 0x88, 0x90));
  QImage image(340 + 56, 116, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels; without the fill, equal drawings could differ where
  // nothing was painted.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  track.paint(&painter);
  return image;
}

TEST(PerformanceTrackItem, TheSameEnergyAndDriftPaintTheSameImage) {
  // The positions cover the fastest end, a thumb between two stops, the centre and the smartest
  // end. The unequal check guards the equal one: if the energy never reached the drawing, two
  // identical images would prove nothing.
  for (const double position : {0.0, 1.5, 2.0, 4.0}) {
    const QImage once = paintedTrack(position, 0.42, 0.17, true);
    EXPECT_EQ(once, paintedTrack(position, 0.42, 0.17, true)) << position;
    EXPECT_NE(once, paintedTrack(position, 0.58, 0.17, true)) << position;
  }
  // Something is drawn where the energy is: the lit segment of the smartest stop.
  const QImage smartest = paintedTrack(4, 0.1, 0.1, false);
  // Track position 300 lies inside the segment from 150 to 340 when the thumb is at stop 4, and
  // outside any segment when it rests on the centre. The row 58 is the middle of the height of
  // 116.
  EXPECT_NE(smartest.pixel(28 + 300, 58), paintedTrack(2, 0.1, 0.1, false).pixel(28 + 300, 58));
}


// The frame drawn as QPainter draws it: a blurred circle a radial gradient of the blur's falloff,
// a blurred stroke three wider strokes. The canvas must look the same.
QColor colorOf(std::uint32_t argb, double opacity) {
  QColor color = QColor::fromRgba(argb);
  color.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
  return color;
}

QPainter::CompositionMode modeOf(EnergyBlend blend) {
  return blend == EnergyBlend::screen ? QPainter::CompositionMode_Screen
         : blend == EnergyBlend::plus ? QPainter::CompositionMode_Plus
                                      : QPainter::CompositionMode_SourceOver;
}

// Glows go first and strokes after them, in the order of the frame. Blending depends on what is
// already there, so the canvas can only match if it keeps this order.
void referenceFrame(QPainter& painter, const EnergyFrame& frame) {
  for (const EnergyGlow& glow : frame.glows) {
    painter.setCompositionMode(modeOf(glow.blend));
    painter.setPen(Qt::NoPen);
    const QPointF centre(glow.centre.x, glow.centre.y);
    // Three blurs past the edge the falloff has dropped to about 0.1 percent, so the gradient can
    // end there without a visible rim.
    const double reach = glow.radius + 3 * glow.blur;
    QRadialGradient gradient(centre, reach);
    for (int i = 0; i <= 12; ++i) {
      const double d = reach * i / 12;
      // This is the profile of a Gaussian-blurred straight edge: exactly half the opacity at the
      // radius, near full inside and near zero outside. It divides by the blur, so glows passed in
      // need one above zero.
      gradient.setColorAt(i / 12.0, colorOf(glow.argb, glow.opacity * 0.5 *
                                                           std::erfc((d - glow.radius) /
                                                                     (glow.blur * std::sqrt(2.0)))));
    }
    painter.setBrush(gradient);
    painter.drawEllipse(centre, reach, reach);
  }
  for (const EnergyStroke& stroke : frame.strokes) {
    painter.setCompositionMode(modeOf(stroke.blend));
    const auto& p = stroke.points;
    QPainterPath path;
    path.moveTo(p.front().x, p.front().y);
    // A smooth stroke uses its inner points as control points and ends its curves half-way between
    // neighbours, so the curves join without corners and pass near the points, not through them.
    // The path reads the last point but one, so a stroke needs at least two points.
    if (stroke.smooth) {
      for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        path.quadTo(p[i].x, p[i].y, (p[i].x + p[i + 1].x) / 2, (p[i].y + p[i + 1].y) / 2);
      }
      path.quadTo(p[p.size() - 2].x, p[p.size() - 2].y, p.back().x, p.back().y);
    } else {
      for (std::size_t i = 1; i < p.size(); ++i) path.lineTo(p[i].x, p[i].y);
    }
    const auto pen = [](QColor color, double width) {
      return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    };
    if (stroke.blur <= 0) {
      painter.strokePath(path, pen(colorOf(stroke.argb, stroke.opacity), stroke.width));
      continue;
    }
    // The peak is the brightness left in the middle of a line after a Gaussian blur. Three layers
    // of equal alpha must add up to it, so the layer solves 1 - (1 - a)^3 = peak: a peak of 0.875
    // gives 0.5. The clamp to 0.999 stops a wide, barely blurred stroke from getting opaque
    // layers, which would hide the falloff.
    const double peak = std::erf(stroke.width / (2 * std::sqrt(2.0) * stroke.blur));
    const double layer = 1 - std::pow(1 - std::clamp(peak, 0.0, 0.999), 1.0 / 3);
    // The middle is covered by three layers and the rim by only the widest, which imitates the
    // falloff. A stroke 2 wide with a blur of 1 is drawn 6, 4.5 and 3 wide.
    for (const double grow : {4.0, 2.5, 1.0}) {
      painter.strokePath(path, pen(colorOf(stroke.argb, stroke.opacity * layer),
                                   stroke.width + grow * stroke.blur));
    }
  }
}

struct Difference {
  double mean = 0;       // per channel, 0 to 255
  double farShare = 0;   // the share of pixels with a channel more than 24 apart
};

// Both images must have the same size, since b is read at a's coordinates. The mean spreads small
// deviations over all four channels, while the far share catches a few strongly wrong pixels that
// the mean would swallow.
Difference differenceOf(const QImage& a, const QImage& b) {
  double sum = 0;
  int far = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      int worst = 0;
      for (const int shift : {0, 8, 16, 24}) {
        // QRgb is unsigned, so the channels are cast to int first; otherwise a darker first image
        // would wrap to a huge difference.
        const int d = std::abs(static_cast<int>((p >> shift) & 0xFF) -
                               static_cast<int>((q >> shift) & 0xFF));
        sum += d;
        worst = std::max(worst, d);
      }
      if (worst > 24) ++far;
    }
  }
  const double pixels = static_cast<double>(a.width()) * a.height();
  return {sum / (4 * pixels), far / pixels};
}

TEST(EnergyCanvas, DrawsEachFrameAsThePainterWould) {
  PerformanceTrackLayout smartest = PerformanceTrackLayout::of(5, 340, 116, 4, 2);
  PerformanceTrackLayout fastest = PerformanceTrackLayout::of(5, 340, 116, 0, 2);
  PerformanceTrackLayout centre = PerformanceTrackLayout::of(5, 340, 116, 2, 2);
  struct Case {
    const char* name;
    EnergyFrame frame;
    double scale;
  };
  // The frames mix both themes with scales 1 and 2, so that a canvas which ignored the painter's
  // scale would fail on the larger images.
  const std::vector<Case> cases{
      {"balanced, fast, light", centre.balancedEnergy(0.3, 0.6, true, true), 1},
      {"balanced, fast, dark", centre.balancedEnergy(0.7, 0.2, true, false), 2},
      {"fastest, intense bolts", fastest.intermediateEnergy(0.4, 0.5, false, true), 1},
      {"smartest, waves and sparks", smartest.intermediateEnergy(0.2, 0.9, true, true), 2},
      {"smartest, dark", smartest.intermediateEnergy(0.6, 0.1, true, false), 1},
      {"fast mode halo", PerformanceEnergy::fastMode({60, 58}, 0.05, false), 2},
  };
  for (const Case& c : cases) {
    const QSize size(static_cast<int>(340 * c.scale), static_cast<int>(116 * c.scale));
    QImage expected(size, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    {
      // The inner block ends the painter before the image is compared.
      QPainter painter(&expected);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.scale(c.scale, c.scale);
      referenceFrame(painter, c.frame);
    }
    QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    {
      QPainter painter(&drawn);
      painter.scale(c.scale, c.scale);
      EnergyCanvas canvas;
      // The canvas gets the unscaled size of 340 by 116, and the scale is already set on the
      // painter when begin is called. Drawing comes between begin and end, and end takes the
      // painter again.
      canvas.begin(painter, QSizeF(340, 116));
      canvas.draw(c.frame);
      canvas.end(painter);
    }
    ASSERT_NE(expected, QImage(size, QImage::Format_ARGB32_Premultiplied)) << c.name;
    const Difference difference = differenceOf(expected, drawn);
    EXPECT_LT(difference.mean, 1.0) << c.name;
    // Cores added in the plus mode saturate a little apart from the painter's, at a few pixels.
    EXPECT_LT(difference.farShare, 0.01) << c.name;
  }
}

// Takes the track by reference so that anything the item keeps between two paints carries over to
// the next one. That is what separates it from paintedTrack, which starts with a new item.
QImage paintedTrackAt(PerformanceTrackItem& track, QSizeF size, double scale) {
  track.setSize(size);
  QImage image((size * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.scale(scale, scale);
  track.paint(&painter);
  return image;
}

TEST(PerformanceTrackItem, OneTrackPaintsAlikeAfterEachChangeOfScaleAndSize) {
  PerformanceTrackItem track;
  track.setProperty("position", 4.0);
  track.setProperty("energy", 0.3);
  track.setProperty("drift", 0.4);
  track.setProperty("fast", true);
  track.setProperty("trackColor", QColor(0xEE, 0xEE, 0xF2));
  track.setProperty("outlineColor", QColor(0xD0, 0xD0, 0xD8));
  track.setProperty("markFill", QColor(Qt::white));
  track.setProperty("markRing", QColor(0x88, 0x88, 0x90));
  const QSizeF wide(340 + 56, 116);
  const QSizeF narrow(240 + 56, 116);
  const QImage first = paintedTrackAt(track, wide, 1);
  const QImage doubled = paintedTrackAt(track, wide, 2);
  const QImage smaller = paintedTrackAt(track, narrow, 1);
  // Repeated in this order, the paints follow a change of both size and scale state: wide after
  // narrow, then double after single scale, then narrow single after wide double. A buffer left
  // from the previous paint would show as a difference.
  EXPECT_EQ(paintedTrackAt(track, wide, 1), first);
  EXPECT_EQ(paintedTrackAt(track, wide, 2), doubled);
  EXPECT_EQ(paintedTrackAt(track, narrow, 1), smaller);
  // The doubled frame is the same picture: the lit segment and the clear corner where they were.
  EXPECT_NE(qAlpha(doubled.pixel(2 * (28 + 300), 2 * 58)), 0);
  // At double scale the pixel at 1, 1 still belongs to the logical pixel at 0, 0, so both corners
  // must have the same alpha.
  EXPECT_EQ(qAlpha(doubled.pixel(1, 1)), qAlpha(first.pixel(0, 0)));
  EXPECT_NE(qAlpha(first.pixel(28 + 150, 58)), 0);
  EXPECT_NE(qAlpha(smaller.pixel(28 + 150, 58)), 0);
}

}  // namespace performance_energy_test
}  // namespace trevix::test
