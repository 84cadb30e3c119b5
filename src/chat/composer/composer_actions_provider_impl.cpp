/*
 * Sends the composer's draft, stops a response and retries a failed message. Sending has two
 * stages: send confirms and prepares the conversation under the busy flag, then hands the draft to
 * dispatch, which delivers it as a launched task of its own. Each coroutine copies the chat and
 * draft pointers before its first suspension and checks a guard before reporting a failure, so the
 * provider may go away meanwhile. The log is held by reference only and must outlive every running
 * coroutine.
 */
#include "chat/composer/composer_actions_provider_impl.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/conversation/chat_provider_impl.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

// Clears the busy flag however the preparation ends, unless the provider has gone meanwhile.
class ComposerBusyScope {
 public:
  ComposerBusyScope(std::weak_ptr<ComposerActionsProviderImpl> owner, bool& busy)
      : m_owner(std::move(owner)) {
    // The reference is used only here. The flag lives inside the owner, which may be gone when the
    // scope ends, so the destructor goes through the weak pointer instead.
    busy = true;
  }
  ~ComposerBusyScope() {
    if (const auto owner = m_owner.lock()) owner->clearBusy();
  }
  ComposerBusyScope(const ComposerBusyScope&) = delete;
  ComposerBusyScope& operator=(const ComposerBusyScope&) = delete;

 private:
  std::weak_ptr<ComposerActionsProviderImpl> m_owner;
};

}  // namespace

ComposerActionsProviderImpl::ComposerActionsProviderImpl(
    std::shared_ptr<ChatProviderImpl> chat, std::shared_ptr<ComposerDraftProviderImpl> drafts,
    DebugLog& log)
    : m_chat(std::move(chat)), m_drafts(std::move(drafts)), m_log(log) {}

QCoro::Task<void> ComposerActionsProviderImpl::send(ConfirmationStep confirm, TicketStep ticket) {
  // Turns away a second send while one is still being prepared. No suspension lies between this
  // test and the setting of the flag below, so two sends on the same event loop cannot both pass.
  if (m_busy || m_disposed || !m_drafts->scope()) co_return;
  if (text::isBlank(m_drafts->text()) && m_drafts->attachments().empty()) co_return;
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::shared_ptr<ComposerDraftProviderImpl> drafts = m_drafts;
  DebugLog& log = m_log;
  const ComposerDraftScope scope = *drafts->scope();
  const std::uint64_t generation = drafts->scopeGeneration();
  const ComposerBusyScope busy(weak_from_this(), m_busy);
  // Whether the provider is still here and the draft still the one the send took.
  const auto current = [&guard, &drafts, generation] {
    return guard.isAlive() && drafts->scopeGeneration() == generation;
  };

  // Policy: a failed confirmation or preparation keeps the whole draft and reports it.
  std::exception_ptr preparing;
  try {
    // Without a readiness step the workspace has nothing to confirm.
    const std::optional<bool> confirmed =
        confirm ? co_await confirm() : std::optional<bool>(true);
    // Only an explicit no stops here: an empty answer does not equal false and goes on to the
    // preparation.
    if (confirmed == false || !current()) co_return;
    co_await chat->prepareSelectedConversationForSend();
    if (!current()) co_return;
  } catch (...) {
    preparing = std::current_exception();
  }
  if (preparing) {
    log.failure("Trevix Rivu conversation preparation failed", preparing);
    if (guard.isAlive()) drafts->reportFailure(ComposerFailure::preparing, scope);
    co_return;
  }
  // The text is read again because it may have been edited while the steps above were suspended,
  // and may be blank by now.
  const std::string trimmed(text::trim(drafts->text()));
  if (trimmed.empty() && drafts->attachments().empty()) co_return;
  co_await chat->dismissProjectFailure(chat->selectedProjectId());
  const auto self = guard.lock();
  if (!self) co_return;
  std::optional<std::string> ticketId = ticket ? ticket() : std::nullopt;
  ComposerDraftSubmission submission = drafts->beginSubmission();
  // Launched rather than awaited, so the busy flag drops as soon as send ends and does not block
  // another send while this delivery is still running.
  launch(self->dispatch(trimmed, std::move(submission), std::move(ticketId)), "dispatch a draft");
}

QCoro::Task<void> ComposerActionsProviderImpl::dispatch(std::string text,
                                                        ComposerDraftSubmission submission,
                                                        std::optional<std::string> ticketId) {
  // The delivery goes on without the provider; only a failure's report needs it.
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::shared_ptr<ComposerDraftProviderImpl> drafts = m_drafts;
  DebugLog& log = m_log;
  std::exception_ptr failure;
  try {
    const RivuMessageDeliveryState delivered = co_await chat->sendMessage(
        std::move(text), ChatSendOptions{.attachmentUploads = submission.attachments,
                                         .intent = RivuMessageIntent::conversation,
                                         .ticketId = std::move(ticketId)});
    // A returned failed state joins the path of a thrown error: completeSubmission is skipped, the
    // failure is logged, and failSubmission runs if the provider is still there.
    if (delivered == RivuMessageDeliveryState::failed) {
      throw Error("invalid_state", "The message gateway rejected the send.");
    }
    co_await drafts->completeSubmission(submission);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log.failure("Trevix Rivu draft submission failed", failure);
  if (guard.isAlive()) drafts->failSubmission(submission);
}

QCoro::Task<void> ComposerActionsProviderImpl::stop() {
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::shared_ptr<ComposerDraftProviderImpl> drafts = m_drafts;
  DebugLog& log = m_log;
  // Taken before the wait, so a failure is reported against the scope in which stop was called,
  // even if the draft has moved to another by then. Without a scope the failure is only logged.
  const std::optional<ComposerDraftScope> scope = drafts->scope();
  std::exception_ptr failure;
  try {
    co_await chat->cancelSelectedResponse();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log.failure("Trevix Rivu response cancellation failed", failure);
  if (guard.isAlive() && scope) drafts->reportFailure(ComposerFailure::stopping, *scope);
}

QCoro::Task<void> ComposerActionsProviderImpl::retry(RivuMessage failed) {
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const std::shared_ptr<ComposerDraftProviderImpl> drafts = m_drafts;
  DebugLog& log = m_log;
  const std::optional<ComposerDraftScope> scope = drafts->scope();
  drafts->clearFailure();
  std::exception_ptr failure;
  try {
    const RivuMessageDeliveryState delivered = co_await chat->retryMessage(std::move(failed));
    // A failed state that is returned is reported but not logged; a thrown error is logged as
    // well.
    if (guard.isAlive() && scope && delivered == RivuMessageDeliveryState::failed) {
      drafts->reportFailure(ComposerFailure::sending, *scope);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log.failure("Trevix Rivu message retry failed", failure);
  if (guard.isAlive() && scope) drafts->reportFailure(ComposerFailure::sending, *scope);
}

}  // namespace trevix
