#pragma once

#include <map>
#include <string>

namespace trevix {

using ProcessEnvironment = std::map<std::string, std::string>;

// The application's environment as a map.
ProcessEnvironment currentProcessEnvironment();

// A copy of `environment` for an agent process: every "PATH" entry equal to the trimmed
// TREVIX_RIVU_GIT_GUARD_DIR is dropped, and TREVIX_RIVU_GIT_GUARD_DIR and
// TREVIX_RIVU_AGENT_PREVIEW_REQUIRED are set to the empty text, so that an agent never sees the
// guard folder or the preview requirement the application itself may run under.
ProcessEnvironment guardedAgentProcessEnvironment(const ProcessEnvironment& environment);
ProcessEnvironment guardedAgentProcessEnvironment();

// The guarded environment of a ticket worker, which runs with full access: it also carries none
// of the application's own secrets or settings. Every TREVIX_RIVU_* variable is dropped (the two
// above stay set to the empty text), and so are git's configuration through the environment
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>, GIT_CONFIG_PARAMETERS: where an
// installation credential's header travels), the code host's token variables (GH_TOKEN,
// GITHUB_TOKEN, GH_ENTERPRISE_TOKEN, GITHUB_ENTERPRISE_TOKEN) and the keychain session
// (DBUS_SESSION_BUS_ADDRESS, GNOME_KEYRING_CONTROL).
ProcessEnvironment guardedWorkerProcessEnvironment(const ProcessEnvironment& environment);

}  // namespace trevix
