#pragma once

// The host's standing as every family of the coordinator reads it: whether hosting is on, the
// registered launch, the capabilities and the fingerprint the backend accepted, the host's
// error, the queue pause, the session's eligibility and the account's workspace settings, with
// the decisions made from them. Each field says which family writes it.

#include "base/clock.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

struct AgentHostState {
  static constexpr std::string_view kClientMode = "client-mode";

  // The hosting switch; unset counts as on.
  std::optional<bool> hostingEnabled;
  // The coordinator's dispose().
  bool disposed = false;
  // Registration; the session's retirement clears it.
  std::optional<RivuHostLaunchIdentity> identity;
  // Registration and the state reports.
  std::optional<RivuHostCapabilities> capabilities;
  std::optional<std::string> publishedCapabilityFingerprint;
  // Registration, the state reports and the session's retirement.
  std::optional<std::string> hostError;
  // The hosting switch, quitting and the self-update hand-off.
  bool queueClaimingPaused = false;
  // The session's eligibility.
  bool sessionEligible = true;
  std::optional<std::string> sessionIneligibilityReason;
  // Registration and the settings it observes.
  std::optional<RivuWorkspaceSettings> workspaceSettings;

  bool hostingIsOn() const { return hostingEnabled.value_or(true); }
  bool isRegistered() const { return identity.has_value(); }
  // The launch while hosting is on.
  std::optional<RivuHostLaunchIdentity> registeredIdentity() const;
  RivuWorkspaceSettings currentWorkspaceSettings() const;
  bool eligibilitySent() const;
  std::optional<std::string> ineligibilityReasonSent() const;
  bool mayTakeConversationWork() const;
  bool canClaimRuns() const;
  bool canDispatchTickets() const;
  // Whether the backend holds these capabilities as the ones it last accepted.
  bool providerCapacityIsPublished(const RivuHostCapabilities& published) const;
};

}  // namespace trevix
