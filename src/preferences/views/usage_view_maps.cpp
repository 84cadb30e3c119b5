/*
 * Flattens the structs the usage rules produce into maps keyed by the names the QML views read.
 * Figures and flags come from the rules as they are; this code adds fixed labels and picks the
 * text at the meter's centre. button() nests capacityTexts() and backendLines(), and the dialog
 * also calls backendLines() for its capacity list. The keys are a contract with QML that the C++
 * compiler cannot check: a renamed one reads as undefined there.
 */
#include "preferences/views/usage_view_maps.h"

#include "preferences/usage/usage_text_values.h"
#include "quilm/scope/string_resolver_scope_item.h"
#include "shell/texts/user_texts.h"

namespace trevix {

namespace {

QString usageQs(const std::string& text) {
  return QString::fromStdString(text);
}

// JavaScript numbers are doubles, which hold whole milliseconds exactly up to 2^53, so a week's
// time sent to QML comes back to selectWeek() unchanged.
double usageMillis(Instant time) {
  return static_cast<double>(time.millisecondsSinceEpoch());
}

// The switch has no default, which lets a compiler warn about an enumerator without a name; the
// return after it serves a value outside the enum. The names are compared in QML, so they must
// match there.
const char* usageContentName(UsageButtonContent content) {
  switch (content) {
    case UsageButtonContent::noHost:
      return "noHost";
    case UsageButtonContent::summary:
      return "summary";
    case UsageButtonContent::stacked:
      return "stacked";
  }
  return "noHost";
}

const char* usageLeadingName(UsageFooterLeading leading) {
  switch (leading) {
    case UsageFooterLeading::mark:
      return "mark";
    case UsageFooterLeading::spinner:
      return "spinner";
    case UsageFooterLeading::dash:
      return "dash";
  }
  // An unexpected value falls back to the dash, which names neither a backend mark nor running
  // work.
  return "dash";
}

}  // namespace

QVariant UsageViewMaps::text(const UsageText& text) {
  return QVariant::fromValue(UsageTextValues::of(text));
}

QVariant UsageViewMaps::text(const StringValue& value) {
  return QVariant::fromValue(value);
}

// The two optionals are sent differently: a missing value becomes an invalid variant, undefined in
// QML, while a missing reset time becomes an empty string. A view has to test each in its own way.
QVariantMap UsageViewMaps::capacityTexts(const UsageCapacityText& texts) {
  return {{QStringLiteral("placeholder"), texts.placeholder},
          {QStringLiteral("value"), texts.value ? text(*texts.value) : QVariant()},
          {QStringLiteral("limited"), texts.limited},
          {QStringLiteral("resetIso8601"),
           texts.resetIso8601 ? usageQs(*texts.resetIso8601) : QString()},
          {QStringLiteral("separator"), texts.separator}};
}

// Keeps the order of the lines it is given. The no-usage text goes along even when noUsage is
// false, so the view has to choose by the flag and not by whether the text is there.
QVariantMap UsageViewMaps::backendLines(const UsageBackendLines& lines) {
  QVariantList entries;
  for (const UsageWindowLine& line : lines.lines) {
    entries.append(QVariantMap{
        {QStringLiteral("text"), text(line.text)},
        {QStringLiteral("limited"), line.limited},
        {QStringLiteral("resetIso8601"),
         line.resetIso8601 ? usageQs(*line.resetIso8601) : QString()}});
  }
  return {{QStringLiteral("noUsage"), lines.noUsage},
          {QStringLiteral("noUsageText"), text(localized(SettingsString::agentBackendNoUsage))},
          {QStringLiteral("lines"), entries}};
}

QVariantMap UsageViewMaps::button(const UsageButtonState& state) {
  QVariantList rows;
  for (const UsageButtonRow& row : state.rows) {
    rows.append(QVariantMap{{QStringLiteral("backend"), usageQs(row.backend)},
                            {QStringLiteral("texts"), capacityTexts(row.texts)},
                            {QStringLiteral("lines"), backendLines(row.compactLines)}});
  }
  // Stays invalid when there is neither a percentage nor an unknown state to show, leaving the
  // meter without a centre text.
  QVariant centre;
  // Tests whether a percentage is present, not whether it is above zero, so 0 is shown as a
  // percentage and not as unknown.
  if (state.meterPercent) {
    // Only the text is rounded, halves away from zero: 42.5 reads as 43, while meterPercent below
    // still carries 42.5.
    centre = text(usageAvailabilityPercent(
        static_cast<std::int64_t>(std::llround(*state.meterPercent))));
  } else if (state.showUnknown) {
    centre = text(localized(UsageAvailabilityString::unknown));
  }
  return {{QStringLiteral("meterPercent"),
           state.meterPercent ? QVariant(*state.meterPercent) : QVariant()},
          {QStringLiteral("meterText"), centre},
          {QStringLiteral("showUnknown"), state.showUnknown},
          {QStringLiteral("content"), QString::fromLatin1(usageContentName(state.content))},
          {QStringLiteral("rows"), rows},
          {QStringLiteral("weeklyUsage"), text(localized(UsageLabel::weeklyUsage))},
          {QStringLiteral("title"), text(localized(UsageString::usage))},
          {QStringLiteral("noHost"), text(localized(UsageAvailabilityString::noHost))},
          {QStringLiteral("unavailable"), text(localized(UsageString::unavailable))}};
}

// Copies the tabs, days and pills in the order the rules give them, then joins them with the
// navigation, flags and labels into one map that replaces the dialog's content whole.
QVariantMap UsageViewMaps::modal(const UsageModalContent& content) {
  QVariantList tabs;
  for (const UsageTabCard& card : content.tabs) {
    // The id is what QML hands back to selectTab(), so it has to stay the tab's own id and not the
    // key or the label.
    tabs.append(QVariantMap{{QStringLiteral("id"), usageQs(card.tab.id)},
                            {QStringLiteral("key"), usageQs(card.key)},
                            {QStringLiteral("label"), text(UsageText::of("UsageLabel", card.tab.label))},
                            {QStringLiteral("value"), usageQs(card.value)},
                            {QStringLiteral("selectable"), card.selectable},
                            {QStringLiteral("selected"), card.selected}});
  }
  const UsageWeekNavigation& week = content.navigation;
  // The three times are ready to pass to selectWeek(). They are filled in even when nextEnabled or
  // middleEnabled is false, so the view must heed the flags before using them.
  const QVariantMap navigation{{QStringLiteral("label"), text(week.label)},
                               {QStringLiteral("previous"), usageMillis(week.previous)},
                               {QStringLiteral("next"), usageMillis(week.next)},
                               {QStringLiteral("current"), usageMillis(week.current)},
                               {QStringLiteral("middleEnabled"), week.middleEnabled},
                               {QStringLiteral("nextEnabled"), week.nextEnabled},
                               {QStringLiteral("previousTip"),
                                text(localized(UsageString::previousWeek))},
                               {QStringLiteral("nextTip"), text(localized(UsageString::nextWeek))}};
  QVariantList days;
  for (const UsageChartDay& day : content.days) {
    // hasValue travels beside the value text, so a view need not parse the text to learn whether
    // the day has one. The bar's height arrives already worked out.
    days.append(QVariantMap{{QStringLiteral("calendarDate"), usageQs(day.calendarDate)},
                            {QStringLiteral("label"), usageQs(day.label)},
                            {QStringLiteral("value"), usageQs(day.value)},
                            {QStringLiteral("hasValue"), day.hasValue},
                            {QStringLiteral("barHeight"), day.barHeight}});
  }
  QVariantList pills;
  for (const UsageFilterPill& pill : content.pills) {
    // A pill with no backend is sent as an empty string, which selectBackend() turns back into no
    // filter, so the choice survives the trip through QML.
    pills.append(QVariantMap{{QStringLiteral("key"), usageQs(pill.key)},
                             {QStringLiteral("backend"), usageQs(pill.backend.value_or(""))},
                             {QStringLiteral("label"), text(pill.label)},
                             {QStringLiteral("dot"), usageQs(pill.dot)},
                             {QStringLiteral("disabled"), pill.disabled},
                             {QStringLiteral("selected"), pill.selected}});
  }
  return {{QStringLiteral("title"), text(localized(UsageLabel::weeklyUsage))},
          {QStringLiteral("cancel"), text(localized(AppString::cancel))},
          {QStringLiteral("retry"), text(localized(ModalString::retry))},
          {QStringLiteral("weekStart"), usageMillis(content.weekStart)},
          {QStringLiteral("showsCapacity"), content.showsCapacity},
          {QStringLiteral("showsRetry"), content.showsRetry},
          {QStringLiteral("filterApplies"), content.filterApplies},
          {QStringLiteral("tabs"), tabs},
          {QStringLiteral("navigation"), navigation},
          {QStringLiteral("days"), days},
          {QStringLiteral("barColor"), usageQs(content.barColor)},
          {QStringLiteral("pills"), pills}};
}

// The usage is a text value that the view resolves, while the time is a finished string; the view
// must not treat the two alike.
QVariantMap UsageViewMaps::footer(const UsageTicketFooterContent& content) {
  return {{QStringLiteral("leading"), QString::fromLatin1(usageLeadingName(content.leading))},
          {QStringLiteral("markBackend"), usageQs(content.markBackend)},
          {QStringLiteral("starting"), content.starting},
          {QStringLiteral("usage"), text(content.usage)},
          {QStringLiteral("time"), usageQs(content.time)},
          {QStringLiteral("accent"), content.accent}};
}

}  // namespace trevix
