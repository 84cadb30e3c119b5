/*
 * Computes the composer's layout and display decisions from plain inputs, without keeping any
 * state. For the overflow fade the functions form a chain: scroll metrics become extents, extents
 * become gradient stops, and a comparison with the painted extents tells whether to rebuild. The
 * camera functions likewise go from reserved room to greatest height.
 */
#include "chat/composer/composer_view_values.h"

#include "media/camera/camera_view_values.h"

#include <algorithm>
#include <cmath>

namespace trevix {

int ComposerViewValues::visibleLines(int lineCount) {
  return std::clamp(lineCount, kMinLines, kMaxLines);
}

double ComposerViewValues::edgeExtent(double distance) {
  // The negated comparison also turns NaN into 0.
  if (!(distance > 1)) return 0;
  return std::min(distance, kFadeCap);
}

ComposerViewValues::FadeExtents ComposerViewValues::fadeExtents(
    const std::optional<ScrollMetrics>& metrics) {
  if (!metrics) return {};
  // With offset 10 in a range of 0 to 100, the top fades over 10 and the bottom, with 90 left,
  // over the cap of 26.
  return {edgeExtent(metrics->offset - metrics->minExtent),
          edgeExtent(metrics->maxExtent - metrics->offset)};
}

std::array<double, 4> ComposerViewValues::fadeStops(FadeExtents extents, double height) {
  if (!(height > 0)) return {0, 0, 1, 1};
  // Each fade gets at most half the height, which keeps the stops in ascending order. Two fades of
  // 26 in a height of 40 give 0, 0.5, 0.5, 1.
  return {0, std::clamp(extents.top / height, 0.0, 0.5),
          std::clamp(1 - extents.bottom / height, 0.5, 1.0), 1};
}

bool ComposerViewValues::fadeChanged(FadeExtents painted, FadeExtents current) {
  // The comparison is with what was painted, so small scroll steps add up until they reach 1.
  return std::abs(painted.top - current.top) >= 1 || std::abs(painted.bottom - current.bottom) >= 1;
}

double ComposerViewValues::actionGapFor(double availableWidth) {
  // A width up to 200 gives no gap, 220 gives 5, and 232 or more gives 8.
  return std::clamp((availableWidth - 200) / 4, 0.0, 8.0);
}

ComposerSubmitMode ComposerViewValues::submitMode(bool canCancelResponse, bool hasContent,
                                                  bool textBlank, bool sketchCanAttach) {
  // Content typed during a response rules out stop, so the button can send or attach again.
  if (canCancelResponse && !hasContent) return ComposerSubmitMode::stop;
  if (textBlank && sketchCanAttach) return ComposerSubmitMode::attach;
  return ComposerSubmitMode::send;
}

ComposerViewValues::WorkIndicator ComposerViewValues::workIndicator(bool ticketVisible,
                                                                    bool hasTicketChoices,
                                                                    bool hasActiveWork) {
  const AppString label = ticketVisible      ? AppString::returnToProjectChat
                          : hasTicketChoices ? AppString::inspectTicketWork
                                             : AppString::noActiveTicket;
  return {label, hasTicketChoices, ticketVisible, hasActiveWork || ticketVisible};
}

double ComposerViewValues::cameraReservedRoom(bool desktop, double bottomInset) {
  return desktop ? 24 : bottomInset + 40;
}

double ComposerViewValues::cameraMaxHeight(double screenHeight, double keyboardInset,
                                           double safeAreaVertical, bool desktop,
                                           double bottomInset) {
  // On a phone with height 800, keyboard 300, safe area 50 and bottom inset 20, 60 is reserved and
  // 318 remains.
  const double room = screenHeight - keyboardInset - safeAreaVertical -
                      cameraReservedRoom(desktop, bottomInset) - kCameraKeepFree;
  return std::max(0.0, room);
}

double ComposerViewValues::cameraPanelHeight(double screenHeight, std::optional<double> available) {
  const double height = CameraViewValues::panelHeightFor(screenHeight);
  if (!available) return height;
  return std::max(0.0, std::min(height, *available));
}

}  // namespace trevix
