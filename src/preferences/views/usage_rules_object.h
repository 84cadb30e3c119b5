/*
 * Reads the constants of the button, modal and ticket footer rules through static getters and
 * exposes each getter as a property of the same name. Nothing is stored or computed from state, so
 * a changed constant reaches QML with no edit here. The getters pass their constants on as
 * doubles, apart from the two alphas, which are scaled from bytes to fractions, and the two
 * colours, which are built from RGB numbers. A new number needs both a property and a getter,
 * since QML sees only the property.
 */
#pragma once

// The usage views' numbers for QML (the singleton `UsageRules`): the views lay out and paint
// with these and never repeat them.

#include "preferences/usage/usage_button_rules.h"
#include "preferences/usage/usage_modal_rules.h"
#include "preferences/usage/usage_ticket_footer_rules.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtGui/QColor>

namespace trevix {

// Properties are CONSTANT, so QML bindings read them without watching for changes; a value that
// can vary while the program runs does not belong here without a notify signal. The inherited
// QObject constructor lets the QML engine create the singleton with no arguments. The getters
// being static, C++ can read the same numbers without an instance.
class UsageRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(UsageRules)
  QML_SINGLETON
  Q_PROPERTY(double buttonMinimumHeight READ buttonMinimumHeight CONSTANT)
  Q_PROPERTY(double meterSize READ meterSize CONSTANT)
  Q_PROPERTY(double meterStroke READ meterStroke CONSTANT)
  Q_PROPERTY(double meterInner READ meterInner CONSTANT)
  Q_PROPERTY(double meterGap READ meterGap CONSTANT)
  Q_PROPERTY(double meterTextSize READ meterTextSize CONSTANT)
  Q_PROPERTY(double meterTrackAlpha READ meterTrackAlpha CONSTANT)
  Q_PROPERTY(double unknownTrackOpacity READ unknownTrackOpacity CONSTANT)
  Q_PROPERTY(double summaryMarkSize READ summaryMarkSize CONSTANT)
  Q_PROPERTY(double summaryTextSize READ summaryTextSize CONSTANT)
  Q_PROPERTY(double summaryRowGap READ summaryRowGap CONSTANT)
  Q_PROPERTY(double stackedMarkSize READ stackedMarkSize CONSTANT)
  Q_PROPERTY(double stackedTextSize READ stackedTextSize CONSTANT)
  Q_PROPERTY(double stackedRowGap READ stackedRowGap CONSTANT)
  Q_PROPERTY(QColor limitedColor READ limitedColor CONSTANT)
  Q_PROPERTY(QColor claudeColor READ claudeColor CONSTANT)
  Q_PROPERTY(double modalHeightFraction READ modalHeightFraction CONSTANT)
  Q_PROPERTY(double sectionGap READ sectionGap CONSTANT)
  Q_PROPERTY(double filterGap READ filterGap CONSTANT)
  Q_PROPERTY(double tabHeight READ tabHeight CONSTANT)
  Q_PROPERTY(double tabGap READ tabGap CONSTANT)
  Q_PROPERTY(double tabValueSize READ tabValueSize CONSTANT)
  Q_PROPERTY(double tabLabelSize READ tabLabelSize CONSTANT)
  Q_PROPERTY(double selectedTabAlpha READ selectedTabAlpha CONSTANT)
  Q_PROPERTY(double navigationHeight READ navigationHeight CONSTANT)
  Q_PROPERTY(double navigationIconSize READ navigationIconSize CONSTANT)
  Q_PROPERTY(double chartHeight READ chartHeight CONSTANT)
  Q_PROPERTY(double barWidth READ barWidth CONSTANT)
  Q_PROPERTY(double barRadius READ barRadius CONSTANT)
  Q_PROPERTY(double chartValueSize READ chartValueSize CONSTANT)
  Q_PROPERTY(double chartLabelSize READ chartLabelSize CONSTANT)
  Q_PROPERTY(double pillDot READ pillDot CONSTANT)
  Q_PROPERTY(double pillTextSize READ pillTextSize CONSTANT)
  Q_PROPERTY(double pillGap READ pillGap CONSTANT)
  Q_PROPERTY(double disabledOpacity READ disabledOpacity CONSTANT)
  Q_PROPERTY(double footerTopMargin READ footerTopMargin CONSTANT)
  Q_PROPERTY(double footerLeadingSize READ footerLeadingSize CONSTANT)
  Q_PROPERTY(double footerSpinnerSize READ footerSpinnerSize CONSTANT)
  Q_PROPERTY(double footerSpinnerStroke READ footerSpinnerStroke CONSTANT)
  Q_PROPERTY(double footerGap READ footerGap CONSTANT)
  Q_PROPERTY(double footerUsageTextSize READ footerUsageTextSize CONSTANT)
  Q_PROPERTY(double footerTimeTextSize READ footerTimeTextSize CONSTANT)

 public:
  using QObject::QObject;
  using B = UsageButtonRules;
  using M = UsageModalRules;
  using F = UsageTicketFooterRules;

  // From here to stackedRowGap() the values come from the button rules, and the widening to double
  // matches QML's real type whatever numeric type the constant has.
  static double buttonMinimumHeight() { return B::kMinimumHeight; }
  static double meterSize() { return B::kMeterSize; }
  static double meterStroke() { return B::kMeterStroke; }
  static double meterInner() { return B::kMeterInner; }
  static double meterGap() { return B::kMeterGap; }
  static double meterTextSize() { return B::kMeterTextSize; }
  // The rule holds alpha as a byte from 0 to 255, while QML takes a fraction: 51 becomes 0.2.
  // Dividing by 255.0 rather than 255 matters, as an integer division would turn each value below
  // 255 into 0.
  static double meterTrackAlpha() { return B::kMeterTrackAlpha / 255.0; }
  // Passed on unscaled, unlike the track alpha above, so the constant itself has to be a fraction
  // from 0 to 1.
  static double unknownTrackOpacity() { return B::kUnknownTrackOpacity; }
  static double summaryMarkSize() { return B::kSummaryMarkSize; }
  static double summaryTextSize() { return B::kSummaryTextSize; }
  static double summaryRowGap() { return B::kSummaryRowGap; }
  static double stackedMarkSize() { return B::kStackedMarkSize; }
  static double stackedTextSize() { return B::kStackedTextSize; }
  static double stackedRowGap() { return B::kStackedRowGap; }
  // QColor::fromRgb ignores the top byte of the number and gives an opaque colour, so a constant
  // written as 0xRRGGBB does not turn out transparent. Translucency has to come from a separate
  // alpha or opacity.
  static QColor limitedColor() { return QColor::fromRgb(B::kLimitedRgb); }
  static QColor claudeColor() { return QColor::fromRgb(B::kClaudeRgb); }
  // The same constant limits the sheet's height in UsageModalView::showSheet, so the route and the
  // QML layout agree on it.
  static double modalHeightFraction() { return M::kMaximumHeightFraction; }
  static double sectionGap() { return M::kSectionGap; }
  static double filterGap() { return M::kFilterGap; }
  static double tabHeight() { return M::kTabHeight; }
  static double tabGap() { return M::kTabGap; }
  static double tabValueSize() { return M::kTabValueSize; }
  static double tabLabelSize() { return M::kTabLabelSize; }
  // Byte to fraction as in meterTrackAlpha(): 255 gives 1.0 and 0 gives 0.0.
  static double selectedTabAlpha() { return M::kSelectedTabAlpha / 255.0; }
  static double navigationHeight() { return M::kNavigationHeight; }
  static double navigationIconSize() { return M::kNavigationIconSize; }
  static double chartHeight() { return M::kChartHeight; }
  static double barWidth() { return M::kBarWidth; }
  static double barRadius() { return M::kBarRadius; }
  static double chartValueSize() { return M::kChartValueSize; }
  static double chartLabelSize() { return M::kChartLabelSize; }
  static double pillDot() { return M::kPillDot; }
  static double pillTextSize() { return M::kPillTextSize; }
  static double pillGap() { return M::kPillGap; }
  // Already a fraction, so it goes out without the division by 255.
  static double disabledOpacity() { return M::kDisabledOpacity; }
  // The ticket footer has its own rules from here on; changing a gap or text size of the button or
  // the dialog leaves these as they are.
  static double footerTopMargin() { return F::kTopMargin; }
  static double footerLeadingSize() { return F::kLeadingSize; }
  static double footerSpinnerSize() { return F::kSpinnerSize; }
  static double footerSpinnerStroke() { return F::kSpinnerStroke; }
  static double footerGap() { return F::kGap; }
  static double footerUsageTextSize() { return F::kUsageTextSize; }
  static double footerTimeTextSize() { return F::kTimeTextSize; }
};

}  // namespace trevix
