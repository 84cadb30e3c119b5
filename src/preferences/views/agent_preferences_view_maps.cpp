/*
 * Turns the agent preferences state and the rule classes' results into the nested QVariantMaps
 * that the QML views read. The smaller mappers feed the larger ones: section() and
 * unavailableCard() walk the same backend list and build a row for each, sharing statusLabel() and
 * usageLines(). Displayable texts mostly travel as text values, while ids, keys and names are
 * plain strings. The functions keep no state, so a change shows only after the caller builds the
 * map again.
 */
#include "preferences/views/agent_preferences_view_maps.h"

#include "agents/availability/agent_availability_provider.h"
#include "preferences/ai_mode/ticket_work_profile_text.h"
#include "preferences/backends/agent_preferences_state.h"
#include "preferences/usage/usage_button_rules.h"
#include "preferences/views/usage_view_maps.h"
#include "quilm/scope/string_resolver_scope_item.h"
#include "shell/texts/user_texts.h"

#include <algorithm>

namespace trevix {

namespace {

QVariant agentText(const StringValue& value) {
  return QVariant::fromValue(value);
}

QString agentQs(const std::string& text) {
  return QString::fromStdString(text);
}

// These names are what QML compares against. `none` leaves the switch and shares the last return
// with a value outside the enum.
const char* agentActionName(AgentBackendAction action) {
  switch (action) {
    case AgentBackendAction::install:
      return "install";
    case AgentBackendAction::connect:
      return "connect";
    case AgentBackendAction::none:
      break;
  }
  return "none";
}

// Returns a copy of the first status with this id, or std::nullopt when the list has none, which
// lets the rules tell an unknown status from a known one. The explicit optional gives both arms of
// the conditional a common type.
std::optional<AgentBackendStatus> agentStatusOf(const std::vector<AgentBackendStatus>& statuses,
                                                const std::string& backend) {
  const auto found =
      std::find_if(statuses.begin(), statuses.end(),
                   [&](const AgentBackendStatus& s) { return s.backend == backend; });
  return found == statuses.end() ? std::nullopt : std::optional<AgentBackendStatus>(*found);
}

QVariantList agentStrings(const std::vector<std::string>& values) {
  QVariantList list;
  for (const std::string& value : values) list.append(agentQs(value));
  return list;
}

}  // namespace

QVariantMap AgentPreferencesViewMaps::statusLabel(const AgentBackendStatusLabel& label) {
  return {{QStringLiteral("hasDot"), label.hasDot},
          {QStringLiteral("ready"), label.ready},
          {QStringLiteral("text"), agentText(label.text)},
          {QStringLiteral("maxLines"), label.maxLines}};
}

// Without an install notice the entry holds an invalid QVariant, which QML sees as undefined. The
// key is present either way.
QVariantMap AgentPreferencesViewMaps::row(const AgentBackendRowContent& row) {
  return {{QStringLiteral("displayName"), agentQs(row.displayName)},
          {QStringLiteral("status"), statusLabel(row.status)},
          {QStringLiteral("action"), QString::fromLatin1(agentActionName(row.action))},
          {QStringLiteral("actionLabel"), agentText(row.actionLabel)},
          {QStringLiteral("actionEnabled"), row.actionEnabled},
          {QStringLiteral("installNotice"),
           row.installNotice ? agentText(*row.installNotice) : QVariant()}};
}

// Takes a missing usage as it is, so callers need not check what usageForBackend() gives.
QVariantMap AgentPreferencesViewMaps::usageLines(const std::optional<AgentBackendUsage>& usage) {
  return UsageViewMaps::backendLines(UsageButtonRules::backendLines(usage, false));
}

// Builds the complete section from one state. The stop list is read once, and both the
// `reserveStops` entry and each row's index use it, so an index always refers to the list sent
// with it.
QVariantMap AgentPreferencesViewMaps::section(const AgentPreferencesState& state,
                                              AgentAvailabilityProvider& agents) {
  using Rules = AgentBackendSettingRules;
  const std::vector<std::string> manageable = agents.manageableAgentBackends();
  const std::vector<std::string> stops = Rules::reserveStopList();
  QVariantList rows;
  for (const std::string backend : Rules::backends()) {
    // Two outcomes only: kClaude reads claudeEnabled and any other id reads codexEnabled. The
    // reserve caption below is chosen the same way, so a further backend in backends() would need
    // a branch in both places.
    const bool enabled =
        backend == AgentBackend::kClaude ? state.claudeEnabled : state.codexEnabled;
    const auto failure = state.installFailures.find(backend);
    // The flags come from comparing ids with the state's single busy, installing and attempted
    // backend, so an operation on one backend does not mark the other's row.
    const AgentBackendRowContent content = Rules::row(
        {.backend = backend,
         .status = agentStatusOf(state.statuses, backend),
         .isCheckingStatus = state.isCheckingStatuses,
         .isManageable =
             std::find(manageable.begin(), manageable.end(), backend) != manageable.end(),
         .isBusy = state.busyBackend == backend,
         .isInstalling = state.installingBackend == backend,
         .installFailure = failure == state.installFailures.end()
                               ? std::nullopt
                               : std::optional<AgentBackendInstallFailure>(failure->second),
         .signInAttempted = state.signInAttemptedBackend == backend});
    // Starts from the row's own entries and adds those that need the state or the agents. insert()
    // replaces an existing key, so a name added here must not repeat one used in row().
    QVariantMap entry = row(content);
    entry.insert(QStringLiteral("backend"), agentQs(backend));
    entry.insert(QStringLiteral("enabled"), enabled);
    entry.insert(QStringLiteral("usage"), usageLines(agents.usageForBackend(backend)));
    entry.insert(
        QStringLiteral("reserveCaption"),
        agentText(localized(backend == AgentBackend::kClaude ? AgentReserveString::claude
                                                             : AgentReserveString::codex)));
    // Three steps: the backend's saved percentage, the stop nearest to it, then that stop's place
    // in `stops`. A percentage that falls between stops therefore still selects one. QML sends
    // such an index back through previewReserve and commitReserve, which look it up in
    // reserveStops(), so both lists need the same order.
    entry.insert(QStringLiteral("reserveIndex"),
                 Rules::selectorIndex(stops, Rules::nearestReserveStop(Rules::reserveForBackend(
                                                 state.reservePercent, backend))));
    rows.append(entry);
  }
  return {{QStringLiteral("rows"), rows},
          {QStringLiteral("reserveStops"), agentStrings(stops)},
          {QStringLiteral("description"),
           agentText(localized(SettingsString::agentBackendReserveDescription))}};
}

// Reads the settings and statuses straight from the agents and not from an AgentPreferencesState,
// so it works without a preferences provider.
QVariantMap AgentPreferencesViewMaps::unavailableCard(AgentAvailabilityProvider& agents) {
  const RivuWorkspaceSettings settings = agents.settings();
  // When there are no statuses yet, an empty list takes their place; each row is still built, with
  // std::nullopt as its status.
  const std::vector<AgentBackendStatus> statuses =
      agents.agentBackendStatuses().value_or(std::vector<AgentBackendStatus>{});
  QVariantList rows;
  for (const std::string backend : AgentBackendSettingRules::backends()) {
    rows.append(QVariantMap{
        {QStringLiteral("backend"), agentQs(backend)},
        {QStringLiteral("displayName"), agentQs(AgentBackendSettingRules::displayName(backend))},
        {QStringLiteral("enabled"), settings.backendEnabled(backend)},
        {QStringLiteral("status"), statusLabel(AgentBackendSettingRules::statusLabel(
                                       agentStatusOf(statuses, backend), false))},
        {QStringLiteral("usage"), usageLines(agents.usageForBackend(backend))}});
  }
  return {{QStringLiteral("rows"), rows}};
}

// Flattens the nested `resolved` and `shown` choices into separate keys, so QML can compare the
// resolved model with the shown one. `title` is a text value; the models, summary and labels are
// plain strings.
QVariantMap AgentPreferencesViewMaps::workTierCard(const WorkTierCardContent& card) {
  return {{QStringLiteral("id"), agentQs(card.id)},
          {QStringLiteral("key"), agentQs(card.key)},
          {QStringLiteral("resetKey"), agentQs(card.resetKey)},
          {QStringLiteral("unavailableKey"), agentQs(card.unavailableKey)},
          {QStringLiteral("modelKey"), agentQs(card.modelKey)},
          {QStringLiteral("reasoningKey"), agentQs(card.reasoningKey)},
          {QStringLiteral("title"), agentText(card.title)},
          {QStringLiteral("usingDefault"), card.usingDefault},
          {QStringLiteral("resolvedModel"), agentQs(card.resolved.model)},
          {QStringLiteral("resolvedReasoning"), agentQs(card.resolved.reasoning)},
          {QStringLiteral("shownModel"), agentQs(card.shown.model)},
          {QStringLiteral("offered"), card.offered},
          {QStringLiteral("summary"), agentQs(card.summary)},
          {QStringLiteral("modelLabel"), agentQs(card.modelLabel)},
          {QStringLiteral("efforts"), agentStrings(card.efforts)},
          {QStringLiteral("reasoningIndex"), card.reasoningIndex}};
}

// The lines keep their order, and each carries its own key beside its text.
QVariantMap AgentPreferencesViewMaps::workerProfileField(const TicketWorkerProfileContent& field) {
  QVariantList lines;
  for (const TicketWorkerProfileContent::Line& line : field.dispatchLines) {
    lines.append(QVariantMap{{QStringLiteral("key"), QString::fromStdString(line.key)},
                             {QStringLiteral("text"), QVariant::fromValue(line.text)}});
  }
  return {{QStringLiteral("tier"), QString::fromStdString(field.tier)},
          {QStringLiteral("tierIndex"), field.tierIndex},
          {QStringLiteral("showsHeader"), field.showsHeader},
          {QStringLiteral("dispatchLines"), lines}};
}

}  // namespace trevix
