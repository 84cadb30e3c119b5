/*
 * Converts between a phone's top-left corner in pixels and its fraction of the free travel. The
 * canvas and device sizes give a scale, the scale gives the drawn size, and canvas minus drawn
 * size gives the travel that both conversions share. Every position passes through normalize, on
 * its way into and out of the registry too, so fractions stay finite and within 0 to 1.
 */
#include "preview/screens/preview_drag_geometry.h"

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {
bool usableLength(double length) {
  return std::isfinite(length) && length > 0;
}
constexpr double kNoTravel = 0.01;
}  // namespace

double PreviewDragGeometry::scaleFor(PreviewSize canvas, PreviewSize device) {
  if (!usableLength(canvas.width) || !usableLength(canvas.height) ||
      !usableLength(device.width) || !usableLength(device.height)) {
    return 0;
  }
  // The smaller ratio fits the whole device: canvas 300x600 and device 400x600 give min(0.75, 1) =
  // 0.75, so the phone is drawn at 300x450.
  return std::min(canvas.width / device.width, canvas.height / device.height);
}

PreviewSize PreviewDragGeometry::scaledDeviceSize(PreviewSize canvas, PreviewSize device) {
  const double scale = scaleFor(canvas, device);
  return {device.width * scale, device.height * scale};
}

PreviewSize PreviewDragGeometry::availableTravel(PreviewSize canvas, PreviewSize scaled) {
  // A phone larger than the canvas gets zero travel, not a negative one.
  return {std::max(0.0, canvas.width - scaled.width), std::max(0.0, canvas.height - scaled.height)};
}

double PreviewDragGeometry::normalizeAxis(double value) {
  // Clamping a NaN would return NaN, so values that are not finite become the centre first.
  if (!std::isfinite(value)) return 0.5;
  return std::clamp(value, 0.0, 1.0);
}

NormalizedPreviewPosition PreviewDragGeometry::normalize(
    std::optional<NormalizedPreviewPosition> position) {
  if (!position) return {};
  return {normalizeAxis(position->x), normalizeAxis(position->y)};
}

PreviewOffset PreviewDragGeometry::topLeftFor(PreviewSize canvas,
                                              NormalizedPreviewPosition position,
                                              PreviewSize scaled) {
  const PreviewSize travel = availableTravel(canvas, scaled);
  const NormalizedPreviewPosition p = normalize(position);
  return {travel.width * p.x, travel.height * p.y};
}

NormalizedPreviewPosition PreviewDragGeometry::positionForTopLeft(
    PreviewSize canvas, NormalizedPreviewPosition position, PreviewSize scaled,
    PreviewOffset topLeft) {
  const PreviewSize travel = availableTravel(canvas, scaled);
  const NormalizedPreviewPosition p = normalize(position);
  // Too little travel would mean dividing by zero or by a rounding remainder, so the old fraction
  // stays. With travel 0x150 and a corner at y = 30, x is kept and y becomes 30 / 150 = 0.2.
  const double x = travel.width <= kNoTravel ? p.x : topLeft.x / travel.width;
  const double y = travel.height <= kNoTravel ? p.y : topLeft.y / travel.height;
  return normalize(NormalizedPreviewPosition{x, y});
}

NormalizedPreviewPosition PreviewPositionRegistry::read(const std::string& identity) const {
  const auto found = m_positions.find(identity);
  return PreviewDragGeometry::normalize(found == m_positions.end()
                                            ? std::nullopt
                                            : std::optional(found->second));
}

void PreviewPositionRegistry::write(const std::string& identity,
                                    NormalizedPreviewPosition position) {
  m_positions[identity] = PreviewDragGeometry::normalize(position);
}

}  // namespace trevix
