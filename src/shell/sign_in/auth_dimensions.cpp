/*
 * Turns window sizes into layout lengths through linear ramps clamped to 0..1, without state. The
 * width ramp in progress() feeds the paddings and wordmark heights, and those add up in
 * contentInset() and then compression(), so changing one constant moves the values built on it.
 */
#include "shell/sign_in/auth_dimensions.h"

#include <algorithm>

namespace trevix {

double AuthHeaderDimensions::progress(double width) {
  return std::clamp((width - 440) / 320, 0.0, 1.0);
}

double AuthHeaderDimensions::topPadding(double width) {
  return progress(width) * 16 + 64;
}

double AuthHeaderDimensions::inlineWordmarkHeight(double width) {
  return progress(width) * 22 + 42;
}

// Blends from the inline to the stacked height: at 480 wide the inline height is 44.75, and the
// default amount 1 gives 88.
double AuthHeaderDimensions::wordmarkHeight(double width, std::optional<double> stackAmount) {
  const double inlineHeight = inlineWordmarkHeight(width);
  const double stack = stackAmount.value_or(targetStackAmount(width));
  return inlineHeight + (kStackedWordmarkHeight - inlineHeight) * stack;
}

double AuthHeaderDimensions::targetStackAmount(double width) {
  return width < kStackBelowWidth ? 1.0 : 0.0;
}

// The last two terms add just the extra height of stacking: 138 at 520 wide, where they cancel,
// but 178.25 at 480.
double AuthHeaderDimensions::contentInset(double width) {
  return progress(width) * 24 + 132 + wordmarkHeight(width) - inlineWordmarkHeight(width);
}

double AuthVerticalDimensions::artworkSidePadding(double width) {
  return AuthHeaderDimensions::progress(width) * 76 + 24;
}

double AuthVerticalDimensions::headerCompression(double height) {
  return std::clamp((1000 - height) / 300, 0.0, 1.0);
}

// Measures how far the natural height exceeds the window, over a range of 118. At 440 wide the
// artwork is about 289 high and the natural height about 763, so a height of 700 gives about 0.53.
double AuthVerticalDimensions::compression(double width, double height) {
  const double artworkWidth = std::clamp(width - 2 * artworkSidePadding(width), 0.0, 1000.0);
  const double artworkHeight =
      std::clamp(artworkWidth / (kArtworkWidth / kArtworkHeight), 0.0, 650.0);
  const double natural =
      artworkHeight + AuthHeaderDimensions::contentInset(width) + 220 + 24 + 20 + 32;
  return std::clamp((natural - height) / 118, 0.0, 1.0);
}

double AuthEntryLayout::availableHeight(double maxHeight, double topPadding,
                                        double bottomPadding) {
  return maxHeight - topPadding - bottomPadding;
}

bool AuthEntryLayout::usesShowcase(bool showcaseAllowed, double availableHeight) {
  return showcaseAllowed && availableHeight >= kShowcaseMinimumHeight;
}

double AuthEntryLayout::compactMinimumHeight(double availableHeight) {
  return std::max(availableHeight - 2 * kCompactPadding, 0.0);
}

bool AuthEntryLayout::showcaseAllowed(bool nameStep, double keyboardInset) {
  return !nameStep && keyboardInset <= 0;
}

double AuthEntryLayout::codeFieldAllowance(bool hasChallenge,
                                           std::optional<double> codeFieldHeight) {
  return hasChallenge && codeFieldHeight ? *codeFieldHeight + 12 : 0.0;
}

}  // namespace trevix
