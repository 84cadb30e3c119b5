#pragma once

// The rules of the global settings sheet and its agent settings section: which failure its footer
// shows (the preferences' save failure before the agent preferences' last action failure), when
// the project order section stands, and when the agent settings are available.

#include "quilm/text/string_value.h"

#include <cstddef>
#include <exception>
#include <optional>

namespace trevix {

// The footer's text, or none when neither holds a failure.
std::optional<StringValue> settingsFailureFooterOf(std::exception_ptr preferencesFailure,
                                                   std::exception_ptr agentActionFailure);

// Only with more than one project.
bool settingsShowsProjectOrder(std::size_t projectCount);

struct HostAvailabilityInputs {
  bool isChangingMode = false;
  bool isLoading = false;
  bool isHosting = false;
  bool hasConnectedHost = false;
};
// Unavailable while the host mode is loading or changing; then available when this machine hosts
// or a host is connected.
bool agentSettingsAvailable(const HostAvailabilityInputs& hosts);

}  // namespace trevix
