#pragma once

// Where a ticket's history finds the work summaries of iterations made before summaries were
// stored with them: the agent's local transcripts. The shell's adapter reads them; tests use a
// source of their own. Runs on the engine's event loop; the caller keeps it alive.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

namespace trevix {

class TicketHistorySource {
 public:
  virtual ~TicketHistorySource() = default;
  // One encoded worker summary per session; empty for a backend without local transcripts.
  virtual QCoro::Task<std::vector<Value>> readLegacySessions(std::string agentBackend,
                                                             std::string providerThreadId) = 0;
};

}  // namespace trevix
