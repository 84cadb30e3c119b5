#pragma once

// The loading page every gateway document and the app loading overlay show: the theme script,
// the style (the built-in light and dark colours as defaults under the applied ones) and the
// status markup (spinner, title, status line, retry button).

#include <string>

namespace trevix {

struct AppThemeData;

class PreviewLoadingDocument {
 public:
  PreviewLoadingDocument() = delete;

  // Applies a theme handed over in the address, in session storage or by the parent frame.
  static std::string themeScript();
  static std::string style();
  // The theme's variables under the --trevix-preview-default- prefix.
  static std::string defaults(const AppThemeData& theme);
  // A script element with themeScript(), a style element with style(), and the status markup
  // with the title resolved now.
  static std::string content();
};

}  // namespace trevix
