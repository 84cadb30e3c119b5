#pragma once

#include "base/async/future.h"
#include "models/rivu_ticket_draft.h"

namespace trevix {

// The handle of one draft write: completes with the stored draft when the write's transaction
// commits, or fails with the write's failure.
struct RivuTicketDraftMutation {
  Future<RivuTicketDraft> completion;
};

}  // namespace trevix
