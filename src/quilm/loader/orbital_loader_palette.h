#pragma once

// The colours of the orbital loader under a palette, from its own colour or the accent; the
// preview's loading page takes the same colours so that it matches the loader.

#include "quilm/theme/app_theme_data.h"

#include <QtGui/QColor>

#include <optional>

namespace trevix {

struct OrbitalLoaderColors {
  QColor base;    // the loader's colour, or the accent
  QColor core;    // mix(base, text, 0.55)
  QColor inner;   // mix(base, text, 0.30)
  QColor middle;  // mix(base, text, 0.16): the loading page only
  QColor track;   // mix(background, base, 0.18 light / 0.14 dark)
  QColor glow;    // mix(background, base, 0.24 light / 0.20 dark)
};

OrbitalLoaderColors orbitalLoaderColors(const AppThemeData& palette,
                                        std::optional<QColor> color = std::nullopt);

}  // namespace trevix
