#pragma once

// The live face of one ticket run: its runtime, shown on this Mac at once and sent to the
// backend at most once a second, and its progress, the milestones and the assistant messages
// across its turns and checkpoints.
//
// Lifetime: a family of its executor, owned by it and referring back to it. Its tasks keep the
// executor alive until they end; the runtime's and the progress's callbacks hold it weakly. Runs
// on the engine's event loop.

#include "base/async/future.h"
#include "models/rivu_assistant_message.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class FoundationActiveRunExecutor;
class FoundationTicketProgress;
class FoundationTicketRuntime;

class FoundationRunLiveOutput {
 public:
  explicit FoundationRunLiveOutput(FoundationActiveRunExecutor& executor);
  ~FoundationRunLiveOutput();

  // The run's live runtime; nothing more once the run is stopping.
  void queueTicketRuntime(std::string state, std::string fragment);
  // Once per run: the last value shown locally as "completed", then the backend's slot finished.
  Future<> clearTicketRuntime();
  // No further live output is sent.
  void disposeRuntimePublisher();
  // The milestones and the current turn's assistant messages, by their run-wide sequences.
  std::vector<RivuAssistantMessage> ticketAssistantMessages();
  // The last 16000 characters of the run's assistant messages, else of the last turn's work
  // transcript and final response, each once.
  std::string visibleWorkerRuntimeFragment();
  // The run's assistant messages across its turns and checkpoints, built on first use; none
  // without the conversation gateway and the log.
  FoundationTicketProgress* ticketProgress();
  // Saves the milestone `key` (its first text stays) as durable commentary of the run; nothing
  // once the run is stopping or finished. Never fails: a failed save is logged.
  QCoro::Task<void> announceProgress(std::string key, std::string text);
  // The "working" milestone of an applied project configuration change; never fails.
  QCoro::Task<void> announceProjectConfiguration(std::string audit);

 private:
  std::shared_ptr<FoundationTicketRuntime> ticketRuntime();

  FoundationActiveRunExecutor& m_executor;
  std::shared_ptr<FoundationTicketRuntime> m_runtime;
};

}  // namespace trevix
