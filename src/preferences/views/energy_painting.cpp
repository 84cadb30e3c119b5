/*
 * Paints glows, strokes and filled paths into an off-screen premultiplied image, then puts that
 * image on the target painter. Paths are first drawn white into a mask by QPainter, and applyMask
 * colours the covered pixels; glows and strokes skip the mask and work out their cover from
 * distances. A frame runs from begin through the drawing calls to end, with the offset, the rect
 * clip and the mask shared between them. The mask must be empty again after each shape, since the
 * next one reads whatever is left in it.
 */
#include "preferences/views/energy_painting.h"

#include <QtGui/QPainter>
#include <QtGui/QPen>
#include <QtGui/QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace trevix {

namespace {

// A premultiplied colour, channels 0 to 1.
struct Premultiplied {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;
};

Premultiplied premultiplied(std::uint32_t argb, double opacity) {
  // Opacity scales the alpha, and the alpha scales the colours: 0x80FF0000 at opacity 0.5 gives a
  // = 128 / 255 * 0.5, about 0.25, with r the same and g and b 0.
  const auto a = static_cast<float>(((argb >> 24) & 0xFF) / 255.0 * std::clamp(opacity, 0.0, 1.0));
  return {((argb >> 16) & 0xFF) / 255.0f * a, ((argb >> 8) & 0xFF) / 255.0f * a,
          (argb & 0xFF) / 255.0f * a, a};
}

std::uint32_t channel(float value) {
  // Clamped before rounding, so a sum above 1 cannot spill into the neighbouring channel's bits.
  // 0.5 becomes 128.
  return static_cast<std::uint32_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// `source` scaled by `cover` onto the premultiplied pixel `pixel`.
void blendPixel(std::uint32_t& pixel, const Premultiplied& source, float cover, EnergyBlend blend) {
  // With premultiplied colours, partial cover is a plain scaling of the four channels.
  const float sr = source.r * cover;
  const float sg = source.g * cover;
  const float sb = source.b * cover;
  const float sa = source.a * cover;
  const float da = static_cast<float>(pixel >> 24) / 255.0f;
  const float dr = static_cast<float>((pixel >> 16) & 0xFF) / 255.0f;
  const float dg = static_cast<float>((pixel >> 8) & 0xFF) / 255.0f;
  const float db = static_cast<float>(pixel & 0xFF) / 255.0f;
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;
  switch (blend) {
    case EnergyBlend::sourceOver:
      r = sr + dr * (1 - sa);
      g = sg + dg * (1 - sa);
      b = sb + db * (1 - sa);
      a = sa + da * (1 - sa);
      break;
    case EnergyBlend::screen:
      r = sr + dr - sr * dr;
      g = sg + dg - sg * dg;
      b = sb + db - sb * db;
      a = sa + da - sa * da;
      break;
    case EnergyBlend::plus:
      r = sr + dr;
      g = sg + dg;
      b = sb + db;
      a = sa + da;
      break;
  }
  // Alpha is capped at 1 and the colours at alpha, as the premultiplied format needs. Under plus,
  // alphas 0.7 and 0.6 add up to 1.3 and are stored as 1.
  a = std::min(a, 1.0f);
  pixel = channel(a) << 24 | channel(std::min(r, a)) << 16 | channel(std::min(g, a)) << 8 |
          channel(std::min(b, a));
}

// `source` scaled by `cover` onto the premultiplied colour `below`.
Premultiplied combine(const Premultiplied& below, const Premultiplied& source, float cover,
                      EnergyBlend blend) {
  const float sr = source.r * cover;
  const float sg = source.g * cover;
  const float sb = source.b * cover;
  const float sa = source.a * cover;
  switch (blend) {
    case EnergyBlend::sourceOver:
      return {sr + below.r * (1 - sa), sg + below.g * (1 - sa), sb + below.b * (1 - sa),
              sa + below.a * (1 - sa)};
    case EnergyBlend::screen:
      return {sr + below.r - sr * below.r, sg + below.g - sg * below.g,
              sb + below.b - sb * below.b, sa + below.a - sa * below.a};
    // The sum is returned below without a cap, so it may pass 1 until blendPixel limits it.
    case EnergyBlend::plus:
      break;
  }
  return {sr + below.r, sg + below.g, sb + below.b, sa + below.a};
}

// The cover of a disc of `radius` blurred by a Gaussian of `sigma`, at `distance` from its centre,
// sampled at twelve steps out to three sigmas past the edge and read linearly between them.
class BlurredDisc {
 public:
  static constexpr int kSteps = 12;

  // Half the complementary error function gives 0.5 at the disc's edge and about 0.001 at the
  // reach. Radius 6 and sigma 2 reach 12, so samples lie one unit apart and m_cover[6] is 0.5.
  // Sigma must be above zero, as it is a divisor.
  BlurredDisc(double radius, double sigma) : m_reach(radius + 3 * sigma) {
    for (int i = 0; i <= kSteps; ++i) {
      const double d = m_reach * i / kSteps;
      m_cover[static_cast<std::size_t>(i)] =
          static_cast<float>(0.5 * std::erfc((d - radius) / (sigma * std::sqrt(2.0))));
    }
  }
  double reach() const { return m_reach; }
  float cover(float distance) const {
    const float at = distance * static_cast<float>(kSteps / m_reach);
    // Has to come before the lookup: at step 12, i + 1 would run past the thirteen samples.
    if (at >= kSteps) return 0;
    const auto i = static_cast<std::size_t>(at);
    // In the example of radius 6 and sigma 2, distance 7.5 reads halfway between samples 7 and 8.
    const float t = at - static_cast<float>(i);
    return m_cover[i] + (m_cover[i + 1] - m_cover[i]) * t;
  }

 private:
  double m_reach;
  std::array<float, kSteps + 1> m_cover{};
};

// A quadratic through each inner point, ending at the midpoint to the next one; flattened.
std::vector<QPointF> polylineOf(const EnergyStroke& stroke) {
  // The stroke needs at least one point, since front is read at once; drawStroke lets through two
  // or more.
  const auto& p = stroke.points;
  std::vector<QPointF> line;
  line.emplace_back(p.front().x, p.front().y);
  if (!stroke.smooth || p.size() < 3) {
    for (std::size_t i = 1; i < p.size(); ++i) line.emplace_back(p[i].x, p[i].y);
    return line;
  }
  const auto quad = [&line](QPointF from, QPointF control, QPointF to) {
    constexpr int kPieces = 8;
    // Starts at 1 because `from` already stands in the line as the end of the previous piece.
    for (int k = 1; k <= kPieces; ++k) {
      const double t = static_cast<double>(k) / kPieces;
      line.push_back((1 - t) * (1 - t) * from + 2 * (1 - t) * t * control + t * t * to);
    }
  };
  QPointF from = line.front();
  // Pieces meet at midpoints, where the controls on both sides lie on one line with the join, so
  // the curve has no corner between them. Three points give one piece here and one after the loop,
  // 17 flattened points with the start.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    const QPointF control(p[i].x, p[i].y);
    const QPointF to((p[i].x + p[i + 1].x) / 2, (p[i].y + p[i + 1].y) / 2);
    quad(from, control, to);
    from = to;
  }
  const EnergyPoint& control = p[p.size() - 2];
  quad(from, QPointF(control.x, control.y), QPointF(p.back().x, p.back().y));
  return line;
}

}  // namespace

// What applyMask colours the covered pixels with: `color` when solid, otherwise the entry of
// `columns` for the pixel's column.
struct EnergyCanvas::Paint {
  enum class Kind { solid, gradient };
  Kind kind = Kind::solid;
  Premultiplied color;
  EnergyBlend blend = EnergyBlend::sourceOver;
  // Gradient: the opaque colour of each device column from the box's left edge.
  std::vector<Premultiplied> columns;
};

EnergyCanvas::EnergyCanvas() = default;

EnergyCanvas::~EnergyCanvas() {
  // Ended before the members go, so the painter is no longer active on m_mask when that image is
  // destroyed.
  if (m_maskPainter) m_maskPainter->end();
}

void EnergyCanvas::begin(const QPainter& target, QSizeF size) {
  const QTransform device = target.deviceTransform();
  // The length of the transform's first row gives the scale even when the target is rotated. The
  // lower bound keeps later divisions by m_scale valid.
  m_scale = std::max(1e-3, std::hypot(device.m11(), device.m12()));
  m_size = size;
  m_offset = QPointF();
  m_clipRect.reset();
  m_distanceLine.clear();
  // Rounded up so a partly covered last pixel has room: 100.25 points at scale 2 take 201 pixels.
  // The small subtraction stops a rounding error such as 200.0000001 from adding a pixel.
  const QSize pixels(std::max(1, static_cast<int>(std::ceil(size.width() * m_scale - 1e-6))),
                     std::max(1, static_cast<int>(std::ceil(size.height() * m_scale - 1e-6))));
  // The old painter must let go of m_mask before the image may be replaced below. Making a new one
  // also drops the last frame's translation and clip path.
  if (m_maskPainter) m_maskPainter->end();
  m_maskPainter.reset();
  // Images of the same size are kept between frames. The mask then needs no fill, because
  // applyMask empties it after each shape.
  if (m_image.size() != pixels) {
    m_image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_mask = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_mask.fill(0);
  }
  m_image.fill(0);
  m_maskPainter = std::make_unique<QPainter>(&m_mask);
  m_maskPainter->setRenderHint(QPainter::Antialiasing);
  m_maskPainter->scale(m_scale, m_scale);
  m_maskPainter->setPen(Qt::NoPen);
  m_maskPainter->setBrush(Qt::white);
}

void EnergyCanvas::translate(double dx, double dy) {
  m_offset += QPointF(dx, dy);
  // Cached distances are measured in device pixels with the offset included, so they no longer fit
  // after a move.
  m_distanceLine.clear();
  if (m_maskPainter) m_maskPainter->translate(dx, dy);
}

void EnergyCanvas::setClipRect(std::optional<QRectF> rect) {
  // Stored with the offset of this moment, so a later translate moves the shapes but not the clip.
  // No value lifts the clip.
  m_clipRect = rect ? std::optional(rect->translated(m_offset)) : std::nullopt;
}

void EnergyCanvas::setClipPath(std::optional<QPainterPath> path) {
  if (!m_maskPainter) return;
  if (path) {
    // The path clips what enters the mask, so it acts on fills and outlines; glows and strokes
    // heed the rect clip alone.
    m_maskPainter->setClipPath(*path);
  } else {
    m_maskPainter->setClipping(false);
  }
}

QRect EnergyCanvas::deviceBounds(const QRectF& points, double reach, bool clipped) const {
  // `reach` is in points, like the rectangle, and widens it on each side before the clip cuts it.
  QRectF area = points.translated(m_offset).adjusted(-reach, -reach, reach, reach);
  if (clipped && m_clipRect) area = area.intersected(*m_clipRect);
  if (area.isEmpty()) return {};
  // One spare pixel per side leaves room for smoothed edges: at scale 2, an area from 10 to 20
  // covers columns 19 to 41. Cutting to the image keeps the callers' row and column access inside
  // it.
  const QRect pixels(QPoint(static_cast<int>(std::floor(area.left() * m_scale)) - 1,
                            static_cast<int>(std::floor(area.top() * m_scale)) - 1),
                     QPoint(static_cast<int>(std::ceil(area.right() * m_scale)) + 1,
                            static_cast<int>(std::ceil(area.bottom() * m_scale)) + 1));
  return pixels.intersected(m_image.rect());
}

void EnergyCanvas::applyMask(const QRectF& points, double reach, const Paint& paint) {
  const QRect box = deviceBounds(points, reach, true);
  // What the rect clip keeps out is cleared too, so the mask starts empty for the next shape.
  const QRect cleared = deviceBounds(points, reach, false);
  for (int y = box.top(); y <= box.bottom() && !box.isEmpty(); ++y) {
    auto* mask = reinterpret_cast<std::uint32_t*>(m_mask.scanLine(y));
    auto* row = reinterpret_cast<std::uint32_t*>(m_image.scanLine(y));
    for (int x = box.left(); x <= box.right(); ++x) {
      // The mask is painted in white, so its alpha alone is the cover.
      const std::uint32_t cover = mask[x] >> 24;
      if (cover == 0) continue;
      const Premultiplied& color =
          paint.kind == Paint::Kind::gradient
              ? paint.columns[static_cast<std::size_t>(std::clamp(
                    x - box.left(), 0, static_cast<int>(paint.columns.size()) - 1))]
              : paint.color;
      blendPixel(row[x], color, static_cast<float>(cover) / 255.0f, paint.blend);
    }
  }
  for (int y = cleared.top(); y <= cleared.bottom() && !cleared.isEmpty(); ++y) {
    std::memset(reinterpret_cast<std::uint32_t*>(m_mask.scanLine(y)) + cleared.left(), 0,
                static_cast<std::size_t>(cleared.width()) * sizeof(std::uint32_t));
  }
}

void EnergyCanvas::fill(const QPainterPath& path, std::uint32_t argb, double opacity,
                        EnergyBlend blend) {
  // Leaves before the mask is touched; a path painted there without applyMask would show up in the
  // next shape.
  if (!m_maskPainter || opacity <= 0) return;
  m_maskPainter->fillPath(path, Qt::white);
  // The control points enclose the whole curve, so this rectangle may be too large but not too
  // small, and clearing reaches what was painted.
  applyMask(path.controlPointRect(), 0, {.color = premultiplied(argb, opacity), .blend = blend});
}

void EnergyCanvas::fillGradient(const QPainterPath& path, double x0, double x1,
                                const std::vector<std::uint32_t>& colors) {
  if (!m_maskPainter || colors.empty()) return;
  m_maskPainter->fillPath(path, Qt::white);
  const QRectF bounds = path.controlPointRect();
  // Must be the same box that applyMask works out, since columns are counted from its left edge.
  // When it is empty, no column is made and applyMask reads none.
  const QRect box = deviceBounds(bounds, 0, true);
  Paint paint{.kind = Paint::Kind::gradient};
  for (int x = box.left(); x <= box.right() && !box.isEmpty(); ++x) {
    // The pixel's centre in points, placed along the gradient and padded past its ends.
    const double at = (x + 0.5) / m_scale - m_offset.x();
    // A gradient without length takes the first colour and avoids a division by zero.
    const double t = x1 == x0 ? 0 : std::clamp((at - x0) / (x1 - x0), 0.0, 1.0);
    // With three colours, t = 0.75 gives f = 1.5, halfway between the second and the third. At t =
    // 1 `next` stays on the last colour.
    const double f = t * static_cast<double>(colors.size() - 1);
    const auto i = std::min(static_cast<std::size_t>(f), colors.size() - 1);
    const std::size_t next = std::min(i + 1, colors.size() - 1);
    paint.columns.push_back(premultiplied(
        PerformanceEnergyPalette::blend(colors[i], colors[next], f - static_cast<double>(i)), 1));
  }
  applyMask(bounds, 0, paint);
}

void EnergyCanvas::strokeOutline(const QPainterPath& path, double width, std::uint32_t argb) {
  if (!m_maskPainter) return;
  m_maskPainter->strokePath(path, QPen(Qt::white, width));
  // The stroke goes half its width past the path, and the corners of the pen's square caps
  // somewhat further; the full width as reach takes in both.
  applyMask(path.controlPointRect(), width, {.color = premultiplied(argb, 1)});
}

void EnergyCanvas::disc(EnergyPoint centre, double radius, std::uint32_t argb, double opacity) {
  drawGlow({.centre = centre, .radius = radius, .argb = argb, .opacity = opacity});
}

void EnergyCanvas::draw(const EnergyFrame& frame) {
  // Glows go first, so the strokes lie on top.
  for (const EnergyGlow& glow : frame.glows) drawGlow(glow);
  for (const EnergyStroke& stroke : frame.strokes) drawStroke(stroke);
}

void EnergyCanvas::drawGlow(const EnergyGlow& glow) {
  if (glow.opacity <= 0 || glow.radius <= 0) return;
  const Premultiplied color = premultiplied(glow.argb, glow.opacity);
  // A sharp disc does not read this table, but the tiny sigma keeps its construction from dividing
  // by zero.
  const BlurredDisc blurred(glow.radius, std::max(glow.blur, 1e-6));
  const double reach = glow.blur > 0 ? blurred.reach() : glow.radius;
  const QRect box = deviceBounds(QRectF(glow.centre.x, glow.centre.y, 0, 0), reach, true);
  if (box.isEmpty()) return;
  // In device pixels: the centre, the reach, and the blur's profile read per point.
  const auto scale = static_cast<float>(m_scale);
  const float cx = static_cast<float>(glow.centre.x + m_offset.x()) * scale;
  const float cy = static_cast<float>(glow.centre.y + m_offset.y()) * scale;
  const float edge = static_cast<float>(reach) * scale;
  // The extra half pixel keeps the outer half of a sharp disc's smoothed edge. Comparing squares
  // spares the square root for pixels outside.
  const float limit = (edge + 0.5f) * (edge + 0.5f);
  for (int y = box.top(); y <= box.bottom(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(m_image.scanLine(y));
    const float dy = static_cast<float>(y) + 0.5f - cy;
    for (int x = box.left(); x <= box.right(); ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float squared = dx * dx + dy * dy;
      if (squared >= limit) continue;
      const float distance = std::sqrt(squared);
      // A sharp disc's edge is smoothed over one device pixel.
      const float cover = glow.blur > 0 ? blurred.cover(distance / scale)
                                        : std::clamp(edge - distance + 0.5f, 0.0f, 1.0f);
      if (cover <= 0) continue;
      blendPixel(row[x], color, cover, glow.blend);
    }
  }
}

void EnergyCanvas::drawStroke(const EnergyStroke& stroke) {
  if (stroke.opacity <= 0 || stroke.points.size() < 2) return;
  // Each layer: half its width in device pixels and its colour. A blurred stroke is the peak
  // cover of a line of its width under the blur, spread over three wider layers.
  struct Layer {
    float half;
    Premultiplied color;
  };
  std::vector<Layer> layers;
  if (stroke.blur <= 0) {
    layers.push_back({static_cast<float>(stroke.width / 2 * m_scale),
                      premultiplied(stroke.argb, stroke.opacity)});
  } else {
    // The cover at the middle of the blurred line. Width 4 and blur 2 give about 0.68.
    const double peak = std::erf(stroke.width / (2 * std::sqrt(2.0) * stroke.blur));
    // The cover per layer that makes three stacked source-over layers reach the peak: 0.68 needs
    // about 0.32 each, as 1 - 0.68 * 0.68 * 0.68 is again about 0.68. The clamp keeps a layer from
    // becoming fully opaque.
    const double layer = 1 - std::pow(1 - std::clamp(peak, 0.0, 0.999), 1.0 / 3);
    // From widest to narrowest, in the order they are stacked. Width 4 and blur 2 give widths 12,
    // 9 and 6, so the cover steps down outwards.
    for (const double grow : {4.0, 2.5, 1.0}) {
      layers.push_back({static_cast<float>((stroke.width + grow * stroke.blur) / 2 * m_scale),
                        premultiplied(stroke.argb, stroke.opacity * layer)});
    }
  }
  float widest = 0;
  for (const Layer& layer : layers) widest = std::max(widest, layer.half);
  const float reach = widest + 0.5f;

  std::vector<QPointF> line = polylineOf(stroke);
  QPointF low = line.front();
  QPointF high = line.front();
  for (const QPointF& point : line) {
    low = QPointF(std::min(low.x(), point.x()), std::min(low.y(), point.y()));
    high = QPointF(std::max(high.x(), point.x()), std::max(high.y(), point.y()));
  }
  // Back to points, which deviceBounds expects.
  const QRect box = deviceBounds(QRectF(low, high), reach / m_scale, true);
  if (box.isEmpty()) return;
  // A lightning path's core follows its glow along the same points: the glow's distances serve.
  if (!(line == m_distanceLine && m_distanceBox.contains(box) && reach <= m_distanceReach)) {
    // Measured anew unless the line is the same, the box lies inside the measured one and the
    // reach is no larger. A later, narrower stroke on the same line can then reuse the result.
    measureDistances(line, box, reach);
    m_distanceLine = std::move(line);
    m_distanceBox = box;
    m_distanceReach = reach;
  }
  // The row length belongs to the measured box, which may be larger than this stroke's box.
  const auto width = static_cast<std::size_t>(m_distanceBox.width());
  const float reachSquared = reach * reach;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(m_image.scanLine(y));
    // Shifted by the box's left edge, so the loop can index with the image column x directly.
    const float* distances = m_distances.data() +
                             static_cast<std::size_t>(y - m_distanceBox.top()) * width -
                             m_distanceBox.left();
    for (int x = box.left(); x <= box.right(); ++x) {
      if (distances[x] >= reachSquared) continue;
      const float distance = std::sqrt(distances[x]);
      // Each layer over the one before, as three strokes drawn in turn; the blend modes are
      // associative, so the layers are combined first and blended onto the pixel once.
      Premultiplied combined;
      for (const Layer& layer : layers) {
        // The edge fades over one pixel: with half = 3, distance 2.5 gives 1, distance 3 gives 0.5
        // and distance 3.5 gives 0.
        const float cover = std::clamp(layer.half - distance + 0.5f, 0.0f, 1.0f);
        if (cover > 0) combined = combine(combined, layer.color, cover, stroke.blend);
      }
      // Cover is already worked into the layers, hence the 1.
      if (combined.a > 0) blendPixel(row[x], combined, 1, stroke.blend);
    }
  }
}

void EnergyCanvas::measureDistances(const std::vector<QPointF>& line, const QRect& box,
                                    float reach) {
  // The squared distance of each pixel centre to the polyline, segment by segment within reach.
  const auto width = static_cast<std::size_t>(box.width());
  // Pixels that no segment comes near keep the largest float, which drawStroke skips as out of
  // reach.
  m_distances.assign(width * static_cast<std::size_t>(box.height()),
                     std::numeric_limits<float>::max());
  const auto ox = static_cast<float>(m_offset.x());
  const auto oy = static_cast<float>(m_offset.y());
  const auto scale = static_cast<float>(m_scale);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const float ax = (static_cast<float>(line[i].x()) + ox) * scale;
    const float ay = (static_cast<float>(line[i].y()) + oy) * scale;
    const float bx = (static_cast<float>(line[i + 1].x()) + ox) * scale;
    const float by = (static_cast<float>(line[i + 1].y()) + oy) * scale;
    const float dx = bx - ax;
    const float dy = by - ay;
    const float length = dx * dx + dy * dy;
    // For a segment whose ends coincide, zero makes t zero, and the distance is taken to that
    // single point.
    const float inverse = length > 0 ? 1 / length : 0;
    // Limits the work to pixels that can lie within reach of this segment.
    const QRect near =
        QRect(QPoint(static_cast<int>(std::floor(std::min(ax, bx) - reach)),
                     static_cast<int>(std::floor(std::min(ay, by) - reach))),
              QPoint(static_cast<int>(std::ceil(std::max(ax, bx) + reach)),
                     static_cast<int>(std::ceil(std::max(ay, by) + reach))))
            .intersected(box);
    if (near.isEmpty()) continue;
    for (int y = near.top(); y <= near.bottom(); ++y) {
      float* distances =
          m_distances.data() + static_cast<std::size_t>(y - box.top()) * width - box.left();
      const float py = static_cast<float>(y) + 0.5f - ay;
      for (int x = near.left(); x <= near.right(); ++x) {
        const float px = static_cast<float>(x) + 0.5f - ax;
        // The nearest place on the segment, held between its ends, which rounds the stroke's caps
        // and joints. For a segment from 0,0 to 10,0 and a pixel at 13,4, t is cut from 1.3 to 1
        // and the squared distance is 9 + 16 = 25.
        const float t = std::clamp((px * dx + py * dy) * inverse, 0.0f, 1.0f);
        const float ex = px - t * dx;
        const float ey = py - t * dy;
        // Keeping the nearest segment's distance means a pixel is blended once per stroke, so a
        // translucent line does not darken where segments meet.
        distances[x] = std::min(distances[x], ex * ex + ey * ey);
      }
    }
  }
}

void EnergyCanvas::end(QPainter& target) {
  if (m_maskPainter) m_maskPainter->end();
  m_maskPainter.reset();
  const QTransform device = target.deviceTransform();
  const QPointF origin = device.map(QPointF());
  // A direct copy needs an unrotated target with the frame's scale on both axes and an origin on a
  // whole pixel.
  const bool aligned = device.type() <= QTransform::TxScale &&
                       std::abs(device.m11() - m_scale) < 1e-9 &&
                       std::abs(device.m22() - m_scale) < 1e-9 &&
                       std::abs(origin.x() - std::round(origin.x())) < 1e-6 &&
                       std::abs(origin.y() - std::round(origin.y())) < 1e-6;
  target.save();
  if (aligned) {
    // One pixel of the frame to one of the target: a plain copy, no resampling.
    target.resetTransform();
    // Whatever transform the device itself keeps after the reset would still move or scale the
    // copy, so the direct path requires none.
    const QTransform rest = target.deviceTransform();
    if (rest.type() == QTransform::TxNone) {
      target.drawImage(QPoint(static_cast<int>(std::round(origin.x())),
                              static_cast<int>(std::round(origin.y()))),
                       m_image);
      target.restore();
      return;
    }
    // Brings the caller's transform back for the scaled drawing below, and saves again to pair
    // with the last restore.
    target.restore();
    target.save();
  }
  // The image is fitted to the frame's size in points, and the target's own transform places it.
  target.drawImage(QRectF(QPointF(), m_size), m_image);
  target.restore();
}

}  // namespace trevix
