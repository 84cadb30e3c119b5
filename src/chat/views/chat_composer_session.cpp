/*
 * Turns a chat session and its context into the two values a ChatComposerModel works from: a State
 * read at the time of the call, and Actions that reach back into the session later. state() first
 * fills in what the session and the context hold, then adds what needs a chat provider; without a
 * provider those fields keep their defaults. The session's own actions hold it weakly and lock it
 * when they run, so keeping them doesn't keep the session alive. Asynchronous operations go
 * through launch() with a short description, the others are plain calls.
 */
#include "chat_composer_session.h"

#include "base/async/launch.h"
#include "chat/composer/chat_settings_provider_impl.h"
#include "chat/composer/composer_settings.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/session/chat_session_binding.h"
#include "shell/adapters/chat_agent_adapter.h"
#include "shell/adapters/chat_context_adapter.h"

#include <utility>

namespace trevix {

namespace {

// Both conditions must hold for the same project: a failed project that isn't selected gives no
// name, and neither does a selected one in another state.
std::optional<std::string> failedProjectName(const ConversationState& state) {
  for (const RivuProject& project : state.projects()) {
    if (project.id == state.selectedProjectId() &&
        project.activityState == RivuProjectActivityState::failed) {
      return project.name;
    }
  }
  return std::nullopt;
}

// Runs one of the session's operations, if it is still there.
std::function<void()> sessionTask(std::weak_ptr<ChatSessionBinding> session,
                                  QCoro::Task<void> (ChatSessionBinding::*operation)(),
                                  const char* what) {
  // The session is locked at each run, not when the action is made, and a disposed session counts
  // as gone. `what` is kept as a bare pointer, so it must outlive the action; the callers here
  // pass string literals.
  return [session = std::move(session), operation, what] {
    if (auto binding = session.lock(); binding && !binding->isDisposed()) {
      launch(((*binding).*operation)(), std::string(what));
    }
  };
}

}  // namespace

ChatComposerModel::State ChatComposerSession::state(ChatSessionBinding& session,
                                                    const ChatComposerContext& context) {
  // Designated initializers must follow the order in which State declares its members, so a new
  // field has to go in at its declared place.
  ChatComposerModel::State state{
      .text = session.textController(),
      .attachments = session.composerAttachments(),
      .pendingAttachments = session.pendingAttachments(),
      .sendError = session.sendError(),
      .settingsError = context.settings
                           ? ComposerSettingsText::settingsError(context.settings->failure())
                           : std::nullopt,
      .sketchWorkspaceOpen = context.sketchWorkspaceOpen,
      .hasTicketChoices = context.ticket.has_value() || context.hasTicketChoices,
      .ticketVisible = context.ticket.has_value(),
      .sketchAdapterPresent = context.sketchAdapterPresent,
      .sketchCanAttach = context.sketchCanAttach,
      .ticketLabel = ComposerSettingsText::ticketProfileLabel(context.ticket),
      .performanceKey = context.performanceKey,
      .focusRequests = session.focusNode().focusRequests()};
  if (const auto& chat = session.chat()) {
    state.canCancelResponse = chat->canCancelSelectedResponse();
    const auto conversationState = chat->state();
    state.hasActiveWork = conversationState->hasActiveWork();
    state.failedProjectName = failedProjectName(*conversationState);
    const auto conversation = chat->selectedConversation();
    // With no conversation selected this is false; the null test has to come before the tier is
    // read.
    state.fast =
        conversation && conversation->serviceTier == ChatSettingsProviderImpl::kFastServiceTier;
    // The backend the work goes to: the ticket's while one shows, else the conversation's. Only
    // the Main Chat warns about the reserve, and only when it may draw on it.
    const std::optional<std::string> backend =
        context.ticket ? chat->currentAgentBackendForTicket(*context.ticket)
                       : std::optional(chat->currentAgentBackendForConversation(conversation));
    state.backend = backend.value_or(std::string());
    // The order of the tests matters: `backend` is checked before the last call dereferences it.
    state.usesUsageReserve = !context.ticket && backend && chat->managerChatMayUseUsageReserve() &&
                             chat->agentBackendUsesUsageReserve(*backend);
    // The stop of the conversation's model and effort as they are now, read as the settings
    // sheet reads them.
    if (state.performanceKey.empty() && !context.ticket) {
      // Missing values fall back one by one: effort "high" without a model asks for ("high",
      // "normal"), and no conversation at all asks for ("medium", "normal"). A key already given
      // by the context is never replaced.
      state.performanceKey = conversationState->context()->agents().performanceKey(
          conversation ? conversation->reasoningEffort.value_or("medium") : "medium",
          conversation ? conversation->model.value_or("normal") : "normal");
    }
  }
  return state;
}

// The context's callbacks are copied as they are now, empty ones included, so a later change to
// the context takes a new set of actions.
ChatComposerModel::Actions ChatComposerSession::actions(std::weak_ptr<ChatSessionBinding> session,
                                                        const ChatComposerContext& context) {
  return {
      .send = sessionTask(session, &ChatSessionBinding::sendMessage, "send the message"),
      .stop = sessionTask(session, &ChatSessionBinding::cancelResponse, "stop the response"),
      .takePicture = sessionTask(session, &ChatSessionBinding::pickCameraImage, "take a picture"),
      .pickPhotos = sessionTask(session, &ChatSessionBinding::pickPhotoImages, "pick photos"),
      .removeAttachment =
          [session](const PendingAttachment& attachment) {
            if (auto binding = session.lock()) binding->removeAttachment(attachment);
          },
      .createSketch = context.createSketch,
      .toggleSketchWorkspace = context.toggleSketchWorkspace,
      .toggleTicketSelection = context.toggleTicketSelection,
      .attachSketch = context.attachSketch,
      .openSettings = context.openSettings,
      .dismissProjectFailure =
          [session] {
            auto binding = session.lock();
            if (!binding || !binding->chat()) return;
            const auto chat = binding->chat();
            // The project id is read at the press, so the dismissal goes to the project selected
            // then, not to one remembered from when the actions were made.
            launch(chat->dismissProjectFailure(chat->selectedProjectId()),
                   std::string("dismiss the project failure"));
          },
      .dismissKeyboard =
          [session] {
            if (auto binding = session.lock()) binding->dismissKeyboard();
          },
      .focusChanged =
          [session](bool focused) {
            // Reports to the same focus node whose request count state() reads, so requests and
            // actual focus meet in one place.
            if (auto binding = session.lock()) binding->focusNode().setHasFocus(focused);
          }};
}

}  // namespace trevix
