#pragma once

// The showcase carousel's rules: an endless pager over three slides on a virtual page index
// that starts at 3000 and is pulled back near it, the slides' layers and backdrop at a page, the
// navigation dots, and the showcase's spacing around the slides.

#include <optional>

namespace trevix {

class AuthFeatureCarouselRules {
 public:
  static constexpr int kSlideCount = 3;
  static constexpr double kInitialPage = 3000;
  // Beyond this many pages from the initial page, the pager is recentred at the end of a scroll.
  static constexpr double kRecenterDistance = 6;
  static constexpr int kSelectMs = 420;
  static constexpr double kAssumedFooterHeight = 220;

  // The pager's page while it has exactly one scroll position and knows its page, else 3000.
  static double currentPage(int attachedPositions, std::optional<double> page);
  static int slideOf(double page);
  static int selectedPage(double currentPage);
  // Within the current group of three: from slide 2 to slide 0 goes back two pages.
  static double selectPageTarget(double currentPage, int slide);
  // Where to jump, without a visible change, once a scroll has ended far from 3000; none while
  // near enough.
  static std::optional<double> recenterTarget(double currentPage);
  // 1 for the slide in view, falling to 0 one page away, wrapping round.
  static double selectionAmount(double page, int slide);

  struct SlideLayer {
    // In pager widths: -1 one page to the left, 1 one to the right.
    double offset = 0;
    double opacity = 0;
  };
  static SlideLayer slideLayer(int slide, double page, bool reducedMotion);

  // The backdrop between two slides' gradients.
  struct Backdrop {
    int from = 0;
    int to = 1;
    double amount = 0;
  };
  static Backdrop backdrop(double page);

  struct Spacing {
    double gap = 0;
    double shift = 0;
    double slideLeft = 0, slideRight = 0, slideTop = 0, slideBottom = 0;
    double slideLift = 0;
    double headerTop = 0;
    double footerRaise = 0;
    double dotsGap = 0;
    double dotHeight = 0;
    double captionGap = 0;
  };
  struct SpacingInput {
    double width = 0;
    double height = 0;
    // Inside the safe area.
    double availableHeight = 0;
    std::optional<double> footerHeight;
    // The tallest measured slide content; none before any slide was measured.
    std::optional<double> tallestSlide;
    double codeFieldAllowance = 0;
  };
  static Spacing spacing(const SpacingInput& input);

  // A dot's bar at a compression and selection amount: {height, width}.
  struct DotBar {
    double height = 0;
    double width = 0;
  };
  static DotBar dotBar(double compression, double amount);
  static double captionFontSize(double width);
};

}  // namespace trevix
