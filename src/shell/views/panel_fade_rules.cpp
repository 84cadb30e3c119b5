/*
 * Passes a pane's scroll metrics to panelFadeExtents() and packs the two extents and the top
 * opacity into a map, since QML reads the values by name.
 */
#include "shell/views/panel_fade_rules.h"

#include "shell/workspace/panel_fade_extents.h"

namespace trevix {

QVariantMap PanelFadeRules::extents(double pixels, double minExtent, double maxExtent,
                                    double viewport) const {
  const PanelFadeExtents fade = panelFadeExtents(
      {.pixels = pixels, .minExtent = minExtent, .maxExtent = maxExtent, .viewport = viewport});
  return {{QStringLiteral("top"), fade.top},
          {QStringLiteral("bottom"), fade.bottom},
          {QStringLiteral("topOpacity"), fade.topOpacity()}};
}

}  // namespace trevix
