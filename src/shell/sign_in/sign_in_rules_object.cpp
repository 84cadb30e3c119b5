/*
 * Gives QML one object through which it reaches the page's layout, carousel and text rules. Most
 * methods pass their arguments to a rules class and turn the result into something QML can read:
 * structs become maps, and a missing optional becomes an invalid QVariant. In the other direction,
 * negative sizes become missing measurements. The colour mixing and the splitting of captions are
 * worked out here. The object keeps no state of its own, so calls may come in any order.
 */
#include "shell/sign_in/sign_in_rules_object.h"

#include "quilm/scope/string_resolver_scope_item.h"
#include "shell/sign_in/auth_dimensions.h"
#include "shell/sign_in/auth_feature_carousel_rules.h"
#include "shell/sign_in/auth_ticket_queue.h"
#include "shell/texts/user_texts.h"

#include <QtGui/QColor>

#include <optional>

namespace trevix {

namespace {

// A template because the texts come from several enums, each passed to localized().
template <typename E>
QVariant rulesText(E value) {
  return QVariant::fromValue(localized(value));
}

// Mixes each channel, alpha included, in a straight line: t = 0 gives a, t = 1 gives b, and red
// 0.2 to 0.6 at t = 0.25 gives 0.3. t is not clamped here.
QColor mixColours(const QColor& a, const QColor& b, double t) {
  const auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return QColor::fromRgbF(static_cast<float>(mix(a.redF(), b.redF())),
                          static_cast<float>(mix(a.greenF(), b.greenF())),
                          static_cast<float>(mix(a.blueF(), b.blueF())),
                          static_cast<float>(mix(a.alphaF(), b.alphaF())));
}

// A colour at an opacity laid over an opaque one.
QColor overSurface(QRgb tint, double opacity, const QColor& surface) {
  // The opacity is used as the mixing weight, so the result stays opaque when tint and surface
  // are. Red 217 at 0.12 over 255 gives 255 - 38 * 0.12, about 250.4.
  return mixColours(surface, QColor::fromRgba(tint), opacity);
}

// QML passes a negative number for a size it has not measured; 0 remains a real measurement.
std::optional<double> measured(double value) {
  return value < 0 ? std::nullopt : std::optional<double>(value);
}

}  // namespace

// This getter and those after it back CONSTANT properties: QML gets no change signal for them, so
// their values must stay the same for the whole run.
double SignInRulesObject::initialPage() {
  return AuthFeatureCarouselRules::kInitialPage;
}
int SignInRulesObject::slideCount() {
  return AuthFeatureCarouselRules::kSlideCount;
}
int SignInRulesObject::selectMs() {
  return AuthFeatureCarouselRules::kSelectMs;
}
double SignInRulesObject::artworkWidth() {
  return AuthVerticalDimensions::kArtworkWidth;
}
double SignInRulesObject::artworkHeight() {
  return AuthVerticalDimensions::kArtworkHeight;
}
double SignInRulesObject::compactPadding() {
  return AuthEntryLayout::kCompactPadding;
}
double SignInRulesObject::compactMaxWidth() {
  return AuthEntryLayout::kCompactMaxWidth;
}
double SignInRulesObject::compactHeaderGap() {
  return AuthEntryLayout::kCompactHeaderGap;
}
int SignInRulesObject::ticketCycleMs() {
  return AuthTicketQueue::kCycleMs;
}
int SignInRulesObject::ticketSlots() {
  return AuthTicketQueue::kSlotCount;
}
double SignInRulesObject::ticketCardWidth() {
  return AuthTicketQueue::kCardWidth;
}
double SignInRulesObject::ticketCardHeight() {
  return AuthTicketQueue::kCardHeight;
}

// QML looks the texts up by these keys. A key renamed here alone reads as undefined there, with no
// build error.
QVariantMap SignInRulesObject::texts() {
  return {
      {QStringLiteral("title"), rulesText(AuthenticationString::title)},
      {QStringLiteral("emailHint"), rulesText(AuthenticationString::emailHint)},
      {QStringLiteral("continueLabel"), rulesText(AuthenticationString::continueLabel)},
      {QStringLiteral("codeHint"), rulesText(AuthenticationString::codeHint)},
      {QStringLiteral("signInLabel"), rulesText(AuthenticationString::signInLabel)},
      {QStringLiteral("nameHint"), rulesText(AuthenticationString::nameHint)},
      {QStringLiteral("skipLabel"), rulesText(AuthenticationString::skipLabel)},
      {QStringLiteral("creationHeadline"), rulesText(AuthCreationString::headline)},
      {QStringLiteral("creationPhrase"), rulesText(AuthCreationEmphasisString::phrase)},
      {QStringLiteral("parallelHeadline"), rulesText(AuthShowcaseString::parallel)},
      {QStringLiteral("parallelPhrase"), rulesText(AuthParallelEmphasisString::phrase)},
      {QStringLiteral("claude"), rulesText(AuthShowcaseString::claude)},
      {QStringLiteral("codex"), rulesText(AuthShowcaseString::codex)},
      {QStringLiteral("ticketsLead"), rulesText(AuthTicketsCaptionString::lead)},
      {QStringLiteral("ticketsEmphasis"), rulesText(AuthTicketsCaptionString::emphasis)},
      {QStringLiteral("ticketsHeadline"), rulesText(AuthTicketsString::headline)},
  };
}

// The size rules are invokable functions, not properties: a binding that calls one runs again when
// a property it passes as an argument changes.
double SignInRulesObject::topPadding(double width) const {
  return AuthHeaderDimensions::topPadding(width);
}
double SignInRulesObject::targetStackAmount(double width) const {
  return AuthHeaderDimensions::targetStackAmount(width);
}
double SignInRulesObject::wordmarkHeight(double width, double stackAmount) const {
  return AuthHeaderDimensions::wordmarkHeight(width, stackAmount);
}
double SignInRulesObject::headerCompression(double height) const {
  return AuthVerticalDimensions::headerCompression(height);
}
double SignInRulesObject::compression(double width, double height) const {
  return AuthVerticalDimensions::compression(width, height);
}
bool SignInRulesObject::usesShowcase(bool showcaseAllowed, double availableHeight) const {
  return AuthEntryLayout::usesShowcase(showcaseAllowed, availableHeight);
}
bool SignInRulesObject::showcaseAllowed(bool nameStep, double keyboardInset) const {
  return AuthEntryLayout::showcaseAllowed(nameStep, keyboardInset);
}
double SignInRulesObject::codeFieldAllowance(bool hasChallenge, double codeFieldHeight) const {
  return AuthEntryLayout::codeFieldAllowance(hasChallenge, measured(codeFieldHeight));
}
double SignInRulesObject::compactMinimumHeight(double availableHeight) const {
  return AuthEntryLayout::compactMinimumHeight(availableHeight);
}

double SignInRulesObject::currentPage(int attachedPositions, const QVariant& page) const {
  bool known = false;
  const double value = page.toDouble(&known);
  return AuthFeatureCarouselRules::currentPage(
      attachedPositions, known && page.isValid() ? std::optional<double>(value) : std::nullopt);
}
int SignInRulesObject::selectedPage(double currentPage) const {
  return AuthFeatureCarouselRules::selectedPage(currentPage);
}
double SignInRulesObject::selectPageTarget(double currentPage, int slide) const {
  return AuthFeatureCarouselRules::selectPageTarget(currentPage, slide);
}
QVariant SignInRulesObject::recenterTarget(double currentPage) const {
  const auto target = AuthFeatureCarouselRules::recenterTarget(currentPage);
  // Without a target QML receives undefined, which keeps a target of 0 distinct from none. Callers
  // should compare with null, not test for truth.
  return target ? QVariant(*target) : QVariant();
}
double SignInRulesObject::selectionAmount(double page, int slide) const {
  return AuthFeatureCarouselRules::selectionAmount(page, slide);
}

QVariantMap SignInRulesObject::slideLayer(int slide, double page, bool reducedMotion) const {
  const auto layer = AuthFeatureCarouselRules::slideLayer(slide, page, reducedMotion);
  return {{QStringLiteral("offset"), layer.offset}, {QStringLiteral("opacity"), layer.opacity}};
}

QVariantMap SignInRulesObject::backdrop(double page, const QColor& surface) const {
  // Each slide's gradient, top left to bottom right.
  const auto gradient = [&surface](int slide) -> std::pair<QColor, QColor> {
    // Slides 1 and 2 fade from a tinted surface to the plain one and so follow the palette. Slide
    // 0, like any other index, gets a fixed dark gradient that ignores `surface`.
    switch (slide) {
      case 1:
        return {overSurface(0xFFD97757, 0.12, surface), surface};
      case 2:
        return {overSurface(0xFF686BED, 0.12, surface), surface};
      default:
        return {QColor::fromRgba(0xFF151515), QColor::fromRgba(0xFF000000)};
    }
  };
  const auto at = AuthFeatureCarouselRules::backdrop(page);
  const auto from = gradient(at.from);
  const auto to = gradient(at.to);
  // Start and end colours are mixed separately with the same amount. Halfway from slide 0 to slide
  // 1 on a white surface, the end colour lies midway between black and white.
  return {{QStringLiteral("start"), mixColours(from.first, to.first, at.amount)},
          {QStringLiteral("end"), mixColours(from.second, to.second, at.amount)}};
}

QVariantMap SignInRulesObject::spacing(double width, double height, double availableHeight,
                                       double footerHeight, double tallestSlide,
                                       double codeFieldAllowance) const {
  // Only the footer height and the tallest slide may be unmeasured; a negative codeFieldAllowance
  // is passed on as a number. The designated initialisers have to keep the order in which the
  // struct declares its fields.
  const auto s = AuthFeatureCarouselRules::spacing({.width = width,
                                                    .height = height,
                                                    .availableHeight = availableHeight,
                                                    .footerHeight = measured(footerHeight),
                                                    .tallestSlide = measured(tallestSlide),
                                                    .codeFieldAllowance = codeFieldAllowance});
  return {{QStringLiteral("gap"), s.gap},
          {QStringLiteral("shift"), s.shift},
          {QStringLiteral("slideLeft"), s.slideLeft},
          {QStringLiteral("slideRight"), s.slideRight},
          {QStringLiteral("slideTop"), s.slideTop},
          {QStringLiteral("slideBottom"), s.slideBottom},
          {QStringLiteral("slideLift"), s.slideLift},
          {QStringLiteral("headerTop"), s.headerTop},
          {QStringLiteral("footerRaise"), s.footerRaise},
          {QStringLiteral("dotsGap"), s.dotsGap},
          {QStringLiteral("dotHeight"), s.dotHeight},
          {QStringLiteral("captionGap"), s.captionGap}};
}

QVariantMap SignInRulesObject::dotBar(double compression, double amount, int slide,
                                      const QColor& secondaryText, const QColor& text) const {
  const auto bar = AuthFeatureCarouselRules::dotBar(compression, amount);
  // Slide 0 has its own active colour because its backdrop is dark under every palette, where the
  // palette's text colour might not show. The same amount drives size and colour, so both change
  // together.
  const QColor active = slide == 0 ? QColor::fromRgba(0xFFFFDC00) : text;
  return {{QStringLiteral("height"), bar.height},
          {QStringLiteral("width"), bar.width},
          {QStringLiteral("color"), mixColours(secondaryText, active, amount)}};
}

double SignInRulesObject::captionFontSize(double width) const {
  return AuthFeatureCarouselRules::captionFontSize(width);
}

QVariantList SignInRulesObject::captionRuns(const QString& headline, const QString& phrase) const {
  const auto run = [](const QString& text, bool emphasis) {
    return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("emphasis"), emphasis}};
  };
  // indexOf() finds an empty phrase at 0, which would add an empty emphasised run; -1 sends it
  // down the "not found" path. The search is case-sensitive.
  const qsizetype at = phrase.isEmpty() ? -1 : headline.indexOf(phrase);
  if (at < 0) return {run(headline, false)};
  QVariantList runs;
  if (at > 0) runs.append(run(headline.left(at), false));
  runs.append(run(phrase, true));
  // The runs joined together give the headline again, and empty ones are left out. "Build apps
  // fast" with "apps" has at = 6: "Build ", then "apps" emphasised, then the rest from 10, "
  // fast".
  const QString rest = headline.mid(at + phrase.size());
  if (!rest.isEmpty()) runs.append(run(rest, false));
  return runs;
}

QVariantList SignInRulesObject::dotLabels() const {
  // The position is the slide index that backdrop() and dotBar() also use, so reordering the
  // slides means changing all three.
  return {rulesText(AuthCreationString::headline), rulesText(AuthShowcaseString::parallel),
          rulesText(AuthTicketsString::headline)};
}

}  // namespace trevix
