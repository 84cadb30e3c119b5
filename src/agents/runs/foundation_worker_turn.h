#pragma once

// One worker turn of a ticket run. The least form: the run's thread is started once with the
// finish tool, and one turn is given the ticket's code, title and description as its prompt;
// the prompts, instructions, retries and steering come with the worker turns' own part of the
// road.
//
// Lifetime: a task the executor's road awaits; it keeps the executor and the client it was
// given until the turn ended. Runs on the engine's event loop.

#include "agents/runs/foundation_agent_turn_result.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class FoundationActiveRunExecutor;
struct FoundationPreparedRun;
struct FoundationRunContext;

class FoundationWorkerTurn {
 public:
  // "<code>: <title>", then a blank line and the description when there is one.
  static std::string prompt(const FoundationRunContext& context);
  // Starts the run's thread when it has none, then one turn under the run's delivery
  // authority; the turn's result, also kept as the run's last turn result.
  static QCoro::Task<FoundationAgentTurnResult> run(
      std::shared_ptr<FoundationActiveRunExecutor> executor, FoundationPreparedRun prepared);
};

}  // namespace trevix
