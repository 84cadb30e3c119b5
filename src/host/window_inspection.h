#pragma once

// What a tool that drives the shown window with real input needs to aim it: where the items
// named by an objectName are in window coordinates, whether they show, their text, and a PNG of
// the window. It reads the window and changes nothing: input still goes through the window system.
//
// Commands (parameter "command"): "window" → {"id", "width", "height", "devicePixelRatio"};
// "find" with "objectName" (exact), "prefix" or "text" (shown text) → {"items": [{"objectName",
// "x", "y", "width", "height", "reachable" (the part clipping ancestors leave on screen),
// "visible", "enabled", "text"?}]} in tree order; "grab" → {"png": base64}.
// Without a window every command answers {"error": kNoWindow}.
//
// Lifetime: the registered extension holds only the window getter, which must stay callable
// while the extensions live. Runs on the engine's event loop.

#include "shell/inspection/app_inspection_service.h"

#include <functional>

class QQuickWindow;

namespace trevix {

class InspectionExtensions;

class WindowInspection {
 public:
  static constexpr const char* kName = "ext.rivu.window";
  static constexpr const char* kNoWindow = "No window is shown.";

  static void registerOn(InspectionExtensions& extensions, std::function<QQuickWindow*()> window);
  static Value answer(QQuickWindow* window, const InspectionParameters& parameters);
};

}  // namespace trevix
