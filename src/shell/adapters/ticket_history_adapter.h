#pragma once

// Where a ticket's history finds the work summaries of iterations made before summaries were
// stored with them: the agent's local transcripts on this machine, read through the worker
// transcript reader; tests use a source of their own. Runs on the engine's event loop; the
// caller keeps the source alive. The adapter holds nothing.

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

class TicketHistoryAdapter final : public TicketHistorySource {
 public:
  // Claude's transcript of the thread, at most its last 20 sessions; nothing for Codex. A
  // transcript that cannot be read fails.
  QCoro::Task<std::vector<Value>> readLegacySessions(std::string agentBackend,
                                                     std::string providerThreadId) override;
};

}  // namespace trevix
