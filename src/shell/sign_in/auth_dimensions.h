#pragma once

// The sign-in page's sizes as plain functions of the window: the header's (by width) and the
// showcase's vertical spacing (by width and height), and the choice between the compact column
// and the showcase.

#include <optional>

namespace trevix {

class AuthHeaderDimensions {
 public:
  // Below this width the wordmark stacks "Rivu" under the product word.
  static constexpr double kStackBelowWidth = 520;
  static constexpr double kStackedWordmarkHeight = 88;

  // 0 at 440 wide and below, 1 at 760 and above.
  static double progress(double width);
  static double topPadding(double width);
  static double inlineWordmarkHeight(double width);
  // Without a stack amount, the window's own: stacked below 520 wide.
  static double wordmarkHeight(double width, std::optional<double> stackAmount = std::nullopt);
  static double targetStackAmount(double width);
  static double contentInset(double width);
};

class AuthVerticalDimensions {
 public:
  // The design size of every showcase artwork.
  static constexpr double kArtworkWidth = 380;
  static constexpr double kArtworkHeight = 280;

  static double artworkSidePadding(double width);
  // 0 at 1000 high and above, 1 at 700 and below.
  static double headerCompression(double height);
  // 0: the showcase fits at its natural spacing; 1: the tightest spacing.
  static double compression(double width, double height);
};

class AuthEntryLayout {
 public:
  // The showcase needs at least this much height inside the window's system padding.
  static constexpr double kShowcaseMinimumHeight = 520;
  static constexpr double kCompactPadding = 24;
  static constexpr double kCompactMaxWidth = 320;
  static constexpr double kCompactHeaderGap = 40;

  static double availableHeight(double maxHeight, double topPadding, double bottomPadding);
  static bool usesShowcase(bool showcaseAllowed, double availableHeight);
  // The compact column's minimum content height: the available height less its padding.
  static double compactMinimumHeight(double availableHeight);
  // The form withholds the showcase on the name step and while a keyboard covers the window.
  static bool showcaseAllowed(bool nameStep, double keyboardInset);
  // The room the code field takes below the slides once shown; 0 without a challenge.
  static double codeFieldAllowance(bool hasChallenge, std::optional<double> codeFieldHeight);
};

}  // namespace trevix
