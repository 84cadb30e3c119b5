#pragma once

// The measures of the compact window's Preview button (ProjectPreviewButton.qml), which its QML
// reads instead of repeating; its phone icon is looked up in the icon catalogue by the view's
// object.

namespace trevix {

struct ProjectPreviewButtonValues {
  static constexpr double kHeight = 54;
  static constexpr double kHorizontalPadding = 12;
  static constexpr double kRadius = 14;
  static constexpr double kIconSize = 21;
  static constexpr double kChevronGap = 7;
  static constexpr double kCircleSize = 36;
  static constexpr double kTitleGap = 8;
  static constexpr int kTitleWeight = 500;
  static constexpr double kIndicatorBox = 9;
  static constexpr double kIndicatorBorder = 1.5;
  // Alphas of 255: the muted colour (secondary text) and the circle behind the phone icon.
  static constexpr int kMutedAlpha = 110;
  static constexpr int kCircleAlpha = 34;
  static constexpr int kFadeMilliseconds = 100;
};

}  // namespace trevix
