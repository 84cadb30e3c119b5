/*
 * Drives a single provider turn for a ticket from prompt to result. run() clears the previous
 * outcome, starts a thread if the run has none, sets a monitor listening, starts the turn and then
 * waits for the monitor to report the end. The thread id, worker outcome and last result live in
 * the executor's state, so a later call continues on the same thread. The callbacks given to the
 * client hold the executor weakly and refuse once it is gone.
 */
#include "agents/runs/foundation_worker_turn.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_agent_turn_monitor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_worker_outcome.h"
#include "agents/runtimes/agent_client.h"
#include "base/error.h"
#include "base/text.h"

#include <utility>

namespace trevix {

std::string FoundationWorkerTurn::prompt(const FoundationRunContext& context) {
  std::string text = text::trim(context.ticket.code);
  const std::string title = text::trim(context.ticket.ticket.title);
  // Without a code the title stands alone, so the prompt does not begin with ": ".
  text = text.empty() ? title : text + ": " + title;
  const std::string description = text::trim(context.ticket.ticket.description);
  if (!description.empty()) text += "\n\n" + description;
  return text;
}

QCoro::Task<FoundationAgentTurnResult> FoundationWorkerTurn::run(
    std::shared_ptr<FoundationActiveRunExecutor> executor, FoundationPreparedRun prepared) {
  FoundationActiveRunState& state = executor->state();
  const std::shared_ptr<AgentClient> client = prepared.client;
  // An outcome left by an earlier turn would otherwise be taken for this turn's report.
  state.workerOutcome.reset();
  const std::weak_ptr<FoundationActiveRunExecutor> weak = executor;
  if (!state.threadId) {
    // Tools, directory and sandbox are set only when the thread starts; passing false leaves out
    // the configuration tool.
    AgentThreadStart start{
        .tools = FoundationWorkerTools::specificationsFor(false),
        .toolHandler = [weak](std::string name,
                              std::optional<Value> arguments) -> QCoro::Task<AgentDynamicToolResult> {
          const auto owner = weak.lock();
          if (!owner) {
            co_return AgentDynamicToolResult{.success = false,
                                             .text = "This source execution has ended."};
          }
          // Built anew for each call from the executor's current hooks, and held by this coroutine
          // until the call has ended.
          auto tools = std::make_shared<FoundationWorkerTools>(owner->workerToolHooks());
          QCoro::Task<AgentDynamicToolResult> calling =
              tools->call(std::move(name), std::move(arguments));
          co_return co_await std::move(calling);
        },
        .workingDirectory = prepared.projectDirectory,
        .sandbox = agent_sandbox::kWorkspaceWrite};
    QCoro::Task<std::string> starting = client->startThread(std::move(start));
    state.threadId = co_await std::move(starting);
  }
  const std::string threadId = *state.threadId;
  // Started before the turn, so that no event of the turn is missed.
  FoundationAgentTurnMonitor monitor(client, {}, threadId);
  const Future<FoundationAgentTurnResult> result = monitor.start();
  AgentTurnStart turn{.assertAuthority =
                          [weak] {
                            const auto owner = weak.lock();
                            // The callback returns nothing, so an ended run can be reported only
                            // by throwing.
                            if (!owner) throw Error("invalid_state", "The run has ended.");
                            owner->assertDeliveryAuthority();
                          },
                      .prompt = prompt(prepared.context),
                      .threadId = threadId};
  QCoro::Task<void> turning = client->startTurn(std::move(turn));
  co_await std::move(turning);
  // The result comes from the monitor; the task of startTurn carries none.
  FoundationAgentTurnResult ended = co_await result;
  monitor.dispose();
  state.lastTurnResult = ended;
  co_return ended;
}

}  // namespace trevix
