#include "platform/rivu_git_repository_orchestrator.h"

namespace trevix {}  // namespace trevix
