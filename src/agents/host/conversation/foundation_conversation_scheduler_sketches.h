#pragma once

// The conversation scheduler's sketch resources: receipts recorded as sketch turns use messages
// and threads, and what deleted sketches left on this machine retired.
//
// Lifetime: a family of its scheduler, owned by it and referring back to it. Its recoveries and
// receipts hold the scheduler weakly and hand their failures to it while it lives. Runs on the
// engine's event loop.

#include "agents/host/conversation/foundation_conversation_thread_binding.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "models/rivu_project_conversation_message.h"

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>

namespace trevix {

class FoundationConversationScheduler;

class FoundationConversationSchedulerSketches {
 public:
  static constexpr std::string_view kSketchDeleted = "The sketch was deleted.";

  explicit FoundationConversationSchedulerSketches(FoundationConversationScheduler& scheduler);

  // The message's receipt for its sketch; nothing without a sketch store or a sketch.
  QCoro::Task<void> rememberSketchMessage(RivuProjectConversationMessage message);
  void rememberSketchThread(const RivuProjectConversationTurnLease& lease,
                            const FoundationConversationThreadBinding& binding);
  // Records the thread's receipt, then runs a recovery pass without legacy attachments;
  // failures of either go to the work-signal error handler.
  void startSketchThreadReceipt(std::string organizationId, std::string projectId,
                                std::string sketchId, FoundationConversationThreadBinding binding);
  void startSketchRecovery(bool includeLegacyAttachments);
  // Never fail: a failure goes to the scheduler's work-signal error handler.
  QCoro::Task<void> recoverSketchResources(bool includeLegacyAttachments = false);
  QCoro::Task<void> retireDeletedSketchConversation(std::string conversationId,
                                                    std::string organizationId,
                                                    std::string projectId);

 private:
  FoundationConversationScheduler& m_scheduler;
};

}  // namespace trevix
