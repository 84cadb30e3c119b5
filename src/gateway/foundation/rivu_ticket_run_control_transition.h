#pragma once

#include "models/rivu_run_phase.h"
#include "base/value_fwd.h"

#include <string>

namespace trevix {

// The answer of "controlTicketRun".
struct RivuTicketRunControlTransition {
  std::string ticketId;
  std::string runId;
  RivuRunControlAction action = RivuRunControlAction::pause;

  // Throws RecordDecodeError for a key of the wrong kind.
  static RivuTicketRunControlTransition fromMap(const Value& map);
  // Complete when it names the requested ticket, run and action; else throws data-loss under
  // "control-ticket-run".
  void requireCompleteFor(std::string_view ticketId, std::string_view runId,
                          RivuRunControlAction action) const;

  friend bool operator==(const RivuTicketRunControlTransition&,
                         const RivuTicketRunControlTransition&) = default;
};

}  // namespace trevix
