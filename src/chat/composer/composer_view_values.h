#pragma once

#include "shell/texts/user_texts.h"

#include <array>
#include <optional>

namespace trevix {

enum class ComposerSubmitMode { send, stop, attach };

// The composer's numbers as plain functions: the field's lines, the overflow fade of long text,
// the action bar's gap and submit mode, the work indicator, and the room the camera panel gets.
struct ComposerViewValues {
  static constexpr int kMinLines = 1;
  static constexpr int kMaxLines = 8;
  static constexpr double kFontSize = 15;
  static constexpr double kFadeCap = 26;
  static constexpr double kTapSlop = 18;
  static constexpr double kSwipeThreshold = 8;
  static constexpr double kSwipeReturnAllowance = 12;
  static constexpr double kCameraKeepFree = 72;
  // The gap under the failure notice on the desktop, above the phone's floating frame, and under
  // the strip of pending attachments.
  static constexpr double kNoticeGap = 8;
  static constexpr double kPhoneFrameTop = 8;
  static constexpr double kStripGap = 8;

  // The lines the field is tall for text of `lineCount` lines; longer text scrolls inside.
  static int visibleLines(int lineCount);

  // One scroll position's metrics; none while they are not known.
  struct ScrollMetrics {
    double offset = 0;
    double minExtent = 0;
    double maxExtent = 0;
  };
  struct FadeExtents {
    double top = 0;
    double bottom = 0;
    friend bool operator==(const FadeExtents&, const FadeExtents&) = default;
  };
  // A scrolled distance of at most 1 fades nothing; more fades up to 26.
  static double edgeExtent(double distance);
  static FadeExtents fadeExtents(const std::optional<ScrollMetrics>& metrics);
  // The mask's four gradient positions, top to bottom.
  static std::array<double, 4> fadeStops(FadeExtents extents, double height);
  // Whether the painted fade is stale enough to rebuild.
  static bool fadeChanged(FadeExtents painted, FadeExtents current);

  // The gap between the action bar's controls for its available width.
  static double actionGapFor(double availableWidth);
  // Stop wins over attach, attach over send.
  static ComposerSubmitMode submitMode(bool canCancelResponse, bool hasContent, bool textBlank,
                                       bool sketchCanAttach);

  struct WorkIndicator {
    AppString label;
    bool enabled = false;
    bool selected = false;
    bool glow = false;
    friend bool operator==(const WorkIndicator&, const WorkIndicator&) = default;
  };
  static WorkIndicator workIndicator(bool ticketVisible, bool hasTicketChoices, bool hasActiveWork);

  // The room below the camera, then the tallest the camera may grow: what stays of the screen
  // after the keyboard, the safe area, that room and 72; never below 0.
  static double cameraReservedRoom(bool desktop, double bottomInset);
  static double cameraMaxHeight(double screenHeight, double keyboardInset, double safeAreaVertical,
                                bool desktop, double bottomInset);
  // The panel's own height for the screen, limited to the height available when that is known.
  static double cameraPanelHeight(double screenHeight, std::optional<double> available);
};

}  // namespace trevix
