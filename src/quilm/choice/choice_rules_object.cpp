/*
 * Exposes the free functions and presets of choice_rules to QML, turning structs into maps with
 * string keys and empty optionals into values a script can test. It adds no arithmetic of its own;
 * its work is translating between the two sides' ways of saying "not given". Views read the map
 * keys by name, so renaming one here breaks them without a compile error.
 */
#include "quilm/choice/choice_rules_object.h"

#include "quilm/choice/choice_rules.h"

namespace trevix {

namespace {
// Zero and negative counts both mean a continuous slider, which the free functions expect as an
// empty optional.
std::optional<int> divisionsOf(int divisions) {
  return divisions > 0 ? std::optional<int>(divisions) : std::nullopt;
}

// A missing thumbWidth is written as 0, which segmentedThumbWidth below takes as "derive it", so a
// view can pass the preset's value straight back. The two opacities are left out of the map;
// segmentedLabelOpacity applies them instead.
QVariantMap segmentedAttributesToVariant(const SegmentedControlGlassAttributes& a) {
  return {{QStringLiteral("height"), a.height},
          {QStringLiteral("inset"), a.inset},
          {QStringLiteral("cornerRadius"), a.cornerRadius},
          {QStringLiteral("thumbRadius"), a.thumbRadius},
          {QStringLiteral("thumbHeight"), a.thumbHeight},
          {QStringLiteral("thumbWidth"), a.thumbWidth.value_or(0.0)},
          {QStringLiteral("trackAlpha"), a.trackAlpha},
          {QStringLiteral("slideMs"), a.slideMs},
          {QStringLiteral("labelFadeMs"), a.labelFadeMs},
          {QStringLiteral("heldGrowthHeight"), a.heldGrowthHeight},
          {QStringLiteral("heldGrowthWidth"), a.heldGrowthWidth},
          {QStringLiteral("holdMs"), a.holdMs},
          {QStringLiteral("releaseMs"), a.releaseMs}};
}
}  // namespace

QVariantMap ChoiceRulesObject::segmentedStandard() {
  return segmentedAttributesToVariant(SegmentedControlGlassAttributes::standard());
}

QVariantMap ChoiceRulesObject::segmentedCompact() {
  return segmentedAttributesToVariant(SegmentedControlGlassAttributes::compact());
}

QVariant ChoiceRulesObject::segmentedDragPosition(double x, double areaWidth, int count) const {
  // The trevix:: prefix is needed here and in the other forwarding methods: the unqualified name
  // would find this class's own method first.
  const auto position = trevix::segmentedDragPosition(x, areaWidth, count);
  // An invalid QVariant reaches QML as undefined, which keeps "no position" distinct from position
  // 0.
  return position ? QVariant(*position) : QVariant();
}

double ChoiceRulesObject::segmentedThumbWidth(double areaWidth, double areaHeight, int count,
                                              double thumbHeight, double fixedWidth) const {
  // The free function reads just thumbHeight and thumbWidth, so the other attributes can keep
  // their defaults.
  SegmentedControlGlassAttributes attributes;
  attributes.thumbHeight = thumbHeight;
  // With the compact preset's 44 the result is 44 whatever the area; with 0 the width is derived
  // from the area and the segment count.
  if (fixedWidth > 0) attributes.thumbWidth = fixedWidth;
  return trevix::segmentedThumbWidth(attributes, areaWidth, areaHeight, count);
}

bool ChoiceRulesObject::segmentedPressHoldsThumb(double x, double areaWidth, int count,
                                                 int selectedIndex, double thumbWidth) const {
  return trevix::segmentedPressHoldsThumb(x, areaWidth, count, selectedIndex, thumbWidth);
}

double ChoiceRulesObject::segmentedLabelOpacity(bool compact, bool enabled, bool shown) const {
  // compact() leaves both opacities at their defaults, so the two presets currently give equal
  // results; the choice matters once one of them sets its own.
  const auto attributes = compact ? SegmentedControlGlassAttributes::compact()
                                  : SegmentedControlGlassAttributes::standard();
  return trevix::segmentedLabelOpacity(attributes, enabled, shown);
}

QVariantMap ChoiceRulesObject::sliderGeometry(double value, double maximum, bool enabled,
                                              double width) const {
  const SliderGeometry g = trevix::sliderGeometry(value, maximum, enabled, width);
  return {{QStringLiteral("shownValue"), g.shownValue},
          {QStringLiteral("active"), g.active},
          {QStringLiteral("fraction"), g.fraction},
          {QStringLiteral("fillWidth"), g.fillWidth},
          {QStringLiteral("thumbLeft"), g.thumbLeft}};
}

double ChoiceRulesObject::sliderInputValueAt(double x, double width, double maximum,
                                             int divisions) const {
  return trevix::sliderInputValueAt(x, width, maximum, divisionsOf(divisions));
}

QVariantList ChoiceRulesObject::selectorThumbShadows() {
  const ThumbShadow shadow = selectorThumbDefaultShadow();
  // A list with a single shadow, since the property's form allows a thumb to have several.
  return {QVariantMap{{QStringLiteral("color"), shadow.color},
                      {QStringLiteral("offset"), shadow.offset},
                      {QStringLiteral("blur"), shadow.blur},
                      {QStringLiteral("spread"), shadow.spread}}};
}

QVariantList ChoiceRulesObject::sliderTickPositions(double width, int divisions) const {
  QVariantList ticks;
  // Without divisions the free function returns no ticks, so QML gets an empty list rather than
  // undefined.
  for (double x : trevix::sliderTickPositions(width, divisionsOf(divisions))) ticks.append(x);
  return ticks;
}

QColor ChoiceRulesObject::sliderTickColor(double enableProgress) const {
  return trevix::sliderTickColor(enableProgress);
}

}  // namespace trevix
