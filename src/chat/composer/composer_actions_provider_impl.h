#pragma once

// The composer's send, stop and retry for one chat session, over the chat provider and the
// session's drafts. It never notifies; its busy flag covers only a send's preparation.
//
// Lifetime: made and disposed by the chat session binding, held by std::shared_ptr; the log
// must outlive its calls. Its coroutines hold the chat provider and the draft provider they act
// on, and a WeakGuard of this object: a send whose provider goes or is disposed during its
// preparation ends quietly. A delivery in flight when it goes still completes, but a failure no
// longer touches the draft. Runs on the engine's event loop.

#include "chat/composer/composer_draft_provider_impl.h"
#include "models/rivu_message.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChatProviderImpl;
class DebugLog;

class ComposerActionsProviderImpl final
    : public std::enable_shared_from_this<ComposerActionsProviderImpl> {
 public:
  // Yields false to abandon the send (the view went, or the workspace is not ready).
  using ConfirmationStep = std::function<QCoro::Task<std::optional<bool>>()>;
  using TicketStep = std::function<std::optional<std::string>()>;

  ComposerActionsProviderImpl(std::shared_ptr<ChatProviderImpl> chat,
                              std::shared_ptr<ComposerDraftProviderImpl> drafts, DebugLog& log);

  // Takes the current draft and starts its delivery without waiting for it.
  QCoro::Task<void> send(ConfirmationStep confirm, TicketStep ticket);
  QCoro::Task<void> dispatch(std::string text, ComposerDraftSubmission submission,
                             std::optional<std::string> ticketId);
  QCoro::Task<void> stop();
  QCoro::Task<void> retry(RivuMessage failed);

  bool isBusy() const { return m_busy; }
  void clearBusy() { m_busy = false; }
  void dispose() { m_disposed = true; }
  bool isDisposed() const { return m_disposed; }

 private:
  std::shared_ptr<ChatProviderImpl> m_chat;
  std::shared_ptr<ComposerDraftProviderImpl> m_drafts;
  DebugLog& m_log;
  bool m_busy = false;
  bool m_disposed = false;
};

}  // namespace trevix
