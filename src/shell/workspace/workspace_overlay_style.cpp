/*
 * Turns a packed colour into linear channels, weighs them into one luminance and picks the icon
 * shade from it.
 */
#include "shell/workspace/workspace_overlay_style.h"

#include <cmath>

namespace trevix {

namespace {

double linearChannelOf(std::uint32_t argb, int shift) {
  const double value = static_cast<double>((argb >> shift) & 0xFFU) / 255.0;
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

}  // namespace

double relativeLuminance(std::uint32_t argb) {
  return 0.2126 * linearChannelOf(argb, 16) + 0.7152 * linearChannelOf(argb, 8) +
         0.0722 * linearChannelOf(argb, 0);
}

WorkspaceOverlayStyle trevixRivuWorkspaceOverlayStyle(std::uint32_t backgroundArgb) {
  // The comparison is strict, and a grey of 0x80 in each channel comes to about 0.216, so it still
  // gets light icons.
  return {.lightIcons = relativeLuminance(backgroundArgb) < 0.25};
}

}  // namespace trevix
