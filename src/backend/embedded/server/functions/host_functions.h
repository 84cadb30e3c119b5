#pragma once

// The host family: "enrollHost" binds a Mac installation's host id to the proof it first
// enrolled with (kept as a digest) and gives the caller's account a device document of it;
// "registerHost" makes a launch the host's one registered session (a newer launch replaces the
// older one, whose later calls fail "failed-precondition" with "session is no longer registered");
// "heartbeatHost" reports the registered session's state. Every call proves the host.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule hostFunctions();

}  // namespace trevix
