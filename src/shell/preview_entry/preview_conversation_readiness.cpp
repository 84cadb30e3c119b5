/*
 * Suspends a coroutine until a chat has settled on one conversation. A shared completer links the
 * parts: the chat's listener and one direct check run the same inspection, which completes it at
 * most once, while the coroutine awaits its future under a time limit. The listener is added
 * before the direct check, so that a chat which has already settled needs no further notification.
 */
#include "shell/preview_entry/preview_conversation_readiness.h"

#include "base/async/future.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "shell/features/chat_provider.h"

namespace trevix {

namespace {

// The load error's own sentence.
std::string previewLoadErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return text::trim(e.what());
  } catch (...) {
    return describeException(error);
  }
}

// Decides once: done, failed with the chat's load error, or still waiting.
void inspectPreviewConversation(const std::string& conversationId, const ChatProvider& chat,
                                const Completer<void>& done) {
  if (done.isCompleted()) return;
  if (const std::exception_ptr error = chat.conversationLoadError()) {
    const std::string message = previewLoadErrorText(error);
    // An error whose text trims to nothing does not end the wait; the selection test below then
    // decides.
    if (!message.empty()) {
      done.tryCompleteError(std::make_exception_ptr(Error("invalid_state", message)));
      return;
    }
  }
  if (chat.selectedConversationId() == conversationId && !chat.isSynchronizing()) {
    done.tryComplete();
  }
}

}  // namespace

QCoro::Task<void> PreviewConversationReadiness::wait(std::string conversationId,
                                                     std::shared_ptr<ChatProvider> chat,
                                                     Clock& clock) {
  Completer<void> done;
  // Held weakly because the chat stores the listener: a strong pointer would make the chat keep
  // itself alive.
  const std::weak_ptr<ChatProvider> watched = chat;
  const Listenable::ListenerId listener = chat->addListener([conversationId, watched, done] {
    if (const auto current = watched.lock()) {
      inspectPreviewConversation(conversationId, *current, done);
    }
  });
  inspectPreviewConversation(conversationId, *chat, done);
  // Kept instead of left to propagate, so that the listener is removed on success, failure and
  // timeout alike.
  std::exception_ptr failure;
  try {
    co_await withTimeout<void>(clock, kLimit, done.future());
  } catch (...) {
    failure = std::current_exception();
  }
  chat->removeListener(listener);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix
