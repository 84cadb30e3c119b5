/*
 * Brings the host's work to an end before the process exits. A request on the lifecycle channel
 * reaches prepareForTermination, which runs the preparation once and shares its future. The
 * preparation stops new claims, checkpoints active work, releases what can be recovered and
 * finally disposes the agent clients; a self-update launch goes straight to the clients. Failed
 * checkpoints and releases are logged and do not stop the sequence. Coroutines here either copy
 * the shared pointers they need before waiting or take the coordinator back from a weak one.
 */
#include "agents/host/agent_host_coordinator.h"

#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"

#include <utility>

namespace trevix {

namespace {

// Every active conversation turn's single execution, waited for together.
QCoro::Task<void> waitForActiveTurnToSettle(
    std::shared_ptr<FoundationConversationScheduler> conversations) {
  // All executions are collected before the first wait, so the loop does not walk the scheduler's
  // turns across a suspension. Waiting for them one after another takes no longer than the
  // slowest.
  std::vector<Future<>> executions;
  for (const auto& turn : conversations->runningTurns()) executions.push_back(turn->start());
  for (const Future<>& execution : executions) {
    try {
      co_await execution;
    } catch (...) {
      // A turn that failed has settled all the same.
    }
  }
}

}  // namespace

// The stored channel doubles as the mark that the handler is installed, so a repeated call does
// nothing. Without channels, or after disposal, none is installed.
void AgentHostCoordinator::installHostLifecycleHandler() {
  if (lifecycleChannel || !services.channels || disposed) return;
  lifecycleChannel = services.channels;
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  lifecycleChannel->setMethodHandler(
      std::string(kLifecycleChannel), [weak](std::string method, Value) -> QCoro::Task<Value> {
        if (method != kPrepareForTermination) {
          // The code of a not-implemented answer, with the sentence the caller shows.
          throw ChannelError("not_implemented", std::string(kUnknownLifecycleOperation));
        }
        // The weak pointer is a capture of the lambda, not part of the coroutine's frame, so it is
        // read before the first await. A coordinator that is already gone has nothing to prepare,
        // and the answer is still true.
        std::optional<Future<>> preparation;
        if (const auto self = weak.lock()) preparation = self->prepareForTermination();
        if (preparation) co_await *preparation;
        co_return Value(true);
      });
}

// Two requests to close share one preparation: the second gets the future of the first, finished
// or not.
Future<> AgentHostCoordinator::prepareForTermination() {
  if (!terminationPreparation) terminationPreparation = toFuture(prepareForTerminationOnce());
  return *terminationPreparation;
}

QCoro::Task<void> AgentHostCoordinator::prepareForTerminationOnce() {
  // Set before anything is awaited, so the pause already holds while the checkpoints run.
  queueClaimingPaused = true;
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  std::shared_ptr<DebugLog> log = services.log;
  if (!selfUpdateLaunch) {
    // Policy: continue past a failed checkpoint or release; the answer only gates the exit.
    try {
      co_await checkpointActiveRuns();
    } catch (...) {
      log->couldNot("checkpoint all source work while closing", std::current_exception());
    }
    const auto self = weak.lock();
    if (!self) co_return;
    try {
      co_await self->releaseRecoverableRunLeases();
    } catch (...) {
      log->couldNot("release all source work while closing", std::current_exception());
    }
  }
  const auto self = weak.lock();
  if (!self) co_return;
  // A grace of zero skips the wait for active work. The reference taken above keeps the
  // coordinator alive until the clients are disposed.
  co_await self->terminateProviderProcesses(Duration::zero());
}

// Works through the schedulers in turn, from copies that outlast the awaits. A conversation turn
// is released here rather than checkpointed; releaseRecoverableRunLeases asks for that again,
// which also covers a checkpoint that threw before reaching it.
QCoro::Task<void> AgentHostCoordinator::checkpointActiveRuns() {
  std::shared_ptr<FoundationRunScheduler> runs = runScheduler;
  std::shared_ptr<FoundationMainChatChangeScheduler> mainChat = mainChatScheduler;
  std::shared_ptr<FoundationConversationScheduler> conversations = conversationScheduler;
  if (runs) co_await runs->checkpointActiveRuns();
  if (mainChat) co_await mainChat->checkpointActiveChange(true);
  if (conversations) co_await conversations->releaseActiveTurn();
}

QCoro::Task<void> AgentHostCoordinator::releaseRecoverableRunLeases() {
  std::shared_ptr<FoundationRunScheduler> runs = runScheduler;
  std::shared_ptr<FoundationMainChatChangeScheduler> mainChat = mainChatScheduler;
  std::shared_ptr<FoundationConversationScheduler> conversations = conversationScheduler;
  if (runs) co_await runs->releaseRecoverableRunLeases();
  if (mainChat) co_await mainChat->releaseRecoverableChange();
  if (conversations) co_await conversations->releaseActiveTurn();
}

// The waits run side by side, and a scheduler that does not exist adds none.
QCoro::Task<void> AgentHostCoordinator::waitForActiveRunsToSettle() {
  std::vector<QCoro::Task<void>> waits;
  if (runScheduler) waits.push_back(runScheduler->waitForActiveRunsToSettle());
  if (conversationScheduler) waits.push_back(waitForActiveTurnToSettle(conversationScheduler));
  if (mainChatScheduler) waits.push_back(mainChatScheduler->waitForActiveChangeToSettle());
  co_await whenAll(std::move(waits));
}

// With a grace of 5 s, work that settles after 2 s lets the disposals begin then; work still
// running at 5 s is cut off. The client list is copied first because the wait may outlast the
// member's present contents.
QCoro::Task<void> AgentHostCoordinator::terminateProviderProcesses(Duration grace) {
  std::vector<std::shared_ptr<AgentClient>> clients = agentClients;
  if (grace > Duration::zero()) {
    Clock& clock = *services.clock;
    try {
      co_await withTimeout(clock, grace, waitForActiveRunsToSettle());
    } catch (const TimedOut&) {
      // The grace is over: the processes end whether the work settled or not.
    }
  }
  std::vector<QCoro::Task<void>> disposals;
  for (const auto& client : clients) disposals.push_back(client->dispose());
  co_await whenAll(std::move(disposals));
}

}  // namespace trevix
