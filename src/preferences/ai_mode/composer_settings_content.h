#pragma once

// What the composer's AI mode sheet shows, derived from its provider and the agents'
// availability: the no-host notice, the notice about the backend that will run, the reserve
// warning, the backend choice with the backends that cannot be chosen, and the stop's benefit.

#include "models/rivu_conversation.h"
#include "quilm/text/string_value.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AgentAvailabilityProvider;
class AiModeProvider;

struct ComposerSettingsContent {
  struct Inputs {
    // Borrowed; none: the sheet knows no host, readiness nor usage.
    AgentAvailabilityProvider* agents = nullptr;
    // The conversation the sheet was opened for, whose backend the availability tells.
    std::optional<RivuConversation> conversation;
    // The opener offers a backend choice (it gave a backend callback).
    bool choosesBackend = false;
    bool showsBackendChoice = false;
    // Used without `agents`.
    std::vector<std::string> unavailableBackends;
  };

  bool noHost = false;
  std::optional<std::string> selectedBackend;
  std::optional<std::string> requestedBackend;
  bool selectedBackendKnownUnavailable = false;
  bool selectedBackendUsesReserve = false;
  std::vector<std::string> unavailableBackends;
  // The toggle is shown: a backend callback and two backends enabled.
  bool showsBackendToggle = false;
  // Only with a host.
  std::optional<StringValue> providerNotice;
  std::optional<StringValue> reserveWarning;
  StringValue benefit;

  static ComposerSettingsContent of(const AiModeProvider& provider, const Inputs& inputs);
};

}  // namespace trevix
