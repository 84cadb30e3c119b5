#include "preferences/views/energy_painting.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {

QColor colorOf(std::uint32_t argb, double opacity) {
  QColor color = QColor::fromRgba(argb);
  color.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
  return color;
}

QPainter::CompositionMode modeOf(EnergyBlend blend) {
  switch (blend) {
    case EnergyBlend::screen:
      return QPainter::CompositionMode_Screen;
    case EnergyBlend::plus:
      return QPainter::CompositionMode_Plus;
    case EnergyBlend::sourceOver:
      break;
  }
  return QPainter::CompositionMode_SourceOver;
}

QPainterPath pathOf(const EnergyStroke& stroke) {
  QPainterPath path;
  const auto& p = stroke.points;
  if (p.empty()) return path;
  path.moveTo(p.front().x, p.front().y);
  if (!stroke.smooth || p.size() < 3) {
    for (std::size_t i = 1; i < p.size(); ++i) path.lineTo(p[i].x, p[i].y);
    return path;
  }
  // A quadratic through each inner point, ending at the midpoint to the next one.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    path.quadTo(p[i].x, p[i].y, (p[i].x + p[i + 1].x) / 2, (p[i].y + p[i + 1].y) / 2);
  }
  const EnergyPoint& control = p[p.size() - 2];
  path.quadTo(control.x, control.y, p.back().x, p.back().y);
  return path;
}

void strokePath(QPainter& painter, const QPainterPath& path, const QColor& color, double width) {
  QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.strokePath(path, pen);
}

}  // namespace

void EnergyPainting::draw(QPainter& painter, const EnergyFrame& frame) {
  for (const EnergyGlow& glow : frame.glows) drawGlow(painter, glow);
  for (const EnergyStroke& stroke : frame.strokes) drawStroke(painter, stroke);
}

void EnergyPainting::drawGlow(QPainter& painter, const EnergyGlow& glow) {
  if (glow.opacity <= 0 || glow.radius <= 0) return;
  painter.save();
  painter.setCompositionMode(modeOf(glow.blend));
  painter.setPen(Qt::NoPen);
  const QPointF centre(glow.centre.x, glow.centre.y);
  if (glow.blur <= 0) {
    painter.setBrush(colorOf(glow.argb, glow.opacity));
    painter.drawEllipse(centre, glow.radius, glow.radius);
  } else {
    // The edge of a disc blurred by a Gaussian: half its cover where the disc ended.
    const double reach = glow.radius + 3 * glow.blur;
    QRadialGradient gradient(centre, reach);
    constexpr int kStops = 12;
    for (int i = 0; i <= kStops; ++i) {
      const double d = reach * i / kStops;
      const double cover = 0.5 * std::erfc((d - glow.radius) / (glow.blur * std::sqrt(2.0)));
      gradient.setColorAt(static_cast<double>(i) / kStops, colorOf(glow.argb, glow.opacity * cover));
    }
    painter.setBrush(gradient);
    painter.drawEllipse(centre, reach, reach);
  }
  painter.restore();
}

void EnergyPainting::drawStroke(QPainter& painter, const EnergyStroke& stroke) {
  if (stroke.opacity <= 0 || stroke.points.size() < 2) return;
  painter.save();
  painter.setCompositionMode(modeOf(stroke.blend));
  const QPainterPath path = pathOf(stroke);
  if (stroke.blur <= 0) {
    strokePath(painter, path, colorOf(stroke.argb, stroke.opacity), stroke.width);
  } else {
    // The peak cover of a line of this width under the blur, spread over three layers.
    const double peak = std::erf(stroke.width / (2 * std::sqrt(2.0) * stroke.blur));
    const double layer = 1 - std::pow(1 - std::clamp(peak, 0.0, 0.999), 1.0 / 3);
    const QColor color = colorOf(stroke.argb, stroke.opacity * layer);
    for (const double grow : {4.0, 2.5, 1.0}) {
      strokePath(painter, path, color, stroke.width + grow * stroke.blur);
    }
  }
  painter.restore();
}

}  // namespace trevix
