/*
 * Computes the whole palette from one look and one state and keeps nothing between calls, so a
 * changed flag shows only after of() is called again. Fixed greys come from calibratedWhite() and
 * ignore the appearance, while texts, separators and backgrounds come from the light or dark set
 * that semanticColors() picks.
 */
#include "host/startup_view/preview_startup_colors.h"

#include "host/startup_view/preview_startup_layout.h"

namespace trevix {

namespace {

// Both arguments run from 0 to 1, and equal channels give a neutral grey: 0.32 becomes about 81 of
// 255.
QColor calibratedWhite(double white, double alpha = 1.0) {
  return QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white),
                          static_cast<float>(white), static_cast<float>(alpha));
}

// The desktop's semantic colours in its light and dark appearances.
struct SemanticColors {
  QColor label;
  QColor secondaryLabel;
  QColor tertiaryLabel;
  QColor separator;
  QColor windowBackground;
  QColor controlBackground;
  QColor red;
  QColor green;
};

// Labels and separators are pure white or black, toned down by alpha alone, so they blend with
// whatever lies beneath: 217 of 255 is about 85 percent, 26 about 10 percent. Backgrounds, red and
// green are opaque.
SemanticColors semanticColors(bool dark) {
  if (dark) {
    return {.label = QColor(255, 255, 255, 217),
            .secondaryLabel = QColor(255, 255, 255, 140),
            .tertiaryLabel = QColor(255, 255, 255, 64),
            .separator = QColor(255, 255, 255, 26),
            .windowBackground = QColor(50, 50, 50),
            .controlBackground = QColor(30, 30, 30),
            .red = QColor(255, 69, 58),
            .green = QColor(50, 215, 75)};
  }
  return {.label = QColor(0, 0, 0, 217),
          .secondaryLabel = QColor(0, 0, 0, 128),
          .tertiaryLabel = QColor(0, 0, 0, 66),
          .separator = QColor(0, 0, 0, 26),
          .windowBackground = QColor(236, 236, 236),
          .controlBackground = QColor(255, 255, 255),
          .red = QColor(255, 59, 48),
          .green = QColor(40, 205, 65)};
}

}  // namespace

PreviewStartupColors PreviewStartupColors::of(const PreviewStartupLook& look,
                                              const PreviewStartupColorState& state) {
  const SemanticColors system = semanticColors(state.dark);
  QColor screenshotTint = system.label;
  // Success is tested first, so it wins if both flags are set; with neither, the tint stays the
  // label colour.
  if (state.screenshotSucceeded) {
    screenshotTint = system.green;
  } else if (state.screenshotFailed) {
    screenshotTint = system.red;
  }
  // Two entries depend on more than the appearance and the screenshot flags. The device fill is
  // darker for a phone, 0.045 (about 11 of 255) against 0.065 (about 17), and the status text
  // turns red on failure while the title keeps the label colour. The failure image is red whether
  // or not the state has failed, so its colour says nothing about the state.
  return {.toolbarFill = calibratedWhite(0.045),
          .toolbarBorder = system.separator,
          .controlsFill = calibratedWhite(0.075),
          .cornerSurfaceFill = QColor::fromRgbF(0, 0, 0, 0.01f),
          .deviceFill = calibratedWhite(look.phone ? 0.045 : 0.065),
          .deviceBorder = calibratedWhite(0.32),
          .screenFill = QColor(Qt::black),
          .screenBorder = calibratedWhite(0.18),
          .overlayFill = system.windowBackground,
          .cardFill = system.controlBackground,
          .cardBorder = system.separator,
          .dynamicIslandFill = QColor(Qt::black),
          .homeIndicatorFill = QColor(Qt::white),
          .title = system.label,
          .surface = system.secondaryLabel,
          .status = state.failed ? system.red : system.label,
          .reassurance = system.tertiaryLabel,
          .failureImage = system.red,
          .divider = system.separator,
          .screenshotTint = screenshotTint,
          .closeTint = system.secondaryLabel,
          .gripTint = system.tertiaryLabel,
          .statusBarText = QColor(Qt::white)};
}

}  // namespace trevix
