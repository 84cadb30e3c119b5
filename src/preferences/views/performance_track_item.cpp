/*
 * Paints two QML items, each through an EnergyCanvas it owns: paint() begins a frame, draws shapes
 * into it and blits it with end(), so nothing reaches the painter before that last call. For the
 * track, Layout::of turns the properties into one frame's geometry, which the helpers below then
 * read. Call order is stacking order: track, outline, segment, marks, energy, knob glow. A
 * property write reaches the screen through lookChanged, which the constructors connect to
 * update().
 */
#include "preferences/views/performance_track_item.h"

#include "preferences/ai_mode/performance_energy.h"
#include "preferences/views/energy_painting.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cstdint>

namespace trevix {

namespace {

using Layout = PerformanceTrackLayout;

QPainterPath roundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// The lit segment: rounded at its end by the centre, square at the thumb.
QPainterPath segmentPath(const Layout& layout, const QRectF& rect) {
  const double r = Layout::kRadius;
  QPainterPath path;
  if (layout.fastSide) {
    path.moveTo(rect.left(), rect.top());
    path.lineTo(rect.right() - r, rect.top());
    // The arc's box takes the rectangle's full height, so its ends meet the top and bottom edges
    // even when the caller has grown the rectangle. Starting at 90 degrees, -180 sweeps clockwise
    // through the right side; the other branch mirrors it.
    path.arcTo(QRectF(rect.right() - 2 * r, rect.top(), 2 * r, rect.height()), 90, -180);
    path.lineTo(rect.left(), rect.bottom());
  } else {
    path.moveTo(rect.right(), rect.top());
    path.lineTo(rect.left() + r, rect.top());
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * r, rect.height()), 90, 180);
    path.lineTo(rect.right(), rect.bottom());
  }
  path.closeSubpath();
  return path;
}

// The opacity multiplies the colour's own alpha: alpha 0.5 at opacity 0.36 gives 0.18.
std::uint32_t argbOf(QColor color, double opacity = 1) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color.rgba();
}

void drawTicks(EnergyCanvas& canvas, const Layout& layout, int count, const QColor& fill,
               const QColor& ring, bool light) {
  for (int i = 0; i < count; ++i) {
    const double x = PerformanceTrackGeometry::positionFor(count, 0, layout.width,
                                                           Layout::kTrackHeight, i);
    // Drawn before the discs and half a point lower, so it shows as a soft shadow under the mark.
    canvas.drawGlow({.centre = {x, layout.middle + 0.5},
                     .radius = 3.2,
                     .argb = 0x24000000,
                     .opacity = light ? 1 : 0.35,
                     .blur = 2});
    // The mark's disc of radius 2.5 goes on top of this one, leaving a ring 0.7 points wide.
    canvas.disc({x, layout.middle}, 3.2, argbOf(ring, light ? 1 : 0.36));
    const bool lit = layout.litMarks[static_cast<std::size_t>(i)];
    canvas.disc({x, layout.middle}, 2.5, lit ? 0xFFFFFFFF : argbOf(fill, light ? 1 : 0.58));
  }
}

}  // namespace

PerformanceTrackItem::PerformanceTrackItem(QQuickItem* parent)
    : QQuickPaintedItem(parent), m_canvas(std::make_unique<EnergyCanvas>()) {
  setAntialiasing(true);
  // The properties are MEMBER ones without setters, so this connection is what schedules their
  // repaint.
  connect(this, &PerformanceTrackItem::lookChanged, this, [this] { update(); });
}

// Defined here because the header only forward-declares EnergyCanvas, and unique_ptr needs the
// full type to delete it.
PerformanceTrackItem::~PerformanceTrackItem() = default;

void PerformanceTrackItem::paint(QPainter* painter) {
  // The item reaches the glow room past the control on every side: the track lies inside it.
  const double w = width() - 2 * Layout::kGlowRoom;
  // Also catches an item not yet sized, whose w is negative.
  if (m_count < 3 || w <= Layout::kTrackHeight) return;
  EnergyCanvas& canvas = *m_canvas;
  canvas.begin(*painter, size());
  // Only x moves. The layout gets the item's full height, so its y values are already the item's.
  canvas.translate(Layout::kGlowRoom, 0);
  const Layout layout = Layout::of(m_count, w, height(), m_position, m_centreIndex);
  const QRectF track(0, layout.middle - Layout::kTrackHeight / 2, w, Layout::kTrackHeight);
  const QPainterPath trackPath = roundedRect(track, Layout::kRadius);
  canvas.fill(trackPath, argbOf(m_trackColor));
  if (!layout.hasSegment) {
    canvas.strokeOutline(trackPath, 1.25, argbOf(m_outlineColor));
    drawTicks(canvas, layout, m_count, m_markFill, m_markRing, m_light);
  } else {
    const QRectF segment(layout.segmentLeft, track.top(),
                         layout.segmentRight - layout.segmentLeft, track.height());
    // The outline stops where the lit segment begins.
    QPainterPath outlineClip;
    outlineClip.addRect(track.adjusted(-2.5, -2.5, 2.5, 2.5));
    QPainterPath cut;
    cut.addRect(segment.adjusted(-1.25, -1.25, 1.25, 1.25));
    canvas.setClipPath(outlineClip.subtracted(cut));
    canvas.strokeOutline(trackPath, 1.25, argbOf(m_outlineColor));
    // The segment is grown by 0.625, half the outline's width, to cover the band the outline would
    // have filled; the radius grows equally to keep the corners concentric.
    canvas.setClipPath(
        roundedRect(track.adjusted(-0.625, -0.625, 0.625, 0.625), Layout::kRadius + 0.625));
    // Right to left: on the fast side from the centre end to the thumb end.
    canvas.fillGradient(segmentPath(layout, segment.adjusted(-0.625, -0.625, 0.625, 0.625)),
                        segment.right(), segment.left(), layout.segmentColors(m_drift, m_light));
    canvas.setClipPath(std::nullopt);
    drawTicks(canvas, layout, m_count, m_markFill, m_markRing, m_light);
    // Holds the intermediate energy to its band; the clip is lifted afterwards so that the
    // balanced energy and knob glow can spread past it.
    canvas.setClipRect(QRectF(layout.bandLeft, track.top() - layout.bandReach,
                              layout.bandRight - layout.bandLeft,
                              track.height() + 2 * layout.bandReach));
    canvas.draw(layout.intermediateEnergy(m_energy, m_drift, m_fast, m_light));
    canvas.setClipRect(std::nullopt);
  }
  canvas.draw(layout.balancedEnergy(m_energy, m_drift, m_fast, m_light));
  if (layout.hasKnobGlow()) canvas.drawGlow(layout.knobGlow(m_drift, m_fast, m_light));
  canvas.end(*painter);
}

FastModeEnergyItem::FastModeEnergyItem(QQuickItem* parent)
    : QQuickPaintedItem(parent), m_canvas(std::make_unique<EnergyCanvas>()) {
  setAntialiasing(true);
  connect(this, &FastModeEnergyItem::lookChanged, this, [this] { update(); });
}

FastModeEnergyItem::~FastModeEnergyItem() = default;

void FastModeEnergyItem::paint(QPainter* painter) {
  m_canvas->begin(*painter, size());
  m_canvas->draw(PerformanceEnergy::fastMode({width() / 2, height() / 2}, m_value, m_light));
  m_canvas->end(*painter);
}

}  // namespace trevix
