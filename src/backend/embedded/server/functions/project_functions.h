#pragma once

// The project family: "createProject", "createLocalRepositoryProject",
// "attachLocalRepositoryToProject", "updateProjectSettings" and "archiveProject". Each checks
// that the caller is an active member of the organization (changing a project's settings takes
// its membership too, and archiving it its owner or admin role), writes the project with the creator's
// project membership and the project drawer rows of its members in the same commit, and refuses
// with a "reason" in the error's details where the request meets the wrong state.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule projectFunctions();

}  // namespace trevix
