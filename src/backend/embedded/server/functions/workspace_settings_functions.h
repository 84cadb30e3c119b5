#pragma once

// The family of the account's workspace settings: "setAccountWorkspaceSettings" checks the
// settings a signed-in caller sends, writes them over what its own account document holds (its
// ticket work profile changed by the patch, if any) and answers with the settings as stored.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule workspaceSettingsFunctions();

}  // namespace trevix
