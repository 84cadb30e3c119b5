#pragma once

// The measures of the preview screens' views (the loading surface, the browser's layers, the
// panel's phone and controls), which their QML reads instead of repeating.

namespace trevix {

struct PreviewScreenMetrics {
  // The loading surface.
  static constexpr double kLoadingPadding = 24;
  static constexpr double kLoadingMaximumWidth = 320;
  static constexpr double kLoaderSize = 136;
  static constexpr double kTitleGap = 24;
  static constexpr double kTitleSize = 24;
  static constexpr double kTitleLetterSpacing = 1;
  static constexpr double kStatusGap = 10;
  static constexpr double kStatusHeight = 64;
  static constexpr double kStatusSize = 15;
  static constexpr double kActionGap = 20;
  static constexpr int kFadeMilliseconds = 240;
  // The browser's layers.
  static constexpr int kOverlaySwitchMilliseconds = 180;
  static constexpr double kFailureGap = 24;
  // The panel: the phone's padding, then the controls' row.
  static constexpr double kPhoneLeft = 24;
  static constexpr double kPhoneTop = 20;
  static constexpr double kPhoneRight = 24;
  static constexpr double kPhoneBottom = 14;
  static constexpr double kControlsSide = 12;
  static constexpr double kControlsBottom = 8;
  static constexpr double kControlsHeight = 36;
  static constexpr double kControlGap = 4;
  static constexpr double kActionPadding = 8;
  static constexpr double kActionIcon = 16;
  static constexpr double kActionIconGap = 5;
  static constexpr double kActionLabelSize = 13;
  static constexpr double kDisabledOpacity = 0.45;
  static constexpr double kNoteSize = 13;
  static constexpr double kNoteGap = 10;
  // The dismiss hint's option icons.
  static constexpr double kHintIconSize = 18;
  // The phone's body and the page's zoom limits of the embedded web view.
  static constexpr unsigned kBezelColor = 0xFF111113;
  static constexpr double kMinimumPageZoom = 0.25;
  static constexpr double kMaximumPageZoom = 5;
};

}  // namespace trevix
