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

}  // namespace trevix
