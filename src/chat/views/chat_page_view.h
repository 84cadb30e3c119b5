#pragma once

// The chat pane for QML: one chat session over the account's draft persistence, the screen's
// form, content and insets from the window width and the measured composer, the conversation's
// timeline, the header, the composer over the session, and the texts of the loading and empty
// states. It rebuilds on each notification of the chat provider and of the session.
//
// Lifetime: made for one account's workspace and owned by it (QObject parent); it owns its
// session, which it disposes when destroyed, and its header, timeline and composer objects. It
// holds the chat provider strongly only through the session and the timeline binding, which stop
// with it. The clock, the log and the resolver must outlive it. Runs on the GUI thread.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "chat/messages/attachment_image_provider.h"
#include "chat/views/chat_composer_session.h"
#include "chat/views/chat_header_view.h"
#include "shell/views/preview_resource_surface.h"
#include "shell/views/sketch_workspace_surface.h"
#include "media/system_media_photo_picker.h"
#include "models/rivu_project.h"
#include "models/rivu_ticket.h"
#include "shell/launch/work_defaults_guard.h"
#include "shell/views/ticket_history_surface.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChatComposerController;
class ChatComposerModel;
class ChatProviderImpl;
class ChatSessionBinding;
class Clock;
class ComposerDraftPersistenceImpl;
class ConversationTimelineBinding;
class ConversationTimelineModel;
class DebugLog;
class MemoryImageCache;
class PluginMediaCameraSession;
struct RivuMessage;
class StringResolver;
struct ChatScreenMetrics;
struct RivuHostPresence;

namespace internal {

// What the page listens to; the sketch area's listener is made with the area.
struct ChatPageListeners {
  std::uint64_t chat = 0;
  std::uint64_t settings = 0;
  std::uint64_t selection = 0;
  std::uint64_t sketches = 0;
  std::uint64_t presence = 0;
};

// The composer's measurements as the page keeps them when it has no session.
struct ChatPageMeasurements {
  std::optional<double> phoneChromeHeight;
  std::optional<double> workspaceComposerHeight;
  std::optional<bool> workspaceComposerWide;
};

// The page's own parts over the chat.
struct ChatPageParts {
  ChatHeaderView* header = nullptr;
  ConversationTimelineModel* timeline = nullptr;
  ConversationTimelineBinding* binding = nullptr;
};

// The preview resource the page shows in place of its conversation, when the composition gives
// one: the surface (a child of the page) and the page's listener on it.
class ChatPagePreviewResource {
 public:
  QObject* previewResourceScope() const { return m_surface ? m_surface->viewObject() : nullptr; }

 protected:
  void joinPreviewResource(const PreviewResourceSurfaceFactory& factory, QObject* page,
                           std::function<void()> rebuild);
  void leavePreviewResource();
  // The open resource's host label; none while none is open.
  std::optional<std::string> openPreviewResource() const;
  void closePreviewResource();

 private:
  PreviewResourceSurface* m_surface = nullptr;
  std::uint64_t m_listener = 0;
};

// The Sketches area of the page, its chrome as last read, and the sketch values the session was
// last given.
struct ChatPageSketches {
  SketchWorkspaceSurface* surface = nullptr;
  SketchWorkspaceChrome chrome;
  std::optional<std::pair<bool, bool>> sessionState;
};

// What the page asked of its view and awaits: sheets by request, and the image dialog.
struct ChatPageRequests {
  std::map<int, std::function<void(const QVariant& value)>> sheets;
  int sheetCount = 0;
  std::optional<Completer<std::vector<MediaFile>>> photos;
};

// The shown ticket as the board knows it, and the id the timeline was last given.
struct ChatPageTicket {
  std::optional<RivuTicket> current;
  std::string boundId;
};

}  // namespace internal

class ChatPageView final : public QObject, public internal::ChatPagePreviewResource {
  Q_OBJECT
  // From the view: the window and the workspace around the pane.
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY changed)
  Q_PROPERTY(double keyboardInset MEMBER m_keyboardInset WRITE setKeyboardInset NOTIFY changed)
  Q_PROPERTY(double safeAreaBottom MEMBER m_safeAreaBottom WRITE setSafeAreaBottom NOTIFY changed)
  // The workspace's panes around the pane, while it lies in a workspace scaffold.
  Q_PROPERTY(bool insideWorkspace MEMBER m_insideWorkspace WRITE setInsideWorkspace NOTIFY changed)
  Q_PROPERTY(bool leftPaneDocked MEMBER m_leftPaneDocked WRITE setLeftPaneDocked NOTIFY changed)
  Q_PROPERTY(bool leftPaneOpen MEMBER m_leftPaneOpen WRITE setLeftPaneOpen NOTIFY changed)
  Q_PROPERTY(bool rightPaneDocked MEMBER m_rightPaneDocked WRITE setRightPaneDocked NOTIFY changed)
  Q_PROPERTY(bool rightPaneOpen MEMBER m_rightPaneOpen WRITE setRightPaneOpen NOTIFY changed)
  Q_PROPERTY(QObject* header READ header CONSTANT)
  Q_PROPERTY(QObject* timeline READ timeline CONSTANT)
  // The ChatComposerModel over the session; none without a draft persistence.
  Q_PROPERTY(QObject* composer READ composer CONSTANT)
  Q_PROPERTY(bool wide READ wide NOTIFY changed)
  Q_PROPERTY(bool hasConversation READ hasConversation NOTIFY changed)
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(bool composerShown READ composerShown NOTIFY changed)
  Q_PROPERTY(double contentTopPadding READ contentTopPadding NOTIFY changed)
  Q_PROPERTY(double contentBottomPadding READ contentBottomPadding NOTIFY changed)
  Q_PROPERTY(double composerInset READ composerInset NOTIFY changed)
  Q_PROPERTY(double bottomInset READ bottomInset NOTIFY changed)
  Q_PROPERTY(bool edgeFade READ edgeFade NOTIFY changed)
  Q_PROPERTY(double edgeFadeTop READ edgeFadeTop NOTIFY changed)
  Q_PROPERTY(double edgeFadeBottom READ edgeFadeBottom NOTIFY changed)
  Q_PROPERTY(bool hostReady READ hostReady NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  // What fills the body: "conversation", "sketchWorkspace" or "previewResource".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  // The Sketches area: its object and views (none without the sketches feature), and whether the
  // sketch's messages show over it.
  Q_PROPERTY(QObject* sketchScope READ sketchScope CONSTANT)
  Q_PROPERTY(QUrl sketchBodyView READ sketchBodyView CONSTANT)
  Q_PROPERTY(QUrl sketchTitleFieldView READ sketchTitleFieldView CONSTANT)
  Q_PROPERTY(QUrl sketchOverlayView READ sketchOverlayView CONSTANT)
  Q_PROPERTY(bool sketchMessagesShown READ sketchMessagesShown NOTIFY changed)
  // The open preview resource's object, which names its own `view` (none without the preview
  // feature).
  Q_PROPERTY(QObject* previewResourceScope READ previewResourceScope CONSTANT)

 public:
  struct Services {
    std::shared_ptr<ChatProviderImpl> chat;
    // None (or no log) makes no session: no composer, and its measurements stay in the page.
    std::shared_ptr<ComposerDraftPersistenceImpl> persistence{};
    std::shared_ptr<ChatComposerController> composerController{};
    std::shared_ptr<const StringResolver> resolver;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
    ChatHeaderView::Actions headerActions{};
    std::function<void()> openNewProject{};
    // The composer's project failure notice (the projects feature's view).
    QUrl projectFailureNotice{};
    // The composer's AI-mode button (the agent preferences feature's view).
    QUrl aiModeButton{};
    // The header's project mark: the projects feature's view (with a `look` property) and the
    // look of a project (empty without one).
    QUrl projectMarkView{};
    std::function<QVariantMap(const std::optional<RivuProject>& project)> projectMark{};
    std::function<std::optional<RivuHostPresence>()> hostPresence{};
    // Where host presence changes are heard (the account's availability provider).
    std::shared_ptr<Listenable> hostPresenceChanges{};
    std::function<bool()> darkTheme{};
    // The opened ticket shows its work (the ticket selection's work presentation).
    std::function<bool()> showsWork{};
    // Whether tickets with active work exist for the composer's ticket button.
    std::function<bool()> hasTicketChoices{};
    // The ticket selection's changes, which the page follows as it follows the chat's.
    std::shared_ptr<Listenable> selectionChanges{};
    // The iteration rows of a ticket's conversation, from the board.
    TicketHistorySurface ticketHistory{};
    // A new camera session for each opening of the composer camera; none offers no camera.
    std::function<std::shared_ptr<PluginMediaCameraSession>()> cameras{};
    // What the chat context gives the composer; the page fills in the visible ticket.
    ChatComposerContext composerContext{};
    // The Sketches area of the page; none leaves the sketch actions empty.
    SketchWorkspaceSurfaceFactory sketches{};
    // The preview resource shown in place of the conversation; none never shows one.
    PreviewResourceSurfaceFactory previewResource{};
    // Where a tapped link of the timeline opens; none opens nothing.
    std::function<void(std::string link)> openLink{};
    // The timeline's attachment images; none shows only data addresses.
    std::function<QString(const AttachmentImageSource&)> imageUrl{};
    // The engine's memory images, where the composer's pending images are registered; none shows
    // them by their data addresses.
    std::weak_ptr<MemoryImageCache> memoryImages{};
    // The request images of proposal cards (a TicketRequestEvidenceImages, a child of `parent`);
    // none shows them as unavailable.
    std::function<QObject*(QObject* parent)> evidenceImages{};
    // The card a reply that no agent backend could take shows in place of its text: a component
    // with a `card` property, and the object (a child of `parent`); none shows the reply's text.
    QUrl backendUnavailableView{};
    std::function<QObject*(QObject* parent)> backendUnavailableCard{};
    // What a send awaits before it goes out (the automatic-merging consent); none lets it go.
    WorkDefaultsGuard workDefaultsGuard{};
    // The desktop's image dialog; none asks the page's view for its own (photoDialogRequested).
    SystemMediaPhotoPicker::Dialog photoDialog{};
    // Makes sure the project has its folder on this machine before a retry that needs one; none
    // retries at once.
    std::function<QCoro::Task<bool>()> recoverProjectSource{};
    // Opens the ticket's settings sheet (the header's ticket settings, and the AI-mode control
    // while a ticket shows); none opens nothing.
    std::function<void(RivuTicket ticket)> showTicketSettings{};
  };
  // Answers a sheet the page asked for once it has closed: its route's value, or nothing when it
  // could not open.
  using SheetClosed = std::function<void(const QVariant& value)>;

  ChatPageView(Services services, QObject* parent = nullptr);
  ~ChatPageView() override;

  double windowWidth() const { return m_windowWidth; }
  void setWindowWidth(double width);
  void setKeyboardInset(double inset);
  void setSafeAreaBottom(double padding);
  void setInsideWorkspace(bool inside) { setFlag(m_insideWorkspace, inside); }
  void setLeftPaneDocked(bool docked) { setFlag(m_leftPaneDocked, docked); }
  void setLeftPaneOpen(bool open) { setFlag(m_leftPaneOpen, open); }
  void setRightPaneDocked(bool docked) { setFlag(m_rightPaneDocked, docked); }
  void setRightPaneOpen(bool open) { setFlag(m_rightPaneOpen, open); }
  QObject* header() const;
  QObject* timeline() const;
  QObject* composer() const;
  ChatComposerModel* composerModel() const { return m_composer; }
  const ChatScreenMetrics& metrics() const { return *m_metrics; }
  bool wide() const;
  bool hasConversation() const;
  QString content() const;
  bool composerShown() const;
  double contentTopPadding() const;
  double contentBottomPadding() const;
  double composerInset() const;
  double bottomInset() const;
  bool edgeFade() const;
  double edgeFadeTop() const;
  double edgeFadeBottom() const;
  bool hostReady() const { return m_hostReady; }
  QVariantMap texts() const;
  ChatSessionBinding* session() const { return m_session.get(); }
  QString body() const;
  QObject* sketchScope() const;
  QUrl sketchBodyView() const;
  QUrl sketchTitleFieldView() const;
  QUrl sketchOverlayView() const;
  bool sketchMessagesShown() const;
  SketchWorkspaceSurface* sketches() const { return m_sketches.surface; }
  // The services the page runs with, its own defaults filled in.
  const Services& services() const { return m_services; }

  // The composer's measured height in the current form.
  Q_INVOKABLE void reportComposerHeight(double height);
  Q_INVOKABLE void createProject();
  // A back navigation: the composer's camera closes first, else the header's way back runs;
  // whether the page took it.
  Q_INVOKABLE bool handleBack();
  // The thread overlay was pulled away: the sketch's messages close.
  Q_INVOKABLE void closeSketchMessages();
  // Asks the page's view to open the sheet `view` (a component) with these properties and the
  // sheet's options (its maximum height fraction); `closed` hears when it has gone.
  void requestSheet(const QUrl& view, const QVariantMap& properties,
                    const QVariantMap& options = {}, SheetClosed closed = {});
  // The view's answer for the sheet of request `request`.
  Q_INVOKABLE void sheetClosed(int request, const QVariant& value);
  // The shown ticket (a ticket's conversation), as the board knows it now.
  const std::optional<RivuTicket>& currentTicket() const { return m_ticket.current; }
  // The answer of the page's own image dialog: the chosen files, none when cancelled.
  Q_INVOKABLE void answerPhotos(const QList<QUrl>& files);
  void refresh();
  // Retries a failed message: after the project's folder when its failure asks for one.
  QCoro::Task<void> retryMessage(RivuMessage message);

 Q_SIGNALS:
  void changed();
  // The header asks the workspace to open or close a pane: 0 the left one, 1 the right one.
  void paneToggleRequested(int pane);
  // The page's own image dialog should open (several images); answered by answerPhotos().
  void photoDialogRequested();
  void sheetRequested(const QUrl& view, const QVariantMap& properties, const QVariantMap& options,
                      int request);

 private:
  Services m_services;
  std::shared_ptr<ChatSessionBinding> m_session;
  internal::ChatPageParts m_parts;
  ChatComposerModel* m_composer = nullptr;
  internal::ChatPageListeners m_listeners;
  void setFlag(bool& flag, bool value);
  ChatHeaderPlace workspacePlace() const;
  void joinSketches();
  void followSketches(const SketchWorkspaceChrome& chrome);

  internal::ChatPageSketches m_sketches;
  void fillDefaults();
  void refreshHostReady();
  Future<std::vector<MediaFile>> requestPhotos();

  internal::ChatPageRequests m_requests;
  internal::ChatPageTicket m_ticket;
  double m_windowWidth = 0;
  bool m_insideWorkspace = false;
  bool m_leftPaneDocked = false;
  bool m_leftPaneOpen = false;
  bool m_rightPaneDocked = false;
  bool m_rightPaneOpen = false;
  double m_keyboardInset = 0;
  double m_safeAreaBottom = 0;
  // Kept here only without a session.
  internal::ChatPageMeasurements m_own;
  std::unique_ptr<ChatScreenMetrics> m_metrics;
  bool m_hostReady = false;
};

}  // namespace trevix
