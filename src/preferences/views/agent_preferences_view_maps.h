#pragma once

// The agent preferences' rules as the QML views read them: maps whose texts are text values
// (QVariant holding a StringValue) resolved where they stand.

#include "agents/runtimes/agent_backend_usage.h"
#include "preferences/ai_mode/work_tier_card_rules.h"
#include "preferences/backends/agent_backend_setting_rules.h"

#include <QtCore/QVariant>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <optional>

namespace trevix {

class AgentAvailabilityProvider;
struct AgentPreferencesState;
struct TicketWorkerProfileContent;

struct AgentPreferencesViewMaps {
  // The agent section: for Codex then Claude Rivu its row, reserve caption and reserve stop, then
  // the reserve stops and the description.
  static QVariantMap section(const AgentPreferencesState& state, AgentAvailabilityProvider& agents);
  static QVariantMap row(const AgentBackendRowContent& row);
  static QVariantMap statusLabel(const AgentBackendStatusLabel& label);
  static QVariantMap usageLines(const std::optional<AgentBackendUsage>& usage);
  // The backend-unavailable card: the workspace's switches, statuses and usage of each backend.
  static QVariantMap unavailableCard(AgentAvailabilityProvider& agents);
  static QVariantMap workTierCard(const WorkTierCardContent& card);
  // A ticket's worker profile field: { tier, tierIndex, showsHeader, dispatchLines: [{key,
  // text}] }.
  static QVariantMap workerProfileField(const TicketWorkerProfileContent& field);
};

}  // namespace trevix
