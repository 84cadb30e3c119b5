#include "backend/embedded/server/function_module.h"

namespace trevix {

// One entry per callable family in this folder.
std::vector<FunctionModule> defaultFunctionModules() {
  return {};
}

}  // namespace trevix
