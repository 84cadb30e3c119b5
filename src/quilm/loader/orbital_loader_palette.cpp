/*
 * Derives the loader's colours by mixing the base colour with the palette's text or background.
 * Light palettes take a larger share of base in the track and glow, 0.18 against 0.14 for the
 * track.
 */
#include "quilm/loader/orbital_loader_palette.h"

namespace trevix {

OrbitalLoaderColors orbitalLoaderColors(const AppThemeData& p, std::optional<QColor> color) {
  const bool light = p.mode == Brightness::light;
  OrbitalLoaderColors colors;
  colors.base = color.value_or(p.accent);
  colors.core = lerpColor(colors.base, p.text, 0.55);
  colors.inner = lerpColor(colors.base, p.text, 0.30);
  colors.middle = lerpColor(colors.base, p.text, 0.16);
  colors.track = lerpColor(p.background, colors.base, light ? 0.18 : 0.14);
  colors.glow = lerpColor(p.background, colors.base, light ? 0.24 : 0.20);
  return colors;
}

}  // namespace trevix
