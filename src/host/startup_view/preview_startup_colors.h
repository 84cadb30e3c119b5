#pragma once

// The startup view's colours: the frame's fixed greys and the desktop's semantic colours
// (labels, separator, window and control backgrounds, red and green) for a light or a dark
// appearance, resolved whenever the appearance or the view's state changes.

#include <QtGui/QColor>

namespace trevix {

struct PreviewStartupLook;

struct PreviewStartupColorState {
  bool dark = false;
  bool failed = false;
  bool screenshotSucceeded = false;
  bool screenshotFailed = false;
};

struct PreviewStartupColors {
  QColor toolbarFill;
  QColor toolbarBorder;
  QColor controlsFill;
  // Dark enough to be invisible, opaque enough that a transparent window still gets the mouse.
  QColor cornerSurfaceFill;
  QColor deviceFill;
  QColor deviceBorder;
  QColor screenFill;
  QColor screenBorder;
  QColor overlayFill;
  QColor cardFill;
  QColor cardBorder;
  QColor dynamicIslandFill;
  QColor homeIndicatorFill;
  QColor title;
  QColor surface;
  QColor status;
  QColor reassurance;
  QColor failureImage;
  QColor divider;
  QColor screenshotTint;
  QColor closeTint;
  QColor gripTint;
  QColor statusBarText;

  static PreviewStartupColors of(const PreviewStartupLook& look,
                                 const PreviewStartupColorState& state);
};

// The corner radii and border widths the colours are applied with.
struct PreviewStartupShapes {
  static constexpr double kToolbarRadius = 16;
  static constexpr double kControlsRadius = 12;
  static constexpr double kCardRadius = 20;
  static constexpr double kDynamicIslandRadius = 16;
  static constexpr double kHomeIndicatorRadius = 3;
  static constexpr double kDeviceBorderWidth = 2;
  static constexpr double kCardMaximumWidth = 420;
  static constexpr double kCardSideMargin = 22;
  static constexpr double kCardInset = 26;
  static constexpr double kSpinnerSize = 28;
  static constexpr double kFailureImageSize = 30;
  static constexpr double kStackSpacing = 8;
  static constexpr double kAfterSpinner = 18;
  static constexpr double kAfterTitle = 4;
  static constexpr double kAfterSurface = 16;
  static constexpr double kAfterStatus = 12;
  static constexpr double kTitleFontSize = 19;
  static constexpr double kSurfaceFontSize = 12;
  static constexpr double kStatusFontSize = 14;
  static constexpr double kReassuranceFontSize = 12;
  static constexpr double kTimeFontSize = 13;
  static constexpr double kStatusBarFontSize = 11;
  static constexpr double kToolbarSymbolSize = 21;
  static constexpr double kStatusMaximumLines = 3;
  static constexpr double kReassuranceMaximumLines = 2;
};

}  // namespace trevix
