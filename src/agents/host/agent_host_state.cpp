/*
 * Derives from the host's stored standing what it reports and which work it may take. Each answer
 * is computed afresh from the fields, and hosting switched off overrides the session's own values.
 */
#include "agents/host/agent_host_state.h"

#include "agents/host/host_capabilities.h"

namespace trevix {

std::optional<RivuHostLaunchIdentity> AgentHostState::registeredIdentity() const {
  if (!hostingIsOn()) return std::nullopt;
  return identity;
}

RivuWorkspaceSettings AgentHostState::currentWorkspaceSettings() const {
  return workspaceSettings.value_or(RivuWorkspaceSettings{});
}

bool AgentHostState::eligibilitySent() const {
  return hostingIsOn() && sessionEligible;
}

std::optional<std::string> AgentHostState::ineligibilityReasonSent() const {
  if (!hostingIsOn()) return std::string(kClientMode);
  return sessionIneligibilityReason;
}

// Unlike the two checks below, this ignores the queue pause and the capabilities, so a paused
// queue does not by itself stop conversation work.
bool AgentHostState::mayTakeConversationWork() const {
  if (!hostingIsOn() || !identity || hostError) return false;
  return sessionEligible;
}

bool AgentHostState::canClaimRuns() const {
  if (!hostingIsOn() || !identity || hostError || queueClaimingPaused || !sessionEligible) {
    return false;
  }
  return capabilities && capabilities->canExecuteRuns.value_or(false);
}

// Needs no permission to execute runs, but the current capabilities must match the accepted
// fingerprint: a local change blocks dispatch until it is published.
bool AgentHostState::canDispatchTickets() const {
  if (!hostingIsOn() || !identity || hostError || queueClaimingPaused || !sessionEligible ||
      !capabilities) {
    return false;
  }
  return publishedCapabilityFingerprint &&
         host_capabilities::fingerprint(*capabilities) == *publishedCapabilityFingerprint;
}

// False as long as no fingerprint has been accepted.
bool AgentHostState::providerCapacityIsPublished(const RivuHostCapabilities& published) const {
  return publishedCapabilityFingerprint &&
         *publishedCapabilityFingerprint == host_capabilities::fingerprint(published);
}

}  // namespace trevix
