#include "chat/composer/composer_actions_provider_impl.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/conversation/chat_provider_impl.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

// Clears the busy flag however the preparation ends.
class ComposerBusyScope {
 public:
  explicit ComposerBusyScope(bool& busy) : m_busy(busy) { m_busy = true; }
  ~ComposerBusyScope() { m_busy = false; }
  ComposerBusyScope(const ComposerBusyScope&) = delete;
  ComposerBusyScope& operator=(const ComposerBusyScope&) = delete;

 private:
  bool& m_busy;
};

}  // namespace

ComposerActionsProviderImpl::ComposerActionsProviderImpl(
    std::shared_ptr<ChatProviderImpl> chat, std::shared_ptr<ComposerDraftProviderImpl> drafts,
    DebugLog& log)
    : m_chat(std::move(chat)), m_drafts(std::move(drafts)), m_log(log) {}

QCoro::Task<void> ComposerActionsProviderImpl::send(ConfirmationStep confirm, TicketStep ticket) {
  if (m_busy || m_disposed || !m_drafts->scope()) co_return;
  if (text::isBlank(m_drafts->text()) && m_drafts->attachments().empty()) co_return;
  const auto self = shared_from_this();
  const ComposerDraftScope scope = *m_drafts->scope();
  const std::uint64_t generation = m_drafts->scopeGeneration();
  const ComposerBusyScope busy(m_busy);

  // Policy: a failed confirmation or preparation keeps the whole draft and reports it.
  std::exception_ptr preparing;
  try {
    // Without a readiness step the workspace has nothing to confirm.
    const std::optional<bool> confirmed =
        confirm ? co_await confirm() : std::optional<bool>(true);
    if (confirmed == false || m_disposed || m_drafts->scopeGeneration() != generation) co_return;
    co_await m_chat->prepareSelectedConversationForSend();
    if (m_disposed || m_drafts->scopeGeneration() != generation) co_return;
  } catch (...) {
    preparing = std::current_exception();
  }
  if (preparing) {
    m_log.failure("Trevix Rivu conversation preparation failed", preparing);
    if (!m_disposed) m_drafts->reportFailure(ComposerFailure::preparing, scope);
    co_return;
  }
  const std::string trimmed(text::trim(m_drafts->text()));
  if (trimmed.empty() && m_drafts->attachments().empty()) co_return;
  co_await m_chat->dismissProjectFailure(m_chat->selectedProjectId());
  std::optional<std::string> ticketId = ticket ? ticket() : std::nullopt;
  ComposerDraftSubmission submission = m_drafts->beginSubmission();
  launch(dispatch(trimmed, std::move(submission), std::move(ticketId)), "dispatch a draft");
}

QCoro::Task<void> ComposerActionsProviderImpl::dispatch(std::string text,
                                                        ComposerDraftSubmission submission,
                                                        std::optional<std::string> ticketId) {
  const auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    const RivuMessageDeliveryState delivered = co_await m_chat->sendMessage(
        std::move(text), ChatSendOptions{.attachmentUploads = submission.attachments,
                                         .intent = RivuMessageIntent::conversation,
                                         .ticketId = std::move(ticketId)});
    if (delivered == RivuMessageDeliveryState::failed) {
      throw Error("invalid_state", "The message gateway rejected the send.");
    }
    co_await m_drafts->completeSubmission(submission);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  m_log.failure("Trevix Rivu draft submission failed", failure);
  if (!m_disposed) m_drafts->failSubmission(submission);
}

QCoro::Task<void> ComposerActionsProviderImpl::stop() {
  const auto self = shared_from_this();
  const std::optional<ComposerDraftScope> scope = m_drafts->scope();
  std::exception_ptr failure;
  try {
    co_await m_chat->cancelSelectedResponse();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  m_log.failure("Trevix Rivu response cancellation failed", failure);
  if (!m_disposed && scope) m_drafts->reportFailure(ComposerFailure::stopping, *scope);
}

QCoro::Task<void> ComposerActionsProviderImpl::retry(RivuMessage failed) {
  const auto self = shared_from_this();
  const std::optional<ComposerDraftScope> scope = m_drafts->scope();
  m_drafts->clearFailure();
  std::exception_ptr failure;
  try {
    const RivuMessageDeliveryState delivered = co_await m_chat->retryMessage(std::move(failed));
    if (!m_disposed && scope && delivered == RivuMessageDeliveryState::failed) {
      m_drafts->reportFailure(ComposerFailure::sending, *scope);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  m_log.failure("Trevix Rivu message retry failed", failure);
  if (!m_disposed && scope) m_drafts->reportFailure(ComposerFailure::sending, *scope);
}

}  // namespace trevix
