#pragma once

// The scripts the preview browser hands to a previewed page at document start and runs in it
// later: the readiness probe and its installer, the selection overlay with its touch guard, and
// the background, resume, suspend and cancel-interactions scripts. Every installer marks itself
// with a window global, so running it again only refreshes what it set.

#include "preview/pages/preview_viewport_script.h"

#include <QtGui/QColor>

#include <optional>
#include <string>

namespace trevix {

struct AppThemeData;

class PreviewPageScripts {
 public:
  PreviewPageScripts() = delete;

  // An expression: 0 loading, 1 ready, 2 failed, 3 stalled.
  static std::string readinessProbe();
  // Posts "ready" to TrevixPreviewReadiness once the probe first gives 1.
  static std::string readinessInstaller();
  static std::string selectionOverlayInstaller();
  // `color` as the preview browser writes it (a CSS colour text).
  static std::string background(const std::string& color);
  static std::string resume();
  static std::string suspend();
  static std::string cancelInteractions();

  struct Startup {
    const AppThemeData* theme = nullptr;
    std::optional<QColor> accent;
    bool dismissible = false;  // the browser has a dismiss callback
    std::optional<PreviewEdgeInsets> safeAreaInsets;
    std::optional<PreviewEdgeInsets> viewInsets;
  };
  // The document-start script: the theme installer (restoring a handed-over theme), the
  // readiness and selection installers, the dismiss installer when dismissible, the viewport
  // installer when there are safe-area insets; joined with line breaks.
  static std::string startupScript(const Startup& startup);
};

}  // namespace trevix
