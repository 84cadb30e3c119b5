/*
 * Assembles the chat page from a header, a timeline, an optional composer with its session and an
 * optional sketch area, and keeps them in step with the chat state. Changes in the chat, settings,
 * selection, sketches and preview resource lead to refresh(), which decides the metrics, updates
 * header and composer and emits changed(). Host presence takes the narrower path of
 * refreshHostReady(). Sheets and photo dialogs are requested by signal and answered through
 * sheetClosed() and answerPhotos(), which finish the waiting caller. Callbacks that reach back to
 * the page hold it through a QPointer, since they can outlive it.
 */
#include "chat/views/chat_page_view.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/error.h"
#include "chat/composer/chat_settings_provider_impl.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/conversation/chat_selection.h"
#include "chat/header/chat_identity_text.h"
#include "chat/screen/chat_screen_metrics.h"
#include "chat/session/chat_composer_controller.h"
#include "chat/session/chat_session_binding.h"
#include "chat/views/chat_composer_model.h"
#include "chat/views/conversation_timeline_binding.h"
#include "chat/views/conversation_timeline_model.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <cmath>
#include <utility>

namespace trevix {

namespace {

// The parameters are taken by value so that they live in the coroutine's frame while the composer
// works. Without a composer the task ends at once and the sketch is dropped.
QCoro::Task<void> addToComposer(std::shared_ptr<ChatComposerController> composer,
                                RivuSketch sketch, std::string conversationId) {
  if (composer) co_await composer->addSketchReference(std::move(sketch), std::move(conversationId));
}

// No state gives no status, which differs from saved. The saved case leaves the switch for the
// shared return at the end.
std::optional<ChatSaveStatus> chatSaveStatus(const std::optional<SketchChromeSaveState>& state) {
  if (!state) return std::nullopt;
  switch (*state) {
    case SketchChromeSaveState::saving:
      return ChatSaveStatus::saving;
    case SketchChromeSaveState::failed:
      return ChatSaveStatus::failed;
    case SketchChromeSaveState::saved:
      break;
  }
  return ChatSaveStatus::saved;
}

// What the header is given of the chat's state, the ticket of its conversation and the sketch
// area, over the place the workspace gives it.
struct ChatHeaderSources {
  // The sources are references, so they must outlive the chatHeaderInputs() call that reads them;
  // refresh() builds the struct within that call.
  const ChatProviderImpl& chat;
  const ConversationState& state;
  const std::optional<RivuTicket>& ticket;
  const SketchWorkspaceChrome& sketch;
};

// Fills in the place it is given, so the pane flags from workspacePlace() are kept. The layout
// width and the preview resource are not set here; refresh() adds them before the header is
// updated.
ChatHeaderView::Inputs chatHeaderInputs(const ChatHeaderSources& from, ChatHeaderPlace place,
                                        const ChatPageView::Services& services) {
  const ConversationState& state = from.state;
  const std::optional<RivuProject> project = state.project();
  const SketchWorkspaceChrome& sketch = from.sketch;
  ChatHeaderView::Inputs header;
  header.place = place;
  header.place.workFlag = services.showsWork && services.showsWork();
  if (from.ticket) {
    const RivuTicket& ticket = *from.ticket;
    header.place.hasCurrentTicket = true;
    // Resume and cancel act on the project's active job while it is this ticket's.
    const std::optional<RivuJob> active = state.selectedProjectActiveJob();
    // With a job running for ticket A while ticket B is shown, the ids differ and the status stays
    // unset. It also stays unset while the work flag is off.
    if (header.place.workFlag && active && active->ticketId == ticket.id) {
      header.place.activeTicketJobStatus = active->status;
    }
    header.place.ticketProviderChanging = from.chat.isChangingTicketProvider(ticket.id);
    header.ticketLabel = ChatIdentityText::ticket(project, ticket);
    header.ticketTitle = ticket.title;
  }
  header.place.projectSelected = project.has_value();
  // Without a project this is false before the conversation ids are compared, so there is no id to
  // look up.
  header.place.mainChatSelected =
      project && state.selectedConversationId() == from.chat.projectConversationId(project->id);
  header.place.synchronizing = state.isSynchronizing();
  header.place.hasMessages = !state.messages().empty();
  header.place.syncStatus = state.syncStatus();
  header.place.hasConversationLoadError = state.conversationLoadError().has_value();
  header.place.hasSketchTitle = sketch.open && sketch.title.has_value();
  header.place.hasSketchTitleField = sketch.open && sketch.editor;
  // A closed sketch area gives no save status at all, even when its last state was failed.
  header.place.saveStatus = sketch.open ? chatSaveStatus(sketch.saveState) : std::nullopt;
  header.place.hasArchiveToggle = sketch.open && sketch.archiveToggle;
  header.sketchTitle = sketch.title.value_or(std::string());
  header.showArchivedSketches = sketch.showArchived;
  header.projectName = project ? project->name : std::string();
  if (services.projectMark) header.projectMark = services.projectMark(project);
  return header;
}

// The consent question over the page; false when it closes otherwise or the page goes.
QCoro::Task<bool> askMergeConsent(QPointer<ChatPageView> page) {
  if (!page) co_return false;
  // The sheet's callback keeps a copy of this completer, which feeds the future awaited below. An
  // empty QVariant, as the page's destructor passes, converts to false, so the wait ends without
  // consent.
  Completer<bool> answer;
  const Future<bool> answered = answer.future();
  page->requestSheet(
      QUrl(QStringLiteral("qrc:/qt/qml/Quilm/ConfirmationSheet.qml")),
      {{QStringLiteral("title"), QString::fromLatin1(MergeConsentTexts::kTitle)},
       {QStringLiteral("body"), QString::fromLatin1(MergeConsentTexts::kBody)},
       {QStringLiteral("confirmLabel"), QString::fromLatin1(MergeConsentTexts::kAllow)},
       {QStringLiteral("cancelLabel"), QString::fromLatin1(MergeConsentTexts::kNotNow)},
       {QStringLiteral("destructive"), false},
       {QStringLiteral("confirmKey"), QString::fromLatin1(MergeConsentTexts::kAllowKey)},
       {QStringLiteral("cancelKey"), QString::fromLatin1(MergeConsentTexts::kNotNowKey)}},
      {}, [answer](const QVariant& value) { answer.tryComplete(value.toBool()); });
  co_return co_await answered;
}

// Without a presence source the metrics are given no presence and decide from that. The clock is
// read on each call, so the answer can change with time alone.
bool hostReadyNow(const ChatPageView::Services& services) {
  return ChatScreenMetrics::hostReady(
      services.hostPresence ? services.hostPresence() : std::nullopt, services.clock->now());
}

// The timeline over the chat, with the page's own ways out of it.
ConversationTimelineModel* makeTimeline(const ChatPageView::Services& services,
                                        std::function<void(RivuMessage)> retry, QObject* parent) {
  // The chat's own actions come first and the page's are laid over them; filling them in the other
  // order would lose the page's.
  ConversationTimelineModel::Actions actions =
      ConversationTimelineBinding::actionsFor(services.chat);
  actions.ticketHistory = services.ticketHistory;
  actions.openLink = services.openLink;
  actions.imageUrl = services.imageUrl;
  actions.retry = std::move(retry);
  auto* timeline = new ConversationTimelineModel(*services.clock, services.resolver, services.log,
                                                 std::move(actions), parent);
  // The factories for evidence images and the unavailable card are handed the timeline, so they
  // can run only once it exists.
  if (services.evidenceImages) timeline->setEvidenceImages(services.evidenceImages(timeline));
  // The view and the card belong together: with just one of them given, neither is set.
  if (!services.backendUnavailableView.isEmpty() && services.backendUnavailableCard) {
    timeline->setBackendUnavailable(services.backendUnavailableView,
                                    services.backendUnavailableCard(timeline));
  }
  return timeline;
}

// The AI-mode control opens the shown ticket's settings; without a ticket, the agent settings.
std::function<void()> settingsOpener(QPointer<ChatPageView> page,
                                     std::function<void()> agentSettings) {
  // The choice is made when the control is pressed, not when the callback is built, so it follows
  // the ticket of the latest refresh(). A shown ticket without a ticket settings opener also falls
  // back to the agent settings.
  return [page, agentSettings = std::move(agentSettings)] {
    if (!page) return;
    const auto& showTicketSettings = page->services().showTicketSettings;
    if (page->currentTicket() && showTicketSettings) {
      showTicketSettings(*page->currentTicket());
    } else if (agentSettings) {
      agentSettings();
    }
  };
}

}  // namespace

namespace internal {

// Both the factory and the surface it returns may be missing. The listener is added only to a
// surface that exists, and leavePreviewResource() makes the same check before removing it.
void ChatPagePreviewResource::joinPreviewResource(const PreviewResourceSurfaceFactory& factory,
                                                  QObject* page, std::function<void()> rebuild) {
  if (factory) m_surface = factory(page);
  if (m_surface) m_listener = m_surface->changes().addListener(std::move(rebuild));
}

void ChatPagePreviewResource::leavePreviewResource() {
  if (m_surface) m_surface->changes().removeListener(m_listener);
}

std::optional<std::string> ChatPagePreviewResource::openPreviewResource() const {
  return m_surface ? m_surface->hostLabel() : std::nullopt;
}

void ChatPagePreviewResource::closePreviewResource() {
  if (m_surface) m_surface->close();
}

}  // namespace internal

ChatPageView::ChatPageView(Services services, QObject* parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_metrics(std::make_unique<ChatScreenMetrics>()) {
  // Both fillDefaults() and joinSketches() write callbacks into m_services, so they must run
  // before the header and the composer are handed those callbacks further down.
  fillDefaults();
  const QPointer<ChatPageView> self(this);
  const auto rebuild = [self] {
    if (self) self->refresh();
  };
  joinSketches();
  joinPreviewResource(m_services.previewResource, this, rebuild);
  // The header, timeline and binding are children of the page and are deleted by QObject after the
  // destructor's body. The composer is deleted earlier, by hand.
  m_parts.header =
      new ChatHeaderView(m_services.chat, m_services.resolver, m_services.headerActions, this);
  m_parts.header->setProjectMarkView(m_services.projectMarkView);
  // Until its view binds the palette's.
  m_parts.header->setDarkTheme(m_services.darkTheme && m_services.darkTheme());
  m_parts.timeline = makeTimeline(
      m_services,
      [self](RivuMessage message) {
        // The timeline's callback returns nothing, so the retry is launched as a task of its own
        // instead of being awaited.
        if (self) launch(self->retryMessage(std::move(message)), "retry the message");
      },
      this);
  m_parts.binding =
      new ConversationTimelineBinding(m_services.chat, *m_parts.timeline, std::nullopt, this);
  // The session writes its failures to the log; without one the page stays a least form.
  if (m_services.persistence && m_services.log) {
    ChatSessionSurfaces surfaces;
    // The guard receives two callbacks, one telling whether the page still exists and one asking
    // for consent in a sheet. With no guard, prepareWorkPolicy stays unset.
    if (const WorkDefaultsGuard guard = m_services.workDefaultsGuard) {
      surfaces.prepareWorkPolicy = [guard, self]() -> QCoro::Task<std::optional<bool>> {
        co_return co_await guard([self] { return !self.isNull(); },
                                 [self] { return askMergeConsent(self); });
      };
    }
    if (m_sketches.surface) {
      // A raw surface pointer cannot tell whether its object still exists, so the QPointer to the
      // view object is checked before each use and a render after its end throws.
      const QPointer<QObject> alive = m_sketches.surface->viewObject();
      SketchWorkspaceSurface* sketches = m_sketches.surface;
      surfaces.renderSketch = [alive, sketches](RivuSketch sketch, bool dark) {
        if (!alive) throw Error("invalid_state", "Sketches cannot be rendered here.");
        return sketches->renderSketch(std::move(sketch), dark);
      };
    }
    m_session = ChatSessionBinding::create(
        {.persistence = m_services.persistence,
         .photoPicker = std::make_shared<SystemMediaPhotoPicker>(m_services.photoDialog),
         .surfaces = std::move(surfaces),
         .view = {.rebuild = rebuild,
                  .afterFrame =
                      [self](std::function<void()> next) {
                        // A zero timer runs the step once control is back in the event loop. With
                        // the page as its context object, the step is dropped if the page is
                        // destroyed first.
                        if (self) QTimer::singleShot(0, self.data(), std::move(next));
                      },
                  .dismissKeyboard =
                      [self] {
                        // The session is created before the composer, and the destructor clears
                        // m_composer before disposing the session, so the session may call this
                        // with no composer there.
                        if (self && self->m_composer) Q_EMIT self->m_composer->unfocusRequested();
                      }},
         .log = m_services.log},
        {.composerController = m_services.composerController, .chat = m_services.chat});
    // The settings opener is replaced in a copy. The one in m_services stays the plain agent
    // settings opener, which settingsOpener() takes as its fallback.
    ChatComposerContext composerContext = m_services.composerContext;
    composerContext.openSettings = settingsOpener(self, m_services.composerContext.openSettings);
    m_composer = new ChatComposerModel(m_services.resolver,
                                       ChatComposerSession::actions(m_session, composerContext),
                                       m_services.cameras, this);
    m_composer->setFeatureViews(
        {.failureNotice = m_services.projectFailureNotice, .aiModeButton = m_services.aiModeButton});
    m_composer->setImageCache(m_services.memoryImages);
  }
  if (const auto& settings = m_services.composerContext.settings) {
    // The handle is kept because the destructor needs it to remove the listener; the same holds
    // for the listeners below.
    m_listeners.settings = settings->addListener(rebuild);
  }
  if (m_services.selectionChanges) {
    m_listeners.selection = m_services.selectionChanges->addListener(rebuild);
  }
  if (m_services.hostPresenceChanges) {
    // Only the readiness row reads it: the rest of the page stays as it is.
    m_listeners.presence = m_services.hostPresenceChanges->addListener([self] {
      if (self) self->refreshHostReady();
    });
  }
  m_listeners.chat = m_services.chat->addListener(rebuild);
  // The first fill comes last, since refresh() writes to the header, the binding and the composer
  // and compares against what they were built with.
  refresh();
}

ChatPageView::~ChatPageView() {
  // The listeners go before anything is ended below. Inside this body the QPointers to the page
  // are still set, as they are cleared only in QObject's destructor, so a late change would
  // otherwise run refresh() on a page being taken apart.
  m_services.chat->removeListener(m_listeners.chat);
  if (m_sketches.surface) m_sketches.surface->changes().removeListener(m_listeners.sketches);
  leavePreviewResource();
  if (m_services.selectionChanges) {
    m_services.selectionChanges->removeListener(m_listeners.selection);
  }
  if (m_services.hostPresenceChanges) {
    m_services.hostPresenceChanges->removeListener(m_listeners.presence);
  }
  if (const auto& settings = m_services.composerContext.settings) {
    settings->removeListener(m_listeners.settings);
    // The page ends the settings provider it was given, while the chat merely loses its listener
    // and lives on for its other holders.
    settings->dispose();
  }
  // An open image dialog chose nothing; open sheets end unanswered.
  if (m_requests.photos) m_requests.photos->tryComplete({});
  // The map is moved out before the loop, so a callback that requests or closes a sheet cannot
  // change the container being walked.
  for (const auto& [request, closed] : std::exchange(m_requests.sheets, {})) {
    if (closed) closed(QVariant());
  }
  // The composer lets the session's controllers go before the session does.
  delete m_composer;
  m_composer = nullptr;
  if (m_session) m_session->dispose();
}

void ChatPageView::joinSketches() {
  if (!m_services.sketches) return;
  // The callback shares ownership of the composer controller instead of reaching it through the
  // page, so a sketch can still be handed over without asking whether the page exists.
  const std::shared_ptr<ChatComposerController> composer = m_services.composerController;
  m_sketches.surface = m_services.sketches(
      [composer](RivuSketch sketch, std::string conversationId) {
        return addToComposer(composer, std::move(sketch), std::move(conversationId));
      },
      this);
  if (!m_sketches.surface) return;
  const QPointer<ChatPageView> self(this);
  // Turns a surface method into a callback without arguments that looks up the page and its
  // surface at each call and does nothing when either is gone.
  const auto run = [self](void (SketchWorkspaceSurface::*action)()) {
    return [self, action] {
      if (self && self->m_sketches.surface) (self->m_sketches.surface->*action)();
    };
  };
  ChatComposerContext& composerContext = m_services.composerContext;
  // These assignments replace callbacks the services brought along, unlike fillDefaults(), which
  // fills only the empty ones. Without a sketch surface the services' own remain.
  composerContext.createSketch = run(&SketchWorkspaceSurface::create);
  composerContext.toggleSketchWorkspace = run(&SketchWorkspaceSurface::toggle);
  composerContext.attachSketch = run(&SketchWorkspaceSurface::attach);
  ChatHeaderView::Actions& header = m_services.headerActions;
  // Back from the area closes the sketch's messages first, when they show over it.
  header.leaveSketches = [self] {
    if (!self) return;
    if (self->m_session && self->m_session->sketchMessagesVisible()) {
      self->m_session->closeSketchMessages();
    } else if (self->m_sketches.surface) {
      self->m_sketches.surface->leave();
    }
  };
  header.retrySketchSave = run(&SketchWorkspaceSurface::retry);
  header.toggleSketchArchive = run(&SketchWorkspaceSurface::toggleArchive);
  m_listeners.sketches = m_sketches.surface->changes().addListener([self] {
    if (self) self->refresh();
  });
}

// Tells the session about the sketch area only when the pair of open and attachable changes: going
// from closed to open with attaching available passes on true and true, and a repeat of that pair
// ends at the comparison.
void ChatPageView::followSketches(const SketchWorkspaceChrome& chrome) {
  if (!m_session) return;
  const std::pair<bool, bool> state{chrome.open, chrome.attachAvailable};
  if (m_sketches.sessionState == state) return;
  // The pair is stored before the update. Should the session answer with a rebuild, the nested
  // refresh() finds the same pair here and stops, where it would otherwise call update() again.
  m_sketches.sessionState = state;
  m_session->update({.composerController = m_services.composerController,
                     .chat = m_services.chat,
                     .sketchWorkspaceOpen = chrome.open,
                     .sketchAttachmentAdapterPresent = chrome.attachAvailable,
                     .darkAppearance = m_services.darkTheme && m_services.darkTheme()});
}

// The names returned here are the keys by which the view picks its body. Anything but the preview
// resource and the sketch area gives the conversation.
QString ChatPageView::body() const {
  switch (m_metrics->body) {
    case ChatScreenMetrics::Body::previewResource:
      return QStringLiteral("previewResource");
    case ChatScreenMetrics::Body::sketchWorkspace:
      return QStringLiteral("sketchWorkspace");
    case ChatScreenMetrics::Body::conversation:
      break;
  }
  return QStringLiteral("conversation");
}

// Without a sketch surface the scope is null and the three view addresses below are empty URLs.
QObject* ChatPageView::sketchScope() const {
  return m_sketches.surface ? m_sketches.surface->viewObject() : nullptr;
}

QUrl ChatPageView::sketchBodyView() const {
  return m_sketches.surface ? m_sketches.surface->bodyView() : QUrl();
}

QUrl ChatPageView::sketchTitleFieldView() const {
  return m_sketches.surface ? m_sketches.surface->titleFieldView() : QUrl();
}

QUrl ChatPageView::sketchOverlayView() const {
  return m_sketches.surface ? m_sketches.surface->overlayView() : QUrl();
}

// Reads the chrome stored by the last refresh(), so messages the session still counts as visible
// do not show once the area is closed.
bool ChatPageView::sketchMessagesShown() const {
  return m_sketches.chrome.open && m_session && m_session->sketchMessagesVisible();
}

void ChatPageView::closeSketchMessages() {
  if (m_session) m_session->closeSketchMessages();
}

void ChatPageView::fillDefaults() {
  // Each default is set only where the services left the callback empty, and each looks up the
  // page when it is called.
  const QPointer<ChatPageView> self(this);
  ChatHeaderView::Actions& header = m_services.headerActions;
  // The panes beside the page are the workspace's: the view passes the toggle on.
  if (!header.toggleLeftPane) {
    header.toggleLeftPane = [self] {
      // Pane 0 is the left one and pane 1, below, the right one.
      if (self) Q_EMIT self->paneToggleRequested(0);
    };
  }
  if (!header.toggleRightPane) {
    header.toggleRightPane = [self] {
      if (self) Q_EMIT self->paneToggleRequested(1);
    };
  }
  if (!header.showTicketSettings) {
    header.showTicketSettings = [self] {
      // The ticket is read at the moment of the call, so the same callback serves whichever ticket
      // is shown by then.
      if (self && self->m_ticket.current && self->m_services.showTicketSettings) {
        self->m_services.showTicketSettings(*self->m_ticket.current);
      }
    };
  }
  if (!header.closePreviewResource) {
    header.closePreviewResource = [self] {
      if (self) self->closePreviewResource();
    };
  }
  if (!m_services.photoDialog) {
    m_services.photoDialog = [self](int) -> QCoro::Task<std::vector<MediaFile>> {
      if (!self) co_return std::vector<MediaFile>{};
      // The future is held in the coroutine, so the wait needs nothing from the page. It ends with
      // the user's files, or with an empty list when a newer request replaces this one or the page
      // is destroyed.
      const Future<std::vector<MediaFile>> chosen = self->requestPhotos();
      co_return co_await chosen;
    };
  }
}

Future<std::vector<MediaFile>> ChatPageView::requestPhotos() {
  // One dialog at a time: an earlier request that is still open chose nothing.
  if (m_requests.photos) m_requests.photos->tryComplete({});
  m_requests.photos.emplace();
  // The future is taken before the signal goes out: a directly connected receiver may call
  // answerPhotos() at once, which resets m_requests.photos.
  Future<std::vector<MediaFile>> chosen = m_requests.photos->future();
  Q_EMIT photoDialogRequested();
  return chosen;
}

void ChatPageView::requestSheet(const QUrl& view, const QVariantMap& properties,
                                const QVariantMap& options, SheetClosed closed) {
  // The running number ties an answer to its sheet when several are open. The callback is stored
  // under it before the signal, since the answer may arrive while the signal is still being
  // delivered.
  const int request = ++m_requests.sheetCount;
  m_requests.sheets.emplace(request, std::move(closed));
  Q_EMIT sheetRequested(view, properties, options, request);
}

void ChatPageView::sheetClosed(int request, const QVariant& value) {
  const auto found = m_requests.sheets.find(request);
  // An unknown number, such as a second close of the same sheet, is ignored, so a callback runs at
  // most once.
  if (found == m_requests.sheets.end()) return;
  // The entry is taken out of the map before the callback runs, which leaves the callback free to
  // request another sheet.
  const SheetClosed closed = std::move(found->second);
  m_requests.sheets.erase(found);
  if (closed) closed(value);
}

void ChatPageView::answerPhotos(const QList<QUrl>& files) {
  // An answer that comes after the request was settled has nobody waiting and is dropped.
  if (!m_requests.photos) return;
  std::vector<MediaFile> chosen;
  for (const QUrl& file : files) {
    // A local file such as /pictures/cat.png gives that path and the name cat.png; a web address
    // is skipped. If nothing local remains, the waiting caller gets an empty list, the same as for
    // no choice.
    if (!file.isLocalFile()) continue;
    const QString path = file.toLocalFile();
    chosen.push_back({.path = path.toStdString(), .name = file.fileName().toStdString()});
  }
  // The completer is copied and the member cleared before completing, so code resumed by the
  // answer can start a new request without having it reset here.
  const Completer<std::vector<MediaFile>> request = *m_requests.photos;
  m_requests.photos.reset();
  request.tryComplete(std::move(chosen));
}

// The page may be destroyed during any wait, so after the recovery step members are reached
// through self and not through this.
QCoro::Task<void> ChatPageView::retryMessage(RivuMessage message) {
  const QPointer<ChatPageView> self(this);
  // Only a failure that calls for choosing a folder goes through recovery first, and only if the
  // services offer it; other messages are retried directly.
  if (RivuSourceReadinessException::needsFolderSelection(message.failureMessage) &&
      m_services.recoverProjectSource) {
    // The project id is noted before the wait. If the user has moved from project A to project B
    // by the time recovery ends, the retry is given up instead of running against B.
    const std::string projectId = m_services.chat->state()->selectedProjectId();
    // A copy of the function is kept in the coroutine, because the one in m_services goes away
    // with the page.
    const auto recover = m_services.recoverProjectSource;
    const bool ready = co_await recover();
    // The order counts: the page must be known to exist before its chat is asked anything.
    if (!ready || !self || self->m_services.chat->isDisposed()) co_return;
    if (self->m_services.chat->state()->selectedProjectId() != projectId) co_return;
  }
  if (!self) co_return;
  // The local shared pointer keeps the session alive until the retry is done, even if the page
  // drops its own; the chat in the other branch is held the same way.
  if (const std::shared_ptr<ChatSessionBinding> session = self->m_session) {
    co_await session->retryMessage(std::move(message));
  } else {
    const std::shared_ptr<ChatProviderImpl> chat = self->m_services.chat;
    co_await chat->retryMessage(std::move(message));
  }
}

QObject* ChatPageView::header() const {
  return m_parts.header;
}

QObject* ChatPageView::timeline() const {
  return m_parts.timeline;
}

QObject* ChatPageView::composer() const {
  return m_composer;
}

void ChatPageView::setWindowWidth(double width) {
  // An unchanged value must not refresh, because refresh() emits changed(), and a view that sets
  // the width again in response would go round without end. The other setters keep the same rule.
  if (width == m_windowWidth) return;
  m_windowWidth = width;
  refresh();
}

void ChatPageView::setKeyboardInset(double inset) {
  if (inset == m_keyboardInset) return;
  m_keyboardInset = inset;
  refresh();
}

// Takes the member itself by reference, so one function can serve several boolean properties with
// the same compare, store and refresh.
void ChatPageView::setFlag(bool& flag, bool value) {
  if (flag == value) return;
  flag = value;
  refresh();
}

// The width comes from the metrics, so refresh() must call this after deciding them. A pane is
// closed only when it is neither docked nor open: an undocked left pane that is open gives
// leftPaneClosed as false.
ChatHeaderPlace ChatPageView::workspacePlace() const {
  if (!m_insideWorkspace) return ChatHeaderPlace{.rightPaneClosed = true};
  // A wide workspace can dock its left pane again.
  return ChatHeaderPlace{.insideWorkspace = true,
                         .workspaceWide = m_metrics->wide,
                         .leftPaneDockable = m_metrics->wide,
                         .leftPaneClosed = !m_leftPaneDocked && !m_leftPaneOpen,
                         .leftPaneDocked = m_leftPaneDocked,
                         .rightPaneClosed = !m_rightPaneDocked && !m_rightPaneOpen,
                         .rightPaneDocked = m_rightPaneDocked};
}

void ChatPageView::setSafeAreaBottom(double padding) {
  if (padding == m_safeAreaBottom) return;
  m_safeAreaBottom = padding;
  refresh();
}

// This getter and those below return what the last refresh() decided. It stores the metrics before
// it emits changed(), so a view reading them in response sees the new values together.
bool ChatPageView::wide() const {
  return m_metrics->wide;
}
bool ChatPageView::hasConversation() const {
  return m_metrics->hasConversation;
}
bool ChatPageView::composerShown() const {
  return m_metrics->composer;
}
double ChatPageView::contentTopPadding() const {
  return m_metrics->contentTopPadding;
}
double ChatPageView::contentBottomPadding() const {
  return m_metrics->contentBottomPadding;
}
double ChatPageView::composerInset() const {
  return m_metrics->composerInset;
}
double ChatPageView::bottomInset() const {
  return m_metrics->bottomInset;
}
bool ChatPageView::edgeFade() const {
  return m_metrics->edgeFade;
}
double ChatPageView::edgeFadeTop() const {
  return m_metrics->edgeFadeTop;
}
double ChatPageView::edgeFadeBottom() const {
  return m_metrics->edgeFadeBottom;
}

QString ChatPageView::content() const {
  switch (m_metrics->content) {
    case ChatScreenMetrics::Content::conversation:
      return QStringLiteral("conversation");
    case ChatScreenMetrics::Content::loading:
      return QStringLiteral("loading");
    case ChatScreenMetrics::Content::empty:
      break;
  }
  return QStringLiteral("empty");
}

QVariantMap ChatPageView::texts() const {
  // The texts are resolved anew on each call, which requires a resolver to be set.
  const auto text = [this](ChatString value) {
    return QString::fromStdString(localized(value).resolve(*m_services.resolver));
  };
  return {{QStringLiteral("loading"), text(ChatString::loadingConversation)},
          {QStringLiteral("syncing"), text(ChatString::syncingMessages)},
          {QStringLiteral("createProject"), text(ChatString::createProject)},
          {QStringLiteral("explanation"), text(ChatString::projectExplanation)},
          {QStringLiteral("ready"), QStringLiteral("Desktop app ready")},
          {QStringLiteral("offline"), QStringLiteral("Desktop app is offline")},
          {QStringLiteral("create"), QStringLiteral("Create project")},
          // The image types the composer's photos read (MediaImageReader's own).
          {QStringLiteral("photoFilter"),
           QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.heic *.heif *.webp)")}};
}

// Takes the height the view measured and feeds it back into the metrics. With a session the height
// is recorded there, and only the form without one stores it here and refreshes itself.
void ChatPageView::reportComposerHeight(double height) {
  if (!std::isfinite(height) || height <= 0) return;
  const bool wide = m_metrics->wide;
  if (m_session) {
    if (wide) {
      m_session->recordWorkspaceComposerSize(height, true);
    } else {
      m_session->recordPhoneChatChromeSize(height, m_metrics->bottomInset);
    }
    return;
  }
  // A missing stored height is not near anything, so the first report is taken. Later ones within
  // the tolerance are dropped, which stops tiny differences from bouncing between layout and
  // refresh().
  const auto near = [](const std::optional<double>& stored, double value) {
    return stored && std::abs(*stored - value) < ChatSessionBinding::kHeightTolerance;
  };
  if (wide) {
    // The height counts as known only if it was also measured in the wide layout.
    if (m_own.workspaceComposerWide == true && near(m_own.workspaceComposerHeight, height)) return;
    m_own.workspaceComposerHeight = height;
    m_own.workspaceComposerWide = true;
  } else {
    // The bottom inset is taken off before storing: a height of 120 with an inset of 34 is kept as
    // 86. A height that is no larger than the inset leaves nothing to store and is ignored.
    const double chrome = height - m_metrics->bottomInset;
    if (chrome <= 0 || near(m_own.phoneChromeHeight, chrome)) return;
    m_own.phoneChromeHeight = chrome;
  }
  refresh();
}

void ChatPageView::createProject() {
  if (m_services.openNewProject) m_services.openNewProject();
}

// The composer gets the first chance to use the step back, then the header if its leading control
// is a back button. A false result leaves the step to the caller.
bool ChatPageView::handleBack() {
  if (m_composer && m_composer->handleBack()) return true;
  if (m_parts.header->leading() != QStringLiteral("back")) return false;
  m_parts.header->trigger(m_parts.header->leadingKey());
  return true;
}

// Compares with the readiness the page last showed and emits only on a difference, without
// deciding the metrics or touching the header and composer.
void ChatPageView::refreshHostReady() {
  if (m_services.chat->isDisposed()) return;
  const bool ready = hostReadyNow(m_services);
  if (ready == m_hostReady) return;
  m_hostReady = ready;
  Q_EMIT changed();
}

// Brings the whole page in line with the chat in a fixed order: sketch chrome, metrics, ticket,
// header, composer, signal, session. After the chat is disposed it does nothing, and the page
// keeps its last values.
void ChatPageView::refresh() {
  const std::shared_ptr<ChatProviderImpl>& chat = m_services.chat;
  if (chat->isDisposed()) return;
  // The state is fetched once and held to the end, so project, conversation and ticket are all
  // read from the same one.
  const ChatProviderImpl::StatePtr state = chat->state();
  const std::optional<RivuProject> project = state->project();
  // The chrome is stored first because the metrics, header and composer below all read it, as does
  // sketchMessagesShown() later.
  m_sketches.chrome = m_sketches.surface ? m_sketches.surface->chrome() : SketchWorkspaceChrome{};
  const std::optional<std::string> resourceLabel = openPreviewResource();
  ChatScreenInputs inputs{.windowWidth = m_windowWidth,
                          .hasProject = project.has_value(),
                          .hasSelectedProjectId = !state->selectedProjectId().empty(),
                          .hasSelectedConversationId = !state->selectedConversationId().empty(),
                          .isSynchronizing = state->isSynchronizing(),
                          .hasPreviewResource = resourceLabel.has_value(),
                          .sketchWorkspaceOpen = m_sketches.chrome.open,
                          .keyboardInset = m_keyboardInset,
                          .safeAreaBottom = m_safeAreaBottom};
  if (m_session) {
    // The measured heights come from the session when there is one, and otherwise from what
    // reportComposerHeight() stored in m_own.
    inputs.phoneChromeHeight = m_session->phoneChromeHeight();
    inputs.workspaceComposerHeight = m_session->workspaceComposerHeight();
    inputs.workspaceComposerWide = m_session->workspaceComposerWide();
  } else {
    inputs.phoneChromeHeight = m_own.phoneChromeHeight;
    inputs.workspaceComposerHeight = m_own.workspaceComposerHeight;
    inputs.workspaceComposerWide = m_own.workspaceComposerWide;
  }
  *m_metrics = ChatScreenMetrics::decide(inputs);
  m_hostReady = hostReadyNow(m_services);

  // A ticket's conversation names its ticket; the board's copy is the fresher one.
  std::optional<RivuTicket> ticket;
  // A conversation that belongs to no ticket gives no id, and the page then shows no ticket.
  if (const auto ticketId = ChatSessionBinding::sketchTargetTicketId(
          state->selectedProjectId(), state->selectedConversationId())) {
    ticket = ChatSelection::currentTicket(chat->ticketById(*ticketId), state->tickets());
  }
  m_ticket.current = ticket;
  const std::string ticketId = ticket ? ticket->id : std::string();
  // An empty id stands for no ticket, which matches the binding as it was constructed. The binding
  // hears only of a different id, while changed details of the same ticket go to the header and
  // composer.
  if (ticketId != m_ticket.boundId) {
    m_ticket.boundId = ticketId;
    m_parts.binding->setTicket(ticket);
  }

  // The header inputs are built from a reference to the ticket, so this has to come before the
  // ticket is moved into the composer's context.
  ChatHeaderView::Inputs header = chatHeaderInputs(
      {.chat = *chat, .state = *state, .ticket = ticket, .sketch = m_sketches.chrome},
      workspacePlace(), m_services);
  header.place.desktopLayout = m_metrics->wide;
  // Over the sketch workspace the header names no resource.
  header.place.hasPreviewResource = resourceLabel.has_value() && !m_sketches.chrome.open;
  header.resourceHostLabel = resourceLabel.value_or(std::string());
  m_parts.header->update(std::move(header));
  if (m_composer) {
    ChatComposerContext context = m_services.composerContext;
    context.ticket = std::move(ticket);
    context.sketchWorkspaceOpen = m_sketches.chrome.open;
    context.sketchAdapterPresent = m_sketches.chrome.attachAvailable;
    context.sketchCanAttach = m_sketches.chrome.canAttach;
    context.hasTicketChoices = m_services.hasTicketChoices && m_services.hasTicketChoices();
    // The constructor creates the composer only after the session, so having a composer stands for
    // having both.
    m_composer->setState(ChatComposerSession::state(*m_session, context));
  }
  Q_EMIT changed();
  // This comes last, since the session may call for a rebuild in return; a nested refresh() then
  // starts after this one has written everything.
  followSketches(m_sketches.chrome);
}

}  // namespace trevix
