/*
 * Hands QML the numbers, colours, texts and small decisions of the agent preferences views, mostly
 * by forwarding to the rule classes that own them. Where a rule takes text, the method converts
 * QString to std::string, calls the rule and converts the answer back into something QML can hold:
 * enum results leave as short names, structs as maps and colours as QColor. Nothing is stored
 * between calls, so they need no particular order. An absent string is the empty QString on the
 * QML side and std::nullopt on the rules' side; agentRulesText converts one way and ladderToggled
 * converts back.
 */
#include "preferences/views/agent_preferences_rules_object.h"

#include "base/error.h"
#include "preferences/ai_mode/ai_mode_button_layout.h"
#include "preferences/ai_mode/performance_control_style.h"
#include "preferences/ai_mode/performance_energy.h"
#include "preferences/ai_mode/work_tier_card_rules.h"
#include "preferences/backends/agent_backend_setting_rules.h"
#include "preferences/ai_mode/ai_mode_provider_impl.h"
#include "preferences/views/composer_settings_sheet_view.h"
#include "preferences/views/ticket_work_profile_sheet_view.h"
#include "quilm/scope/string_resolver_scope_item.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QPointF>
#include <QtCore/QVariantMap>

namespace trevix {

namespace {

using AgentRules = AgentBackendSettingRules;
using ButtonRules = AiModeButtonLayout;
using PerformanceStyle = PerformanceControlStyle;

// A QString argument cannot say "no value", so empty stands for it. A null QString also counts as
// empty and gives std::nullopt. aiModeLabel, toggleValue and ladderToggled depend on this to tell
// the rules that nothing is set.
std::optional<std::string> agentRulesText(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

}  // namespace

// The getters down to toggleMarkSize() read AgentBackendSettingRules, so a value is changed there
// and not here.
double AgentPreferencesRulesObject::markSize() {
  return AgentRules::kMarkSize;
}
double AgentPreferencesRulesObject::actionMaximumHeight() {
  return AgentRules::kActionMaximumHeight;
}
double AgentPreferencesRulesObject::captionSize() {
  return AgentRules::kCaptionSize;
}
double AgentPreferencesRulesObject::statusTextSize() {
  return AgentRules::kStatusTextSize;
}
double AgentPreferencesRulesObject::dotSize() {
  return AgentRules::kDotSize;
}
double AgentPreferencesRulesObject::noticeTextSize() {
  return AgentRules::kNoticeTextSize;
}
double AgentPreferencesRulesObject::descriptionSize() {
  return AgentRules::kDescriptionSize;
}
int AgentPreferencesRulesObject::descriptionMaximumLines() {
  return AgentRules::kDescriptionMaximumLines;
}
double AgentPreferencesRulesObject::offSelectorOpacity() {
  return AgentRules::kOffSelectorOpacity;
}
double AgentPreferencesRulesObject::selectorLabelSize() {
  return AgentRules::kSelectorLabelSize;
}
double AgentPreferencesRulesObject::selectorLabelInset() {
  return AgentRules::kSelectorLabelInset;
}
// fromRgb ignores the alpha byte and makes the colour opaque, so the constant needs only its red,
// green and blue parts.
QColor AgentPreferencesRulesObject::notReadyColor() {
  return QColor::fromRgb(AgentRules::kNotReadyRgb);
}
double AgentPreferencesRulesObject::toggleWidthWithAuto() {
  return AgentRules::kToggleWidthWithAuto;
}
double AgentPreferencesRulesObject::toggleWidth() {
  return AgentRules::kToggleWidth;
}
double AgentPreferencesRulesObject::toggleMarkSize() {
  return AgentRules::kToggleMarkSize;
}
// A plain QString with fixed English wording, unlike the text getters further down, which go
// through localized(). The two literals join into one string, so the space at the end of the first
// one separates "available" from "usage".
QString AgentPreferencesRulesObject::unavailableCardText() {
  return QStringLiteral(
      "To resume conversations, please ensure you have backend provider(s) active with available "
      "usage remaining.");
}
double AgentPreferencesRulesObject::buttonHeight() {
  return ButtonRules::kHeight;
}
double AgentPreferencesRulesObject::buttonLabelSize() {
  return ButtonRules::kLabelSize;
}
int AgentPreferencesRulesObject::buttonLabelWeight() {
  return ButtonRules::kLabelWeight;
}
double AgentPreferencesRulesObject::warningSize() {
  return ButtonRules::kWarningSize;
}
double AgentPreferencesRulesObject::warningGap() {
  return ButtonRules::kWarningGap;
}
double AgentPreferencesRulesObject::buttonMarkSize() {
  return ButtonRules::kMarkSize;
}
double AgentPreferencesRulesObject::buttonMarkGap() {
  return ButtonRules::kMarkGap;
}
double AgentPreferencesRulesObject::boltSize() {
  return ButtonRules::kBoltSize;
}
double AgentPreferencesRulesObject::boltGap() {
  return ButtonRules::kBoltGap;
}
double AgentPreferencesRulesObject::chevronGap() {
  return ButtonRules::kChevronGap;
}
double AgentPreferencesRulesObject::chevronSize() {
  return ButtonRules::kChevronSize;
}
double AgentPreferencesRulesObject::compactIconSize() {
  return ButtonRules::kCompactIconSize;
}
QColor AgentPreferencesRulesObject::warningColor() {
  return QColor::fromRgb(ButtonRules::kWarningRgb);
}
double AgentPreferencesRulesObject::ladderGap() {
  return WorkTierCardRules::kLadderGap;
}
double AgentPreferencesRulesObject::summarySize() {
  return WorkTierCardRules::kSummarySize;
}
int AgentPreferencesRulesObject::summaryMaximumLines() {
  return WorkTierCardRules::kSummaryMaximumLines;
}
double AgentPreferencesRulesObject::performanceLabelSize() {
  return PerformanceStyle::kLabelSize;
}
double AgentPreferencesRulesObject::performanceLabelInset() {
  return PerformanceStyle::kLabelInset;
}
double AgentPreferencesRulesObject::thumbSize() {
  return PerformanceStyle::kThumbSize;
}
double AgentPreferencesRulesObject::performanceControlHeight() {
  return PerformanceStyle::kControlHeight;
}
// Comes from PerformanceTrackLayout, not from PerformanceControlStyle like the sizes around it.
double AgentPreferencesRulesObject::performanceGlowRoom() {
  return PerformanceTrackLayout::kGlowRoom;
}
double AgentPreferencesRulesObject::performanceInputInset() {
  return PerformanceStyle::kInputInset;
}
double AgentPreferencesRulesObject::performanceThumbTop() {
  return PerformanceStyle::kThumbTop;
}
// The cast gives QML a whole number of milliseconds; a fraction in the constant would be cut off,
// not rounded.
int AgentPreferencesRulesObject::performanceGlideMs() {
  return static_cast<int>(PerformanceEnergyTiming::kGlideMs);
}
double AgentPreferencesRulesObject::fastModeButtonSize() {
  return PerformanceStyle::kFastModeButtonSize;
}
double AgentPreferencesRulesObject::fastModeIconSize() {
  return PerformanceStyle::kFastModeIconSize;
}
// fromRgba keeps the alpha byte, unlike fromRgb in warningColor(). The constant must therefore
// carry its alpha in the top byte: with 00 there the colour would be fully transparent.
QColor AgentPreferencesRulesObject::fastModeActiveColor() {
  return QColor::fromRgba(PerformanceStyle::kFastModeActiveArgb);
}
int AgentPreferencesRulesObject::fastModePulseMs() {
  return static_cast<int>(PerformanceEnergyTiming::kFastModePulseMs);
}
double AgentPreferencesRulesObject::settingsNoticeIconSize() {
  return PerformanceStyle::kNoticeIconSize;
}
double AgentPreferencesRulesObject::settingsNoticeTextSize() {
  return PerformanceStyle::kNoticeTextSize;
}
double AgentPreferencesRulesObject::settingsSheetHeightFraction() {
  return PerformanceStyle::kSheetHeightFraction;
}

QObject* AgentPreferencesRulesObject::presetSheet(int stopIndex, bool fast,
                                                  QObject* parent) const {
  // Nothing is applied: no callbacks, no agents, no backend choice.
  auto provider = std::make_shared<AiModeProviderImpl>(
      AiModeProviderImpl::Inputs{.presetIndex = stopIndex, .fast = fast});
  // The sheet shares ownership of the provider made here, so the provider needs no other holder.
  // With a `parent` the sheet is deleted along with it and the QML engine does not collect it;
  // with a null parent, an object returned to QML falls to the engine's garbage collector.
  return new ComposerSettingsSheetView(std::move(provider), {}, {}, parent);
}

QVariantMap AgentPreferencesRulesObject::ticketWorkProfileTexts() {
  return TicketWorkProfileSheetView::texts();
}

// Computes the periods afresh from the arguments, so the view has to call it again when the
// selection or fast mode changes. The map's keys are the names QML reads, so renaming one here
// breaks the view without a compile error.
QVariantMap AgentPreferencesRulesObject::performanceTiming(int count, int centreIndex,
                                                           int selectedIndex, bool fast) const {
  const PerformanceEnergyTiming timing =
      PerformanceEnergyTiming::of(count, centreIndex, selectedIndex, fast);
  return {{QStringLiteral("animated"), timing.animated},
          {QStringLiteral("energyMs"), timing.energyMs},
          {QStringLiteral("driftMs"), timing.driftMs}};
}

double AgentPreferencesRulesObject::performanceThumbLeft(double width, double position,
                                                         int count) const {
  return PerformanceStyle::thumbLeft(width, position, count);
}

// The pulse strength s moves the two opacities in opposite directions: as s grows, the bolt under
// the icon fades and the one over it brightens. At s = 0, `under` is 0.55 in both themes and
// `over` is 0.85. At s = 1, `over` is 1 while `under` is 0.28 in light and 0 in dark, so only the
// light theme keeps a bolt underneath. Halfway, at s = 0.5, `under` is 0.415 in light and 0.275 in
// dark, and `over` is 0.925. Both colours are opaque, so the fading comes from these opacities
// alone.
QVariantMap AgentPreferencesRulesObject::fastModeGlow(double value, bool isLight) const {
  const double s = PerformanceEnergy::fastModePulse(value);
  return {{QStringLiteral("underColor"),
           QColor::fromRgba(isLight ? 0xFF1C2450 : 0xFFFFF2A8)},
          {QStringLiteral("under"), isLight ? 0.28 + 0.27 * (1 - s) : 0.55 * (1 - s)},
          {QStringLiteral("over"), 0.85 + 0.15 * s}};
}

// One helper serves both ChatString and SettingsString, as localized() is picked by the enum's
// type. The result is wrapped as localized() returns it, not turned into a QString here.
template <typename E>
QVariant agentRulesValue(E value) {
  return QVariant::fromValue(localized(value));
}
QVariant AgentPreferencesRulesObject::aiModeText() {
  return agentRulesValue(ChatString::aiMode);
}
QVariant AgentPreferencesRulesObject::claudeText() {
  return agentRulesValue(ChatString::claude);
}
QVariant AgentPreferencesRulesObject::codexText() {
  return agentRulesValue(ChatString::codex);
}
QVariant AgentPreferencesRulesObject::automaticText() {
  return agentRulesValue(ChatString::automatic);
}
QVariant AgentPreferencesRulesObject::usingDefaultText() {
  return agentRulesValue(SettingsString::ticketWorkProfileUsingDefault);
}
QVariant AgentPreferencesRulesObject::resetTierText() {
  return agentRulesValue(SettingsString::ticketWorkProfileResetTier);
}
QVariant AgentPreferencesRulesObject::ladderUnavailableText() {
  return agentRulesValue(SettingsString::ticketWorkProfileLadderUnavailable);
}
QVariant AgentPreferencesRulesObject::unavailableChoiceText() {
  return agentRulesValue(SettingsString::ticketWorkProfileUnavailableChoice);
}
QVariant AgentPreferencesRulesObject::modelCaption() {
  return agentRulesValue(SettingsString::ticketWorkProfileModel);
}
QVariant AgentPreferencesRulesObject::reasoningCaption() {
  return agentRulesValue(SettingsString::ticketWorkProfileReasoning);
}
QVariant AgentPreferencesRulesObject::modelFieldHint() {
  return agentRulesValue(SettingsString::ticketWorkProfileModelFieldHint);
}

double AgentPreferencesRulesObject::aiModeExpandedWidth(double labelWidth, bool fast,
                                                        bool showsBackend,
                                                        bool showsWarning) const {
  return ButtonRules::expandedWidth(labelWidth, fast, showsBackend, showsWarning);
}

bool AgentPreferencesRulesObject::aiModeShowsCompact(double availableWidth,
                                                     double neededWidth) const {
  return ButtonRules::showsCompact(availableWidth, neededWidth);
}

// The returned names are a contract with QML, which compares plain strings. The tune case leaves
// the switch and shares the last return, so a value outside the enum would also show as "tune".
QString AgentPreferencesRulesObject::aiModeCompactIcon(bool showsWarning, bool hasBackend) const {
  switch (ButtonRules::compactIcon(showsWarning, hasBackend)) {
    case AiModeCompactIcon::warning:
      return QStringLiteral("warning");
    case AiModeCompactIcon::mark:
      return QStringLiteral("mark");
    case AiModeCompactIcon::tune:
      break;
  }
  return QStringLiteral("tune");
}

// An empty `label` reaches the rule as std::nullopt and not as an empty text, which lets it fall
// back to the stop's own text.
QVariant AgentPreferencesRulesObject::aiModeLabel(const QString& stopKey,
                                                  const QString& label) const {
  return QVariant::fromValue(ButtonRules::label(stopKey.toStdString(), agentRulesText(label)));
}

// Only Error is caught; another exception type would still leave this method. Both paths return a
// QVariant holding a text, so the view needs no special case: a key "abc" that the rule rejects
// with an Error is shown as "abc".
QVariant AgentPreferencesRulesObject::stopLabel(const QString& key) const {
  try {
    return QVariant::fromValue(PerformanceStyle::labelReference(key.toStdString()));
  } catch (const Error&) {
    // A view's wrong key must not end the engine: it shows as written.
    return QVariant::fromValue(StringValue::string(key.toStdString()));
  }
}

QString AgentPreferencesRulesObject::performanceHighlight(int index, int centreIndex) const {
  switch (PerformanceStyle::highlightOf(index, centreIndex)) {
    case PerformanceHighlight::beforeCentre:
      return QStringLiteral("before");
    case PerformanceHighlight::afterCentre:
      return QStringLiteral("after");
    case PerformanceHighlight::centre:
      break;
  }
  return QStringLiteral("centre");
}

// Takes the names that performanceHighlight returns, so the two methods must change together.
QColor AgentPreferencesRulesObject::performanceHighlightColor(const QString& highlight) const {
  if (highlight == QStringLiteral("before")) {
    return QColor::fromRgb(PerformanceStyle::kBeforeCentreRgb);
  }
  if (highlight == QStringLiteral("after"))
    return QColor::fromRgb(PerformanceStyle::kAfterCentreRgb);
  // "centre" and unknown names give a default QColor, which is invalid (isValid() is false) and
  // not a real black.
  return {};
}

// The halo strength is worked out first, from how the knob's position relates to the centre stop,
// and then shapes the shadows for the theme and phase. `position` is a double, so it may lie
// between two stops during a drag or glide. Shadows keep the rule's order, and each offset becomes
// a point with x and y in QML.
QVariantList AgentPreferencesRulesObject::knobShadows(bool isLight, double phase, double position,
                                                      double centreIndex) const {
  QVariantList shadows;
  for (const PerformanceKnobShadow& shadow : PerformanceStyle::balancedKnobShadows(
           isLight, phase, PerformanceStyle::haloStrength(position, centreIndex))) {
    shadows.append(QVariantMap{{QStringLiteral("color"), QColor::fromRgba(shadow.argb)},
                               {QStringLiteral("offset"), QPointF(shadow.dx, shadow.dy)},
                               {QStringLiteral("blur"), shadow.blur},
                               {QStringLiteral("spread"), shadow.spread}});
  }
  return shadows;
}

QString AgentPreferencesRulesObject::formatLabel(const QString& option) const {
  return QString::fromStdString(AgentRules::formatLabel(option.toStdString()));
}

// An empty `selected` means that no backend is chosen; the rule then decides what the toggle
// shows, given whether it offers the automatic choice.
QString AgentPreferencesRulesObject::toggleValue(const QString& selected, bool allowsAuto) const {
  return QString::fromStdString(AgentRules::toggleValue(agentRulesText(selected), allowsAuto));
}

// Keeps no expanded stop itself: the view passes the current one in and must store the answer for
// the next tap. value_or("") turns "none expanded" back into the empty string, which
// agentRulesText reads as std::nullopt on that next call.
QString AgentPreferencesRulesObject::ladderToggled(const QString& expanded,
                                                   const QString& stop) const {
  return QString::fromStdString(
      WorkTierCardRules::toggled(agentRulesText(expanded), stop.toStdString()).value_or(""));
}

}  // namespace trevix
