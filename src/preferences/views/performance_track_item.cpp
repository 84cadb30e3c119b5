#include "preferences/views/performance_track_item.h"

#include "preferences/ai_mode/performance_energy.h"
#include "preferences/views/energy_painting.h"

#include <QtGui/QLinearGradient>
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

QBrush segmentBrush(const Layout& layout, const QRectF& rect, double drift, bool light) {
  const std::vector<std::uint32_t> colors = layout.segmentColors(drift, light);
  const double y = rect.center().y();
  // Right to left: on the fast side from the centre end to the thumb end.
  QLinearGradient gradient(QPointF(rect.right(), y), QPointF(rect.left(), y));
  for (std::size_t i = 0; i < colors.size(); ++i) {
    gradient.setColorAt(static_cast<double>(i) / static_cast<double>(colors.size() - 1),
                        QColor::fromRgba(colors[i]));
  }
  return gradient;
}

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

void drawTicks(QPainter& painter, const Layout& layout, int count, const QColor& fill,
               const QColor& ring, bool light) {
  for (int i = 0; i < count; ++i) {
    const double x = PerformanceTrackGeometry::positionFor(count, 0, layout.width,
                                                           Layout::kTrackHeight, i);
    EnergyPainting::drawGlow(painter, {.centre = {x, layout.middle + 0.5},
                                       .radius = 3.2,
                                       .argb = 0x24000000,
                                       .opacity = light ? 1 : 0.35,
                                       .blur = 2});
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(ring, light ? 1 : 0.36));
    painter.drawEllipse(QPointF(x, layout.middle), 3.2, 3.2);
    const bool lit = layout.litMarks[static_cast<std::size_t>(i)];
    painter.setBrush(lit ? QColor(Qt::white) : withOpacity(fill, light ? 1 : 0.58));
    painter.drawEllipse(QPointF(x, layout.middle), 2.5, 2.5);
  }
}

}  // namespace

PerformanceTrackItem::PerformanceTrackItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &PerformanceTrackItem::lookChanged, this, [this] { update(); });
}

void PerformanceTrackItem::paint(QPainter* painter) {
  // The item reaches the glow room past the control on every side: the track lies inside it.
  const double w = width() - 2 * Layout::kGlowRoom;
  if (m_count < 3 || w <= Layout::kTrackHeight) return;
  QPainter& p = *painter;
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(Layout::kGlowRoom, 0);
  const Layout layout = Layout::of(m_count, w, height(), m_position, m_centreIndex);
  const QRectF track(0, layout.middle - Layout::kTrackHeight / 2, w, Layout::kTrackHeight);
  const QPainterPath trackPath = roundedRect(track, Layout::kRadius);
  p.fillPath(trackPath, m_trackColor);
  const QPen outline(m_outlineColor, 1.25);
  if (!layout.hasSegment) {
    p.strokePath(trackPath, outline);
    drawTicks(p, layout, m_count, m_markFill, m_markRing, m_light);
  } else {
    const QRectF segment(layout.segmentLeft, track.top(),
                         layout.segmentRight - layout.segmentLeft, track.height());
    // The outline stops where the lit segment begins.
    QPainterPath outlineClip;
    outlineClip.addRect(track.adjusted(-2.5, -2.5, 2.5, 2.5));
    QPainterPath cut;
    cut.addRect(segment.adjusted(-1.25, -1.25, 1.25, 1.25));
    p.save();
    p.setClipPath(outlineClip.subtracted(cut));
    p.strokePath(trackPath, outline);
    p.restore();
    p.save();
    p.setClipPath(roundedRect(track.adjusted(-0.625, -0.625, 0.625, 0.625), Layout::kRadius + 0.625));
    p.fillPath(segmentPath(layout, segment.adjusted(-0.625, -0.625, 0.625, 0.625)),
               segmentBrush(layout, segment, m_drift, m_light));
    p.restore();
    drawTicks(p, layout, m_count, m_markFill, m_markRing, m_light);
    p.save();
    p.setClipRect(QRectF(layout.bandLeft, track.top() - layout.bandReach,
                         layout.bandRight - layout.bandLeft,
                         track.height() + 2 * layout.bandReach));
    EnergyPainting::draw(p, layout.intermediateEnergy(m_energy, m_drift, m_fast, m_light));
    p.restore();
  }
  EnergyPainting::draw(p, layout.balancedEnergy(m_energy, m_drift, m_fast, m_light));
  if (layout.hasKnobGlow()) {
    EnergyPainting::drawGlow(p, layout.knobGlow(m_drift, m_fast, m_light));
  }
}

FastModeEnergyItem::FastModeEnergyItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &FastModeEnergyItem::lookChanged, this, [this] { update(); });
}

void FastModeEnergyItem::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  EnergyPainting::draw(*painter, PerformanceEnergy::fastMode({width() / 2, height() / 2},
                                                             m_value, m_light));
}

}  // namespace trevix
