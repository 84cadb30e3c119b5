// The conversation scheduler's sketch resources: receipts recorded as sketch turns use messages
// and threads, and what deleted sketches left on this machine retired.

#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "base/async/launch.h"

namespace trevix {

using Scheduler = FoundationConversationScheduler;

QCoro::Task<void> Scheduler::rememberSketchMessage(RivuProjectConversationMessage) {
  co_return;
}

void Scheduler::rememberSketchThread(const RivuProjectConversationTurnLease&,
                                     const FoundationConversationThreadBinding&) {}

void Scheduler::startSketchRecovery(bool) {}

QCoro::Task<void> Scheduler::recoverSketchResources(bool) {
  co_return;
}

QCoro::Task<void> Scheduler::retireDeletedSketchConversation(std::string, std::string,
                                                             std::string) {
  co_return;
}

}  // namespace trevix
