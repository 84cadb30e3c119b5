#pragma once

// The system overlay style of the workspace: transparent bars, no enforced contrast, and icons
// that read on the palette's background: light icons (and a dark status bar) when its relative
// luminance is below 0.25, dark icons otherwise.

#include <cstdint>

namespace trevix {

struct WorkspaceOverlayStyle {
  bool lightIcons = false;
  friend bool operator==(const WorkspaceOverlayStyle&, const WorkspaceOverlayStyle&) = default;
};

// The relative luminance (sRGB, 0 to 1) of an 0xAARRGGBB colour; alpha is ignored.
double relativeLuminance(std::uint32_t argb);

WorkspaceOverlayStyle trevixRivuWorkspaceOverlayStyle(std::uint32_t backgroundArgb);

}  // namespace trevix
