/*
 * Gathers the callable families into one list of modules. Each factory named here hands back a
 * FunctionModule; as hostFunctions and hostFolderFunctions show, that is a function which adds the
 * family's callables once it is given a FunctionRegistry. Building the list therefore does not
 * register those callables yet: that happens when a module is run against a registry.
 */
#include "backend/embedded/server/function_module.h"

#include "backend/embedded/server/functions/conversation_functions.h"
#include "backend/embedded/server/functions/conversation_turn_control_functions.h"
#include "backend/embedded/server/functions/conversation_turn_functions.h"
#include "backend/embedded/server/functions/email_sign_in_functions.h"
#include "backend/embedded/server/functions/host_folder_functions.h"
#include "backend/embedded/server/functions/host_functions.h"
#include "backend/embedded/server/functions/lane_cleanup_functions.h"
#include "backend/embedded/server/functions/live_preview_functions.h"
#include "backend/embedded/server/functions/local_integration_functions.h"
#include "backend/embedded/server/functions/main_chat_delivery_functions.h"
#include "backend/embedded/server/functions/main_chat_lease_functions.h"
#include "backend/embedded/server/functions/managed_repository_functions.h"
#include "backend/embedded/server/functions/preview_surface_functions.h"
#include "backend/embedded/server/functions/project_functions.h"
#include "backend/embedded/server/functions/run_control_functions.h"
#include "backend/embedded/server/functions/run_lease_functions.h"
#include "backend/embedded/server/functions/sketch_functions.h"
#include "backend/embedded/server/functions/ticket_functions.h"
#include "backend/embedded/server/functions/usage_summary_functions.h"
#include "backend/embedded/server/functions/work_policy_functions.h"
#include "backend/embedded/server/functions/workspace_settings_functions.h"

namespace trevix {

// One entry per callable family in this folder.
std::vector<FunctionModule> defaultFunctionModules() {
  // Including a family's header is not enough: its factory must also be called here, or its module
  // is absent from the returned list. The braces call the factories from top to bottom, and the
  // vector keeps that order. It copies its elements out of the initializer list, so a
  // FunctionModule has to stay copyable, along with whatever it captures.
  return {emailSignInFunctions(),
          workspaceSettingsFunctions(),
          conversationFunctions(),
          conversationTurnFunctions(),
          projectFunctions(),
          ticketFunctions(),
          hostFunctions(),
          laneCleanupFunctions(),
          runLeaseFunctions(),
          localIntegrationFunctions(),
          mainChatLeaseFunctions(),
          mainChatDeliveryFunctions(),
          workPolicyFunctions(),
          livePreviewFunctions(),
          previewSurfaceFunctions(),
          hostFolderFunctions(),
          managedRepositoryFunctions(),
          runControlFunctions(),
          conversationTurnControlFunctions(),
          sketchFunctions(),
          usageSummaryFunctions()};
}

}  // namespace trevix
