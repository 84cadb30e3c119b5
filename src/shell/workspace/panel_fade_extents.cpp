/*
 * Measures the scroll travelled past each end of the range and clamps it into a fade height; it
 * keeps no state.
 */
#include "shell/workspace/panel_fade_extents.h"

#include <algorithm>

namespace trevix {

PanelFadeExtents panelFadeExtents(const PanelScrollMetrics& metrics) {
  const bool scrollable = metrics.maxExtent > metrics.minExtent;
  const double scrolled = std::max(0.0, metrics.pixels - metrics.minExtent);
  const double remaining = std::max(0.0, metrics.maxExtent - metrics.pixels);
  const double half = std::max(0.0, metrics.viewport / 2);
  // Negative during the first 8 pixels, which the clamp turns into 0; 20 pixels of scroll give a
  // fade of 12.
  const double top = scrollable ? scrolled - PanelFadeExtents::kTopDelay : 0;
  const double bottom = scrollable ? remaining : 0;
  return {.top = std::clamp(top, 0.0, std::min(PanelFadeExtents::kTopMax, half)),
          .bottom = std::clamp(bottom, 0.0, std::min(PanelFadeExtents::kBottomMax, half))};
}

}  // namespace trevix
