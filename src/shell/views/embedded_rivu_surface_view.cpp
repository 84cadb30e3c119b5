/*
 * Keeps a workspace view, its hosts and its panes in step with the feature bindings of a preview.
 * setPreview() connects the preview's signals and then calls follow(), which compares the bindings
 * it gets with those in use and rebuilds everything when they differ. release() takes the old
 * surface down, both before a rebuild and on destruction.
 */
#include "shell/views/embedded_rivu_surface_view.h"

#include "gateway/workspace/rivu_gateway.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/views/hosts_view.h"
#include "shell/views/workspace_view.h"

namespace trevix {

EmbeddedRivuSurfaceView::EmbeddedRivuSurfaceView(QObject* parent) : QObject(parent) {}

EmbeddedRivuSurfaceView::~EmbeddedRivuSurfaceView() {
  release();
}

void EmbeddedRivuSurfaceView::setPreview(QObject* preview) {
  // An object of another type counts as no preview, just like null.
  auto* appPreview = qobject_cast<AppPreview*>(preview);
  if (appPreview == m_preview) return;
  // Without this the former preview would go on driving this view.
  if (m_preview) disconnect(m_preview, nullptr, this, nullptr);
  m_preview = appPreview;
  if (m_preview) {
    connect(m_preview, &AppPreview::themeModeChanged, this, &EmbeddedRivuSurfaceView::themeChanged);
    connect(m_preview, &AppPreview::workspaceChanged, this, &EmbeddedRivuSurfaceView::follow);
    // Qt clears guarded pointers before it emits destroyed, so follow() then finds no preview and
    // releases the surface.
    connect(m_preview, &QObject::destroyed, this, &EmbeddedRivuSurfaceView::follow);
  }
  Q_EMIT previewChanged();
  Q_EMIT themeChanged();
  follow();
}

QObject* EmbeddedRivuSurfaceView::workspace() const {
  return m_workspace.data();
}

void EmbeddedRivuSurfaceView::follow() {
  // Making the workspace announces it; this call takes it up.
  if (m_following) return;
  m_following = true;
  // Building the surface asks for the workspace again, which retries the runtime's gateway.
  std::shared_ptr<AppFeatureBindings> features;
  std::shared_ptr<AppPreviewWorkspace> made = m_preview ? m_preview->rivuProvider() : nullptr;
  m_following = false;
  if (made) features = made->features();
  // The same bindings, or none before and after, keep the present surface and announce nothing.
  if (features == m_features) return;
  // Must come before the assignment below, since release() also clears m_features.
  release();
  m_features = features;
  if (m_features) {
    // The hosts are optional: without a factory the workspace view is built alone and hosts()
    // stays null.
    if (const ClientHostsContainer::HostsFactory makeHosts = made->hostsFactory()) {
      m_hosts = ClientHostsContainer::create(m_features->agents(), makeHosts);
      m_hostsView = new HostsView(m_hosts->hosts(), this);
    }
    const std::shared_ptr<RivuGateway> gateway = m_features->gateway();
    const WorkPane& workPane = m_preview->workPane();
    const ChatPane& chatPane = m_preview->chatPane();
    WorkspaceView::Activity activity;
    // A pane that brings no activity factory leaves its part of the activity unset.
    if (workPane.activity) activity.work = workPane.activity(m_features);
    if (workPane.previewActivity) activity.preview = workPane.previewActivity(m_features);
    // Caching is off in a preview: signing out leaves no account cache behind.
    m_workspace = new WorkspaceView(m_features, std::move(activity),
                                    {.signOut = [gateway]() -> QCoro::Task<void> {
                                       if (gateway) co_await gateway->signOut();
                                     },
                                     .clearAccountCache = {}},
                                    this);
    if (m_hosts) m_workspace->setHosts(m_hosts->hosts(), m_hostsView);
    // No image caches: a preview has no account. The chat header's toggle is the preview's.
    const PaneInputs panes{.features = m_features,
                           .toggleTheme = [this] { toggleTheme(dark()); },
                           .darkTheme = [this] { return dark(); }};
    // The panes come last because their factories are given the finished workspace view.
    if (workPane.makeScope) {
      m_workspace->setWorkPane(workPane.view, workPane.makeScope(panes, m_workspace));
    }
    if (chatPane.makePage) {
      m_workspace->setChatPane(chatPane.view, chatPane.makePage(panes, m_workspace));
    }
  }
  // Sent after a teardown without a rebuild too, so QML learns that workspace() is now null.
  Q_EMIT workspaceChanged();
}

void EmbeddedRivuSurfaceView::release() {
  // The views that still show them let go on the next turn; the hosts stop now.
  if (m_workspace) m_workspace->deleteLater();
  // Cleared at once although the view lives until the event loop deletes it, so workspace() no
  // longer hands it out and follow() can build a new one.
  m_workspace = nullptr;
  if (m_hostsView) m_hostsView->deleteLater();
  m_hostsView = nullptr;
  if (m_hosts) m_hosts->dispose();
  m_hosts = nullptr;
  m_features = nullptr;
}

void EmbeddedRivuSurfaceView::toggleTheme(bool paletteDark) {
  if (m_preview) {
    // The mode is not stored here; a change of it comes back through themeModeChanged.
    m_preview->updateThemeMode(paletteDark ? AppPreview::ThemeMode::light
                                           : AppPreview::ThemeMode::dark);
  }
}

}  // namespace trevix
