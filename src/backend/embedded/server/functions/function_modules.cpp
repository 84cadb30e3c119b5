#include "backend/embedded/server/function_module.h"

#include "backend/embedded/server/functions/conversation_functions.h"
#include "backend/embedded/server/functions/email_sign_in_functions.h"
#include "backend/embedded/server/functions/workspace_settings_functions.h"

namespace trevix {

// One entry per callable family in this folder.
std::vector<FunctionModule> defaultFunctionModules() {
  return {emailSignInFunctions(), workspaceSettingsFunctions(), conversationFunctions()};
}

}  // namespace trevix
