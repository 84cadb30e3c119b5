#pragma once

// The safe-area and view insets a previewed page is given: CSS custom properties
// --trevix-safe-area-inset-<edge>, the environment record trevixPreviewEnvironment and the event
// "trevix-preview:viewport".

#include <string>

namespace trevix {

// Insets of the preview, in CSS pixels.
struct PreviewEdgeInsets {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

class PreviewViewportScript {
 public:
  PreviewViewportScript() = delete;
  static std::string install(const PreviewEdgeInsets& safeArea, const PreviewEdgeInsets& view);
  static std::string applyCall(const PreviewEdgeInsets& insets);
  static std::string applyViewInsetsCall(const PreviewEdgeInsets& insets);
};

}  // namespace trevix
