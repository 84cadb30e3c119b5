/*
 * Turns a steering message into one whose attachments are ready on this machine and tells the
 * backend so, giving up quietly when the turn can no longer take it. The prepared result lives
 * outside the retry loop, so a failed acknowledgement repeats just that step.
 */
#include "agents/host/conversation/foundation_steering_attachments.h"

#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "base/clock.h"

#include <exception>
#include <optional>
#include <utility>

namespace trevix {

QCoro::Task<FoundationSteeringAttachments::Prepared> FoundationSteeringAttachments::prepare(
    Clock& clock, FoundationConversationAttachmentStoreImpl& store, Hooks hooks,
    RivuProjectConversationMessage message) {
  // A missing isDisposed hook means not disposed, but a missing canSteer hook means the message
  // cannot be steered.
  const auto stopped = [&hooks, &message] {
    return (hooks.isDisposed && hooks.isDisposed()) || !hooks.canSteer || !hooks.canSteer(message);
  };
  const Prepared unchanged{.localPaths = {}, .message = message};
  std::optional<Prepared> prepared;  // policy: prepare once, retry only what is left
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (stopped()) co_return unchanged;
    // A coroutine cannot await inside a catch block, so the exception is kept and the back-off
    // happens after it.
    std::exception_ptr failure;
    try {
      if (!message.attachments.empty() && !prepared) {
        const bool sketch = message.targetSketchId.has_value();
        // Recorded before the preparation so that a receipt exists even if the store fails
        // halfway.
        if (sketch && hooks.rememberSketchResource) co_await hooks.rememberSketchResource(message);
        const FoundationPreparedConversationAttachments ready = co_await store.prepare(
            message.attachments, message.id, message.organizationId, message.projectId);
        if (sketch && hooks.rememberSketchResource) co_await hooks.rememberSketchResource(message);
        if (hooks.recoverSketchResources) hooks.recoverSketchResources();
        RivuProjectConversationMessage steering = message;
        steering.attachments = ready.attachments;
        prepared = Prepared{.localPaths = ready.localPaths, .message = std::move(steering)};
      }
      // Asked again because the turn may have ended during the awaits above; nothing is
      // acknowledged then.
      if (stopped()) co_return unchanged;
      const Prepared answer = prepared.value_or(unchanged);
      // Sent for a message without attachments too.
      co_await hooks.acknowledge(RivuAttachmentReceipt{.attachments = answer.message.attachments,
                                                       .organizationId = message.organizationId,
                                                       .projectId = message.projectId,
                                                       .conversationId = message.conversationId,
                                                       .messageId = message.id});
      co_return answer;
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt == kAttempts - 1) std::rethrow_exception(failure);
    // No wait follows the last attempt, which has already rethrown above.
    co_await clock.sleep(kRetryStep * (attempt + 1));
  }
  co_return unchanged;
}

}  // namespace trevix
