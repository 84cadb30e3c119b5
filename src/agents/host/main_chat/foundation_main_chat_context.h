#pragma once

#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_repository.h"

namespace trevix {

// The project and repository of one claimed Main Chat change.
struct FoundationMainChatContext {
  RivuFoundationProject project;
  RivuRepository repository;
};

}  // namespace trevix
