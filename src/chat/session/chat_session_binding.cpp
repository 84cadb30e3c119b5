/*
 * Joins the message field, the draft and the chat provider of one chat page. Typing goes from the
 * field to the draft, and draft changes come back to the field and rebuild the view; equality
 * checks on the text end that circle. A change of project, ticket or sketch binds another draft
 * scope and swaps the field for a new one. Sending, picking and sketch attachments run as
 * coroutines through providers made on first use, and look the binding up again after a wait,
 * since it may be disposed or gone by then.
 */
#include "chat/session/chat_session_binding.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "chat/composer/composer_actions_provider_impl.h"
#include "chat/composer/composer_attachments_provider_impl.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/session/chat_composer_controller.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/workspace/rivu_sketch_reference.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <cmath>
#include <utility>

namespace trevix {

void ChatSessionTextController::setText(std::string text, std::optional<int> cursor) {
  // Without a cursor it goes to the end, counted in bytes: "é" gives 2. The same text with another
  // cursor still notifies.
  const int position = cursor.value_or(static_cast<int>(text.size()));
  if (text == m_text && position == m_cursor) return;
  m_text = std::move(text);
  m_cursor = position;
  notifyListeners();
}

void ChatSessionFocusNode::setHasFocus(bool focused) {
  if (focused == m_hasFocus) return;
  m_hasFocus = focused;
  notifyListeners();
}

void ChatSessionFocusNode::requestFocus() {
  // Has no equality check, unlike setHasFocus(): a request made while the focus is already held
  // must still reach the view, which sees it by the higher count.
  ++m_focusRequests;
  m_hasFocus = true;
  notifyListeners();
}

std::shared_ptr<ChatSessionBinding> ChatSessionBinding::create(Services services,
                                                               ChatSessionContext context) {
  std::shared_ptr<ChatSessionBinding> binding(
      new ChatSessionBinding(std::move(services), std::move(context)));
  // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object, and the listeners would then never find the binding.
  binding->start();
  return binding;
}

ChatSessionBinding::ChatSessionBinding(Services services, ChatSessionContext context)
    : m_services(std::move(services)), m_context(std::move(context)) {}

ChatSessionBinding::~ChatSessionBinding() {
  if (!m_disposed) dispose();
}

void ChatSessionBinding::start() {
  m_drafts = std::make_shared<ComposerDraftProviderImpl>(m_services.persistence);
  // Comes before the field is made, so the field can start with the text of the bound draft.
  // Without a chat there is no scope yet and the field starts empty.
  synchroniseDraftScope();
  m_text = std::make_shared<ChatSessionTextController>(m_drafts->scope() ? m_drafts->text()
                                                                         : std::string());
  synchroniseContext();
  // The listeners live in objects the binding owns, so a strong pointer in them would form a cycle
  // and the binding would never be destroyed.
  const std::weak_ptr<ChatSessionBinding> self = weak_from_this();
  listenToText();
  m_draftListener = m_drafts->addListener([self] {
    if (const auto binding = self.lock()) binding->onDraftsChanged();
  });
  m_focusListener = m_focus.addListener([self] {
    if (const auto binding = self.lock()) binding->onFocusChanged();
  });
  if (m_context.chat) {
    m_chatListener = m_context.chat->addListener([self] {
      const auto binding = self.lock();
      if (!binding || binding->m_disposed) return;
      // The selected project may have changed, so the scope moves first and the rebuild then reads
      // the draft that belongs to it.
      binding->synchroniseDraftScope();
      binding->rebuild();
    });
  }
}

void ChatSessionBinding::listenToText() {
  const std::weak_ptr<ChatSessionBinding> self = weak_from_this();
  m_textListener = m_text->addListener([self] {
    if (const auto binding = self.lock()) binding->onTextChanged();
  });
}

void ChatSessionBinding::update(ChatSessionContext context) {
  if (m_disposed) return;
  // The listener moves only when the provider is another object. This must happen before m_context
  // is replaced, as the old provider is reached through it.
  if (m_context.chat != context.chat) {
    if (m_context.chat) m_context.chat->removeListener(m_chatListener);
    const std::weak_ptr<ChatSessionBinding> self = weak_from_this();
    m_chatListener = context.chat ? context.chat->addListener([self] {
      const auto binding = self.lock();
      if (!binding || binding->m_disposed) return;
      binding->synchroniseDraftScope();
      binding->rebuild();
    })
                                  : 0;
  }
  m_context = std::move(context);
  synchroniseDraftScope();
  synchroniseContext();
  rebuild();
}

void ChatSessionBinding::synchroniseDraftScope() {
  if (!m_context.chat) return;
  const bool sketchMode = m_context.sketchWorkspaceOpen;
  const std::string projectId = m_context.chat->state()->selectedProjectId();
  // Ticket and sketch exclude each other: with the sketch workspace open a visible ticket is left
  // out, otherwise the selected sketch is.
  const std::optional<std::string> ticketId = sketchMode ? std::nullopt : m_context.visibleTicketId;
  const std::optional<std::string> sketchId =
      sketchMode ? m_context.chat->selectedSketchId() : std::nullopt;
  const ComposerDraftScope scope =
      ComposerDraftScope::of(projectId, sketchId, sketchMode, ticketId);
  // An unchanged scope keeps the field, and with it the cursor, through repeated updates.
  if (m_drafts->scope() == scope) return;
  if (!m_hasScope) {
    // The first scope: the field (when made) follows the draft through the draft listener.
    m_hasScope = true;
    m_drafts->bindScope(scope.projectId, scope.sketchId, scope.isSketch, scope.ticketId);
    return;
  }
  // Both listeners come off before the draft changes scope. Otherwise a notification from
  // bindScope() could put the new draft's text into the old field, and that field could write back
  // into the draft.
  m_drafts->removeListener(m_draftListener);
  m_text->removeListener(m_textListener);
  m_drafts->bindScope(scope.projectId, scope.sketchId, scope.isSketch, scope.ticketId);
  // A new field for the new draft, so no text leaks from one draft into another; the old one
  // goes after the frame that may still read it.
  std::shared_ptr<ChatSessionTextController> old = std::move(m_text);
  m_text = std::make_shared<ChatSessionTextController>(m_drafts->text());
  listenToText();
  const std::weak_ptr<ChatSessionBinding> self = weak_from_this();
  m_draftListener = m_drafts->addListener([self] {
    if (const auto binding = self.lock()) binding->onDraftsChanged();
  });
  if (m_services.view.afterFrame) {
    m_services.view.afterFrame([old] { old->dispose(); });
  } else {
    old->dispose();
  }
}

void ChatSessionBinding::synchroniseContext() {
  // Compared by identity, so an update with the same controller leaves the binding alone. The old
  // controller is released before the new one is taken.
  if (m_context.composerController != m_boundController) {
    if (m_boundController) m_boundController->unbind(this);
    m_boundController = m_context.composerController;
    if (m_boundController) {
      const auto guard = weakGuard(this);
      m_boundController->bind(
          this, [guard](RivuSketch sketch, std::string conversationId) -> QCoro::Task<void> {
            // Started while the binding is held, awaited without it: the reference guards itself.
            std::optional<QCoro::Task<void>> adding;
            if (const auto binding = guard.lock()) {
              adding.emplace(
                  binding->addSketchReference(std::move(sketch), std::move(conversationId)));
            }
            if (adding) co_await std::move(*adding);
          });
    }
  }
  // The actions provider was made with the old chat, so it is dropped and composerActions() makes
  // one for the new chat on the next call. The attachments provider depends on the drafts, not the
  // chat, and stays.
  if (m_lastContext && m_lastContext->chat != m_context.chat && m_actions) {
    m_actions->dispose();
    m_actions.reset();
  }
  // Acts on the change from absent to present only, so the user can focus the field again while
  // the adapter stays. On the first pass the earlier state counts as absent.
  const bool adapterAppeared =
      m_context.sketchAttachmentAdapterPresent &&
      !(m_lastContext ? m_lastContext->sketchAttachmentAdapterPresent : false);
  if (adapterAppeared) m_focus.unfocus();
  // Stored last, because both comparisons above need the previous context.
  m_lastContext = m_context;
}

void ChatSessionBinding::onTextChanged() {
  if (m_disposed || !m_drafts->scope()) return;
  m_drafts->updateText(m_text->text());
}

void ChatSessionBinding::onDraftsChanged() {
  if (m_disposed || !m_drafts->scope()) return;
  // The texts are compared first because setText() without a cursor moves it to the end; a draft
  // change that leaves the text alone, such as a removed attachment, must not do that. It also
  // ends the circle after typing.
  if (m_text->text() != m_drafts->text()) m_text->setText(m_drafts->text());
  rebuild();
}

void ChatSessionBinding::onFocusChanged() {
  if (m_disposed || !m_context.chat) return;
  if (m_context.sketchWorkspaceOpen && m_focus.hasFocus()) m_context.chat->openSketchMessages();
}

void ChatSessionBinding::rebuild() {
  if (m_disposed) return;
  notifyListeners();
  if (m_services.view.rebuild) m_services.view.rebuild();
}

QCoro::Task<void> ChatSessionBinding::sendMessage() {
  // The local shared pointer keeps the provider alive through the wait, even if a change of chat
  // resets m_actions meanwhile.
  const auto actions = composerActions();
  if (!actions) co_return;
  const auto guard = weakGuard(this);
  ComposerActionsProviderImpl::ConfirmationStep confirm =
      [guard]() -> QCoro::Task<std::optional<bool>> {
    // The function is copied out under a short hold, so the binding is not kept alive while the
    // policy step waits. A binding that is gone answers false; a missing function or an empty
    // answer counts as true.
    std::function<QCoro::Task<std::optional<bool>>()> prepare;
    {
      const auto binding = guard.lock();
      if (!binding) co_return false;
      prepare = binding->m_services.surfaces.prepareWorkPolicy;
    }
    if (!prepare) co_return true;
    const std::optional<bool> answer = co_await prepare();
    co_return answer.value_or(true);
  };
  // Read when the step is called, not when sending starts, so it gives the ticket visible at that
  // moment.
  ComposerActionsProviderImpl::TicketStep ticket = [guard]() -> std::optional<std::string> {
    const auto binding = guard.lock();
    if (!binding || binding->m_context.sketchWorkspaceOpen) return std::nullopt;
    return binding->m_context.visibleTicketId;
  };
  co_await actions->send(std::move(confirm), std::move(ticket));
}

QCoro::Task<void> ChatSessionBinding::retryMessage(RivuMessage message) {
  const auto actions = composerActions();
  if (!actions) co_return;
  co_await actions->retry(std::move(message));
}

QCoro::Task<void> ChatSessionBinding::cancelResponse() {
  const auto actions = composerActions();
  if (!actions) co_return;
  co_await actions->stop();
}

QCoro::Task<void> ChatSessionBinding::pickPhotoImages() {
  const auto attachments = composerAttachments();
  if (!attachments) co_return;
  co_await runPick([attachments] { return attachments->photos(); });
}

QCoro::Task<void> ChatSessionBinding::pickCameraImage() {
  const auto attachments = composerAttachments();
  if (!attachments) co_return;
  co_await runPick([attachments] { return attachments->camera(); });
}

// The field gets its focus back after a pick it had focus for, unless the user moved on.
QCoro::Task<void> ChatSessionBinding::runPick(std::function<QCoro::Task<void>()> pick) {
  // Photos and camera share this flag; a second pick during a running one ends without doing
  // anything.
  if (m_mediaPickInProgress || m_disposed) co_return;
  m_mediaPickInProgress = true;
  // Read before dismissKeyboard(), which clears the focus; read afterwards it would be false.
  const bool hadFocus = m_focus.hasFocus();
  const std::optional<ComposerDraftScope> scope = m_drafts->scope();
  dismissKeyboard();
  const std::weak_ptr<ChatSessionBinding> weak = weak_from_this();
  std::exception_ptr failure;
  try {
    co_await pick();
  } catch (...) {
    // Held back rather than passed on at once, so the flag below is cleared after a failed pick
    // too. Otherwise no later pick could start on this binding.
    failure = std::current_exception();
  }
  const auto self = weak.lock();
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  self->m_mediaPickInProgress = false;
  if (hadFocus && !self->m_disposed && self->m_drafts->scope() == scope &&
      self->m_services.view.afterFrame) {
    // The checks run again inside the callback, because the scope can change, the binding can be
    // disposed or another pick can begin before the frame ends.
    self->m_services.view.afterFrame([weak, scope] {
      const auto binding = weak.lock();
      if (!binding || binding->m_disposed || binding->m_mediaPickInProgress) return;
      if (binding->m_drafts->scope() != scope) return;
      binding->m_focus.requestFocus();
    });
  }
  if (failure) std::rethrow_exception(failure);
}

void ChatSessionBinding::removeAttachment(const PendingAttachment& attachment) {
  if (m_disposed || !m_drafts->scope()) return;
  m_drafts->removeAttachment(attachment);
}

std::vector<PendingAttachment> ChatSessionBinding::pendingAttachments() const {
  if (m_disposed || !m_drafts->scope()) return {};
  return m_drafts->attachments();
}

namespace {

ComposerString composerFailureText(ComposerFailure failure) {
  switch (failure) {
    case ComposerFailure::preparing:
      return ComposerString::preparing;
    case ComposerFailure::sending:
      return ComposerString::sending;
    case ComposerFailure::stopping:
      return ComposerString::stopping;
    case ComposerFailure::camera:
      return ComposerString::camera;
    case ComposerFailure::photos:
      return ComposerString::photos;
    case ComposerFailure::sketch:
      return ComposerString::sketch;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return ComposerString::sending;
}

bool asksForProjectFolder(const std::optional<std::string>& message) {
  if (!message) return false;
  return message->starts_with("[source_configuration_missing]") ||
         message->starts_with("[source_host_path_unavailable]");
}

}  // namespace

std::optional<StringValue> ChatSessionBinding::sendError() const {
  if (m_disposed || !m_drafts->scope()) return std::nullopt;
  const std::optional<ComposerFailure> failure = m_drafts->failure();
  if (!failure) return std::nullopt;
  if (*failure == ComposerFailure::sending && m_context.chat) {
    const std::vector<RivuMessage>& messages = m_context.chat->state()->messages();
    // Goes from the end of the list and stops at the first failed user message. Replies and user
    // messages in other states are passed over.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->author != RivuMessageAuthor::user ||
          it->deliveryState != RivuMessageDeliveryState::failed) {
        continue;
      }
      // The failure code wins over the message prefix, and the prefix over the general text for
      // the code; a missing code is looked up as an empty one.
      if (it->failureCode == "host-unavailable") return localized(MessageHostString::unavailable);
      if (asksForProjectFolder(it->failureMessage)) {
        return localized(FailureString::sourceFolderRequired);
      }
      return localized(
          ActionableErrorText::reference(RivuFailures::fromCode(it->failureCode.value_or(""))));
    }
  }
  // Also the answer to a sending failure when there is no chat or no failed user message in the
  // list.
  return localized(composerFailureText(*failure));
}

void ChatSessionBinding::refreshSelectedConversation() {
  rebuild();
}

void ChatSessionBinding::closeSketchMessages() {
  dismissKeyboard();
  if (m_context.chat) m_context.chat->closeSketchMessages();
}

void ChatSessionBinding::dismissKeyboard() {
  m_focus.unfocus();
  if (m_services.view.dismissKeyboard) m_services.view.dismissKeyboard();
}

bool ChatSessionBinding::sketchMessagesVisible() const {
  return m_context.chat && m_context.chat->sketchMessagesVisible();
}

std::optional<std::string> ChatSessionBinding::sketchTargetTicketId(
    const std::string& projectId, const std::string& conversationId) {
  // With project "p1", "ticket::p1::t7" gives "t7" and "ticket::p2::t7" gives none. A bare
  // "ticket::p1::" gives an empty string, not none.
  const std::string prefix = "ticket::" + projectId + "::";
  if (!conversationId.starts_with(prefix)) return std::nullopt;
  return conversationId.substr(prefix.size());
}

QCoro::Task<void> ChatSessionBinding::addSketchReference(RivuSketch sketch,
                                                         std::string conversationId) {
  const auto attachments = composerAttachments();
  if (!attachments) co_return;
  // The target comes from the sketch and its conversation, not from the draft on screen, which may
  // be another one.
  const ComposerDraftScope target =
      ComposerDraftScope::of(sketch.projectId, std::nullopt, false,
                             sketchTargetTicketId(sketch.projectId, conversationId));
  // Copied out so that the step does not touch the binding, which may be gone when it runs.
  const auto render = m_services.surfaces.renderSketch;
  const bool dark = m_context.darkAppearance;
  ComposerAttachmentsProviderImpl::RenderStep step = [render, sketch,
                                                      dark]() -> QCoro::Task<PendingAttachment> {
    if (!render) throw Error("invalid_state", "Sketches cannot be rendered here.");
    std::string png = co_await render(sketch, dark);
    co_return co_await PendingAttachment::fromImageBytes(
        std::move(png), "image/png", RivuSketchReference::attachmentName(sketch));
  };
  const std::weak_ptr<ChatSessionBinding> weak = weak_from_this();
  const bool added = co_await attachments->sketch(std::move(step), target);
  const auto self = weak.lock();
  if (!added || !self || self->m_disposed) co_return;
  // The focus moves only when the draft that got the sketch is the one on screen.
  if (self->m_drafts->scope() == target) self->m_focus.requestFocus();
}

void ChatSessionBinding::recordPhoneChatChromeSize(double height, double bottomInset) {
  if (m_disposed) return;
  // Stored without the inset, which the layout adds again: height 224 with inset 34 gives 190.
  const double chrome = height - bottomInset;
  if (!std::isfinite(chrome) || chrome <= 0) return;
  // Measured against the last stored value, so small steps add up: after 190, 190.4 is ignored and
  // 190.6 is stored. Without the tolerance, tiny layout differences would cause rebuild after
  // rebuild.
  if (m_phoneChromeHeight && std::abs(*m_phoneChromeHeight - chrome) < kHeightTolerance) return;
  m_phoneChromeHeight = chrome;
  rebuild();
}

void ChatSessionBinding::recordWorkspaceComposerSize(double height, bool wide) {
  if (m_disposed || !std::isfinite(height) || height <= 0) return;
  // A change of form is stored even at the same height, because the layout uses the height only
  // when its form matches.
  if (m_workspaceComposerHeight && m_workspaceComposerWide == wide &&
      std::abs(*m_workspaceComposerHeight - height) < kHeightTolerance) {
    return;
  }
  m_workspaceComposerHeight = height;
  m_workspaceComposerWide = wide;
  rebuild();
}

std::shared_ptr<ComposerActionsProviderImpl> ChatSessionBinding::composerActions() {
  // Callers must expect null, after dispose() or without a chat. Services::log must be set by the
  // first call that makes a provider.
  if (m_disposed || !m_context.chat) return nullptr;
  if (!m_actions) {
    m_actions =
        std::make_shared<ComposerActionsProviderImpl>(m_context.chat, m_drafts, *m_services.log);
  }
  return m_actions;
}

std::shared_ptr<ComposerAttachmentsProviderImpl> ChatSessionBinding::composerAttachments() {
  // Needs no chat, unlike the actions, so images can be attached to the draft without one.
  if (m_disposed) return nullptr;
  if (!m_attachments) {
    m_attachments =
        ComposerAttachmentsProviderImpl::create(m_drafts, m_services.photoPicker, *m_services.log);
  }
  return m_attachments;
}

void ChatSessionBinding::dispose() {
  if (m_disposed) return;
  // Set before the teardown, so a callback that arrives during it returns early and a second call
  // does nothing.
  m_disposed = true;
  m_focus.removeListener(m_focusListener);
  if (m_boundController) m_boundController->unbind(this);
  m_boundController.reset();
  if (m_context.chat) m_context.chat->removeListener(m_chatListener);
  m_text->removeListener(m_textListener);
  m_drafts->removeListener(m_draftListener);
  // The providers go before the drafts they were made with.
  if (m_actions) m_actions->dispose();
  if (m_attachments) m_attachments->dispose();
  m_drafts->dispose();
  m_text->dispose();
  m_focus.dispose();
  // The qualified name reaches the base class version; a plain dispose() would call this method
  // again.
  Listenable::dispose();
}

}  // namespace trevix
