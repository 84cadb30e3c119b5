#pragma once

// Draws a frame of the performance control's energy into a buffer of device pixels that is
// blitted once. QPainter has no blur: a blurred circle is the blur's falloff computed per pixel,
// and a blurred stroke three wider strokes whose summed cover follows the blurred line's profile.
//
// Why a buffer of our own: the raster engine hands every translucent or gradient fill of more than
// a few scanlines to its thread pool and waits for it, which costs more than the drawing itself.
// Opaque fills stay on the calling thread, so each shape is rasterised in opaque white into a
// mask, and its colour, opacity and blend mode are applied here, pixel by pixel.

#include "preferences/ai_mode/performance_energy.h"

#include <QtCore/QRectF>
#include <QtGui/QImage>
#include <QtGui/QPainterPath>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace trevix {

class EnergyCanvas {
 public:
  EnergyCanvas();
  ~EnergyCanvas();
  EnergyCanvas(const EnergyCanvas&) = delete;
  EnergyCanvas& operator=(const EnergyCanvas&) = delete;

  // Starts a frame of `size` points, cleared, at the scale `target` paints with. Coordinates are
  // points, moved by `translate`.
  void begin(const QPainter& target, QSizeF size);
  void translate(double dx, double dy);
  // Later drawing stays inside the rectangle (all of it) or the path (the fills and outline
  // strokes); in points, moved as the drawing is. None: everywhere.
  void setClipRect(std::optional<QRectF> rect);
  void setClipPath(std::optional<QPainterPath> path);

  void fill(const QPainterPath& path, std::uint32_t argb, double opacity = 1,
            EnergyBlend blend = EnergyBlend::sourceOver);
  // A horizontal gradient from x0 to x1 (points) through evenly spaced opaque colours.
  void fillGradient(const QPainterPath& path, double x0, double x1,
                    const std::vector<std::uint32_t>& colors);
  // A plain outline (round joins), such as the track's.
  void strokeOutline(const QPainterPath& path, double width, std::uint32_t argb);
  void disc(EnergyPoint centre, double radius, std::uint32_t argb, double opacity = 1);

  void draw(const EnergyFrame& frame);
  void drawGlow(const EnergyGlow& glow);
  void drawStroke(const EnergyStroke& stroke);

  // Ends the frame and draws it on `target` in one blit.
  void end(QPainter& target);

  // The frame as drawn so far, in device pixels.
  const QImage& image() const { return m_image; }

 private:
  struct Paint;
  // Applies `paint` where the mask has cover inside `points` (grown by `reach`), clearing it.
  void applyMask(const QRectF& points, double reach, const Paint& paint);
  // The device pixels of `points` grown by `reach`, inside the image and, when `clipped`, the
  // rect clip.
  QRect deviceBounds(const QRectF& points, double reach, bool clipped) const;

  QImage m_image;
  QImage m_mask;
  std::unique_ptr<QPainter> m_maskPainter;
  void measureDistances(const std::vector<QPointF>& line, const QRect& box, float reach);

  // The squared distances of the last stroke's box to its polyline, in device pixels.
  std::vector<float> m_distances;
  std::vector<QPointF> m_distanceLine;
  QRect m_distanceBox;
  float m_distanceReach = 0;
  QSizeF m_size;
  double m_scale = 1;
  QPointF m_offset;
  std::optional<QRectF> m_clipRect;
};

}  // namespace trevix
