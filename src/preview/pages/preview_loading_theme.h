#pragma once

// The ten loading colours of the application's theme and how they travel to preview pages: as
// the JSON query parameter and session storage entry `trevixPreviewTheme`, as CSS custom
// properties `--trevix-preview-<name>`, and through the page script that installs them.

#include "quilm/theme/app_theme_data.h"

#include <QtGui/QColor>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

class PreviewLoadingTheme {
 public:
  PreviewLoadingTheme() = delete;

  // In this order: background, foreground, secondary, accent, middle, inner, core, track, glow,
  // surface; each "#" and six lower-case hex digits.
  using Colors = std::vector<std::pair<std::string, std::string>>;

  static Colors colors(const AppThemeData& theme, std::optional<QColor> accent = std::nullopt);
  // The compact JSON object of colors().
  static std::string json(const AppThemeData& theme, std::optional<QColor> accent = std::nullopt);
  // The background blended 70% toward the text colour.
  static QColor secondary(const AppThemeData& theme);
  static std::string hex(const QColor& color);
  // "--trevix-preview-<name>:<hex>;" for each colour of the theme (its own accent), joined.
  static std::string variables(const AppThemeData& theme);
  // The page script that installs the colours (with `restore`: those handed over in the address
  // or the page's session storage win).
  static std::string install(const AppThemeData& theme, std::optional<QColor> accent = std::nullopt,
                             bool restore = false);
  // `link` with `trevixPreviewTheme` set to the colours' JSON; other parameters and the fragment
  // are kept.
  static std::string url(const std::string& link, const AppThemeData& theme,
                         std::optional<QColor> accent = std::nullopt);
  // The theme itself without an accent; else a copy with that accent and black on it when its
  // relative luminance is above 0.179, white otherwise.
  static AppThemeDataPtr actions(const AppThemeDataPtr& theme,
                                 std::optional<QColor> accent = std::nullopt);
};

}  // namespace trevix
