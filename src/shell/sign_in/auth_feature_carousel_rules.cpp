/*
 * Maps a virtual page number onto three repeating slides and derives what is drawn at that page.
 * Pages grow or shrink without wrapping, and carouselModulo() folds them into 0..2 wherever a
 * slide is needed. This relies on kInitialPage being a multiple of kSlideCount, so that page 3000
 * shows slide 0. spacing() is separate from the paging and builds on the auth dimension functions.
 */
#include "shell/sign_in/auth_feature_carousel_rules.h"

#include "shell/sign_in/auth_dimensions.h"

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {

// The mathematical modulo: never negative for a positive divisor.
double carouselModulo(double value, double divisor) {
  const double r = std::fmod(value, divisor);
  return r < 0 ? r + divisor : r;
}

}  // namespace

double AuthFeatureCarouselRules::currentPage(int attachedPositions, std::optional<double> page) {
  return attachedPositions == 1 && page ? *page : kInitialPage;
}

int AuthFeatureCarouselRules::slideOf(double page) {
  return static_cast<int>(carouselModulo(std::round(page), kSlideCount));
}

int AuthFeatureCarouselRules::selectedPage(double currentPage) {
  return slideOf(currentPage);
}

// Drops to the first page of the current group, then adds the slide: from page 3005 (slide 2),
// slide 0 gives 3003.
double AuthFeatureCarouselRules::selectPageTarget(double currentPage, int slide) {
  const double rounded = std::round(currentPage);
  return rounded - carouselModulo(rounded, kSlideCount) + slide;
}

// Keeps the slide while moving the page: 3007 shows slide 1 and becomes 3001. The result lies in
// 3000..3002, so it never asks for another recentring.
std::optional<double> AuthFeatureCarouselRules::recenterTarget(double currentPage) {
  if (std::abs(currentPage - kInitialPage) <= kRecenterDistance) return std::nullopt;
  return kInitialPage + carouselModulo(std::round(currentPage), kSlideCount);
}

double AuthFeatureCarouselRules::selectionAmount(double page, int slide) {
  // The distance is taken the shorter way round: at page 3002.75, slide 0 is 0.25 away rather than
  // 2.75, giving 0.75.
  const double distance = std::abs(carouselModulo(page, kSlideCount) - slide);
  return std::clamp(1 - std::min(distance, kSlideCount - distance), 0.0, 1.0);
}

AuthFeatureCarouselRules::SlideLayer AuthFeatureCarouselRules::slideLayer(int slide, double page,
                                                                          bool reducedMotion) {
  // Shifting by 1.5 before and after the modulo puts the offset in -1.5 up to 1.5, so slide 0 at
  // page 3002 sits at 1, just right of slide 2.
  const double offset = carouselModulo(slide - page + 1.5, kSlideCount) - 1.5;
  double opacity = std::clamp(1 - std::abs(offset), 0.0, 1.0);
  if (reducedMotion && opacity > 0) opacity = 1;
  return {offset, opacity};
}

AuthFeatureCarouselRules::Backdrop AuthFeatureCarouselRules::backdrop(double page) {
  const double floor = std::floor(page);
  return {static_cast<int>(carouselModulo(floor, kSlideCount)),
          static_cast<int>(carouselModulo(floor + 1, kSlideCount)), page - floor};
}

AuthFeatureCarouselRules::Spacing AuthFeatureCarouselRules::spacing(const SpacingInput& input) {
  const double c = AuthVerticalDimensions::compression(input.width, input.height);
  const double hc = AuthVerticalDimensions::headerCompression(input.height);
  const double side = AuthVerticalDimensions::artworkSidePadding(input.width);
  const double p = AuthHeaderDimensions::progress(input.width);
  Spacing s;
  s.gap = 24 - 16 * c;
  // The upper bound is kept at 0 or more because std::clamp needs its bounds in order. Without a
  // code field the shift is 0.
  s.shift = std::clamp(2 * s.gap + 40 * p - 8, 0.0, std::max(input.codeFieldAllowance, 0.0));
  s.slideLeft = side;
  s.slideRight = side;
  s.slideTop = AuthHeaderDimensions::contentInset(input.width) - 12 * hc;
  s.slideBottom = input.footerHeight.value_or(kAssumedFooterHeight) + s.gap + 40 * p - s.shift;
  // Half the height left over, or 0 until a slide is measured. A leftover of 80 gives 40, which
  // becomes a lift of 10, a header 20 lower and a footer raise of 30.
  const double spare =
      input.tallestSlide
          ? std::max((input.availableHeight - s.slideTop - s.slideBottom - *input.tallestSlide) / 2,
                     0.0)
          : 0.0;
  s.slideLift = spare / 4;
  s.headerTop = AuthHeaderDimensions::topPadding(input.width) - 12 * hc + spare / 2;
  s.footerRaise = 0.75 * spare;
  s.dotsGap = 12 - 6 * c;
  s.dotHeight = 44 - 16 * c;
  s.captionGap = 20 - 12 * c;
  return s;
}

AuthFeatureCarouselRules::DotBar AuthFeatureCarouselRules::dotBar(double compression,
                                                                  double amount) {
  // An unselected dot is as wide as it is high. Uncompressed, it is 9 high and widens from 9 to
  // 28.
  const double height = 9 - 3 * compression;
  return {height, height + (28 - 8 * compression - height) * amount};
}

double AuthFeatureCarouselRules::captionFontSize(double width) {
  return 26 + 14 * AuthHeaderDimensions::progress(width);
}

}  // namespace trevix
