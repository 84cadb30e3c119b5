#pragma once

// Where a draggable phone sits on the preview stage: its top-left corner as a fraction of the
// travel the canvas leaves it on each axis, so that a position survives a change of canvas or
// of phone model. Pure functions on logical pixels; the registry keeps one position per preview
// identity for the engine's run (in memory only).

#include <map>
#include <optional>
#include <string>

namespace trevix {

struct PreviewSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const PreviewSize&, const PreviewSize&) = default;
};

struct PreviewOffset {
  double x = 0;
  double y = 0;
  friend bool operator==(const PreviewOffset&, const PreviewOffset&) = default;
};

// Each axis in [0, 1]; (0.5, 0.5), the centre, by default.
struct NormalizedPreviewPosition {
  double x = 0.5;
  double y = 0.5;
  friend bool operator==(const NormalizedPreviewPosition&,
                         const NormalizedPreviewPosition&) = default;
};

class PreviewDragGeometry {
 public:
  PreviewDragGeometry() = delete;

  // 0 when a length is infinite, not a number, or not above 0.
  static double scaleFor(PreviewSize canvas, PreviewSize device);
  static PreviewSize scaledDeviceSize(PreviewSize canvas, PreviewSize device);
  static PreviewSize availableTravel(PreviewSize canvas, PreviewSize scaled);
  static double normalizeAxis(double value);
  static NormalizedPreviewPosition normalize(std::optional<NormalizedPreviewPosition> position);
  static PreviewOffset topLeftFor(PreviewSize canvas, NormalizedPreviewPosition position,
                                  PreviewSize scaled);
  // Dragging past an edge clamps to it; an axis without travel keeps its fraction.
  static NormalizedPreviewPosition positionForTopLeft(PreviewSize canvas,
                                                      NormalizedPreviewPosition position,
                                                      PreviewSize scaled, PreviewOffset topLeft);
};

// Lifetime: one per engine, owned by its composition; runs on the engine's loop.
class PreviewPositionRegistry {
 public:
  NormalizedPreviewPosition read(const std::string& identity) const;
  void write(const std::string& identity, NormalizedPreviewPosition position);

 private:
  std::map<std::string, NormalizedPreviewPosition> m_positions;
};

}  // namespace trevix
