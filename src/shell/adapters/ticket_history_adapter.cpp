/*
 * Wraps each session text from the transcript reader in a Value, keeping the reader's order; no
 * sessions give an empty list, and a failed read passes on to the awaiting caller.
 */
#include "shell/adapters/ticket_history_adapter.h"

#include "agents/runs/worker_transcript_reader.h"

#include <utility>

namespace trevix {

QCoro::Task<std::vector<Value>> TicketHistoryAdapter::readLegacySessions(
    std::string agentBackend, std::string providerThreadId) {
  const std::vector<std::string> sessions = co_await WorkerTranscriptReader::readLegacySessions(
      std::move(agentBackend), std::move(providerThreadId));
  std::vector<Value> summaries;
  summaries.reserve(sessions.size());
  for (const std::string& session : sessions) summaries.emplace_back(session);
  co_return summaries;
}

}  // namespace trevix
