#pragma once

// The state between the workspace's chat scope and the chat screen: one draft provider and its
// scope, the message field's text and focus kept in step with the draft, the lazily made composer
// actions and attachments providers, the recorded chrome and composer heights, and the session's
// operations the views call.
//
// Lifetime: made by create() for one chat page and draft persistence, held by std::shared_ptr by
// the page's adapter, which calls dispose() when the page goes. Its picks and sketch attachments
// hold it through a WeakGuard; after dispose() they change nothing of the screen. The chat
// provider, the persistence and the log must outlive it. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "chat/composer/composer_draft_provider_impl.h"
#include "chat/composer/composer_draft_scope.h"
#include "models/rivu_message.h"
#include "models/rivu_sketch.h"
#include "quilm/text/string_value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChatComposerController;
class ChatProviderImpl;
class ComposerActionsProviderImpl;
class ComposerAttachmentsProviderImpl;
class ComposerDraftPersistenceImpl;
class DebugLog;
class SystemMediaPhotoPicker;

// The composer's text and cursor; the view's field mirrors it.
class ChatSessionTextController final : public Listenable {
 public:
  explicit ChatSessionTextController(std::string text)
      : m_text(std::move(text)), m_cursor(static_cast<int>(m_text.size())) {}
  const std::string& text() const { return m_text; }
  // In bytes of the UTF-8 text.
  int cursor() const { return m_cursor; }
  void setText(std::string text, std::optional<int> cursor = std::nullopt);

 private:
  std::string m_text;
  int m_cursor = 0;
};

// The composer field's focus; the view's field reports to it and follows its requests.
class ChatSessionFocusNode final : public Listenable {
 public:
  bool hasFocus() const { return m_hasFocus; }
  // From the view: the field gained or lost focus.
  void setHasFocus(bool focused);
  // Asks the view to focus the field (a request counter the view watches).
  void requestFocus();
  void unfocus() { setHasFocus(false); }
  int focusRequests() const { return m_focusRequests; }

 private:
  bool m_hasFocus = false;
  int m_focusRequests = 0;
};

// The workspace values the session reads on each layout pass.
struct ChatSessionContext {
  std::shared_ptr<ChatComposerController> composerController;
  std::shared_ptr<ChatProviderImpl> chat;
  bool sketchWorkspaceOpen = false;
  std::optional<std::string> visibleTicketId{};
  bool sketchAttachmentAdapterPresent = false;
  // The workspace's theme mode setting is dark.
  bool darkAppearance = false;
};

// What other features lend the session.
struct ChatSessionSurfaces {
  // Runs before each send; none or an empty answer lets it go on.
  std::function<QCoro::Task<std::optional<bool>>()> prepareWorkPolicy{};
  // The sketch as PNG bytes in the dark or light sketch theme.
  std::function<QCoro::Task<std::string>(RivuSketch sketch, bool dark)> renderSketch{};
};

// What the session needs of the screen it drives.
struct ChatSessionView {
  std::function<void()> rebuild{};
  std::function<void(std::function<void()>)> afterFrame{};
  // Takes the primary focus away and hides the keyboard.
  std::function<void()> dismissKeyboard{};
};

class ChatSessionBinding final : public Listenable,
                                 public std::enable_shared_from_this<ChatSessionBinding> {
 public:
  static constexpr double kHeightTolerance = 0.5;

  struct Services {
    std::shared_ptr<ComposerDraftPersistenceImpl> persistence;
    std::shared_ptr<SystemMediaPhotoPicker> photoPicker{};
    ChatSessionSurfaces surfaces{};
    ChatSessionView view{};
    DebugLog* log = nullptr;
  };

  static std::shared_ptr<ChatSessionBinding> create(Services services, ChatSessionContext context);
  ~ChatSessionBinding() override;

  // The binding rebuilt with new workspace values.
  void update(ChatSessionContext context);
  void dispose();
  bool isDisposed() const { return m_disposed; }

  // ---- ChatSession
  QCoro::Task<void> sendMessage();
  QCoro::Task<void> retryMessage(RivuMessage message);
  QCoro::Task<void> cancelResponse();
  QCoro::Task<void> pickPhotoImages();
  QCoro::Task<void> pickCameraImage();
  void removeAttachment(const PendingAttachment& attachment);
  std::vector<PendingAttachment> pendingAttachments() const;
  std::optional<StringValue> sendError() const;
  void refreshSelectedConversation();
  void closeSketchMessages();
  void dismissKeyboard();
  bool sketchMessagesVisible() const;
  QCoro::Task<void> addSketchReference(RivuSketch sketch, std::string conversationId);
  void recordPhoneChatChromeSize(double height, double bottomInset);
  void recordWorkspaceComposerSize(double height, bool wide);
  std::shared_ptr<ComposerActionsProviderImpl> composerActions();
  std::shared_ptr<ComposerAttachmentsProviderImpl> composerAttachments();

  const std::shared_ptr<ChatSessionTextController>& textController() const { return m_text; }
  ChatSessionFocusNode& focusNode() { return m_focus; }
  const std::shared_ptr<ComposerDraftProviderImpl>& drafts() const { return m_drafts; }
  const std::optional<ComposerDraftScope>& draftScope() const { return m_drafts->scope(); }
  std::optional<double> phoneChromeHeight() const { return m_phoneChromeHeight; }
  std::optional<double> workspaceComposerHeight() const { return m_workspaceComposerHeight; }
  std::optional<bool> workspaceComposerWide() const { return m_workspaceComposerWide; }
  const std::shared_ptr<ChatProviderImpl>& chat() const { return m_context.chat; }
  const Services& services() const { return m_services; }

  // The ticket a sketch reference goes to: the rest of a conversation id that begins
  // "ticket::<projectId>::", else none.
  static std::optional<std::string> sketchTargetTicketId(const std::string& projectId,
                                                         const std::string& conversationId);

 private:
  ChatSessionBinding(Services services, ChatSessionContext context);
  void start();
  void synchroniseDraftScope();
  void synchroniseContext();
  void listenToText();
  void onTextChanged();
  void onDraftsChanged();
  void onFocusChanged();
  void rebuild();
  QCoro::Task<void> runPick(std::function<QCoro::Task<void>()> pick);

  Services m_services;
  ChatSessionContext m_context;
  std::optional<ChatSessionContext> m_lastContext;
  std::shared_ptr<ComposerDraftProviderImpl> m_drafts;
  std::shared_ptr<ChatSessionTextController> m_text;
  ChatSessionFocusNode m_focus;
  std::shared_ptr<ComposerActionsProviderImpl> m_actions;
  std::shared_ptr<ComposerAttachmentsProviderImpl> m_attachments;
  std::shared_ptr<ChatComposerController> m_boundController;
  Listenable::ListenerId m_textListener = 0;
  Listenable::ListenerId m_draftListener = 0;
  Listenable::ListenerId m_focusListener = 0;
  Listenable::ListenerId m_chatListener = 0;
  bool m_hasScope = false;
  bool m_mediaPickInProgress = false;
  bool m_disposed = false;
  std::optional<double> m_phoneChromeHeight;
  std::optional<double> m_workspaceComposerHeight;
  std::optional<bool> m_workspaceComposerWide;
};

}  // namespace trevix
