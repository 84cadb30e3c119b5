#pragma once

// The three scripts every web preview page runs before its own, in this order: the environment
// (the device safe area, as an object, a function and CSS properties), the first-frame flag with
// the page-error reporter, and the selection overlay with its touch guard. Also the probe that
// asks whether a Flutter web app has painted its first frame.
//
// Lifetime: plain functions. Runs anywhere.

#include "web/web_preview_arguments.h"

#include <string>

namespace trevix {

inline constexpr const char* kPageErrorHandler = "trevixPreviewPageError";

// The environment object: the device insets for a phone, and the content insets only when the
// page applies them itself (a Flutter web app); zeros otherwise.
std::string webPreviewEnvironmentJson(const WebPreviewSafeArea& deviceSafeArea,
                                      bool waitForFlutterView);
std::string webPreviewEnvironmentScript(const WebPreviewSafeArea& deviceSafeArea,
                                        bool waitForFlutterView);
const std::string& webPreviewFirstFrameScript();
const std::string& webPreviewSelectionOverlayScript();
// Evaluates to true once the Flutter view exists with a non-empty size and its first frame came.
const std::string& webPreviewFirstFrameProbeScript();

}  // namespace trevix
