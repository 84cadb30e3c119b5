/*
 * Gathers the right pane's state for QML from the account's features, the values the views report
 * and the panes that features bring. Changes to the features, the reported values, the selected
 * tab or the work pane lead to synchronize(), which rebuilds the stored plan and emits changed();
 * most getters just read that plan or the navigation provider. The settings sheet is separate: it
 * is made anew for each opening, owned here, and held through a pointer that clears itself when
 * the sheet is destroyed.
 */
#include "shell/views/workspace_view.h"

#include "base/enum_names.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"
#include "shell/workspace/workspace_overlay_style.h"

namespace trevix {

namespace {

QString workspaceText(const StringValue& value) {
  return QString::fromStdString(value.resolve(AppStringResolver()));
}

// These are the same enum names that selectRightTab() parses, so a name read from rightTab or
// unseenTabs can be passed back to it.
QString workspaceTabName(RightTab tab) {
  return QString::fromUtf8(std::string(enumName(tab)).c_str());
}

}  // namespace

WorkspaceView::WorkspaceView(std::shared_ptr<AppFeatureBindings> features, Activity activity,
                             SignOutProviderImpl::Services signOut, QObject* parent)
    : QObject(parent),
      m_features(std::move(features)),
      m_activity(std::move(activity)),
      m_signOut(std::move(signOut)) {
  // The callback holds a bare this, so the destructor has to remove the listener while the change
  // source can still be used.
  m_listener = m_features->changes().addListener([this] { synchronize(); });
  synchronize();
}

WorkspaceView::~WorkspaceView() {
  if (m_settings) {
    // The account goes (signed out from the sheet, or replaced) while its sheet is open: the sheet
    // stands on the window's navigator, which stays, so it is told to close first.
    Q_EMIT m_settings->closeRequested();
    // Deleted here because ~QObject would delete this child only after the members, m_features
    // among them, are gone. If a closeRequested handler already called closeSettings(), the
    // pointer is null and the delete does nothing.
    delete m_settings.data();
  }
  if (!m_features->isDisposed()) m_features->changes().removeListener(m_listener);
}

void WorkspaceView::setUsagePane(QUrl view, QObject* scope) {
  // A view without a scope is dropped, so setting a null scope always brings the placeholder state
  // of an empty URL and a null object.
  m_panes.usage.view = scope ? std::move(view) : QUrl();
  m_panes.usage.object = scope;
  Q_EMIT usagePaneChanged();
}

void WorkspaceView::setProjectsPane(QUrl view, QObject* scope) {
  m_panes.projects.view = scope ? std::move(view) : QUrl();
  m_panes.projects.object = scope;
  Q_EMIT projectsPaneChanged();
}

void WorkspaceView::openProjectSettings() {
  if (m_openProjectSettings) m_openProjectSettings();
}

void WorkspaceView::setWorkPane(QUrl view, QObject* scope, QUrl previewView,
                                QObject* previewScope) {
  // Both panes are stored before the one workPaneChanged, so a handler never sees the new work
  // pane beside the old preview.
  m_panes.work.view = scope ? std::move(view) : QUrl();
  m_panes.work.object = scope;
  m_panes.preview.view = previewScope ? std::move(previewView) : QUrl();
  m_panes.preview.object = previewScope;
  Q_EMIT workPaneChanged();
  // The Preview button opens the preview's scope.
  synchronize();
}

void WorkspaceView::setChatPane(QUrl view, QObject* page) {
  m_panes.chat.view = page ? std::move(view) : QUrl();
  m_panes.chat.object = page;
  Q_EMIT chatPaneChanged();
}

void WorkspaceView::synchronize() {
  // After disposal the last plan stays as it is and changed() is not emitted.
  if (m_features->isDisposed()) return;
  std::optional<std::string> projectId;
  if (const auto project = m_features->projects()->currentProject()) projectId = project->id;
  // The panel state lasts for one project. Going from "a" to "b", or from "a" to no project,
  // starts a fresh one before planning, while a repeated "a" keeps it.
  if (projectId != m_projectId) {
    m_projectId = projectId;
    m_panel = RightPanelState();
  }
  NavigationProviderImpl& navigation = *m_features->navigation();
  // This first plan serves only to find the shown tab, which the activity synchronisation below
  // needs as its visible tab. It is not stored.
  const RightPanelPlan plan = m_panel.plan({.projectId = m_projectId,
                                            .currentTab = navigation.rightTab(),
                                            .unseenTabs = navigation.unseenRightTabs(),
                                            .mobile = m_mobile,
                                            .active = m_rightActive,
                                            // The preview opener comes with the preview.
                                            .hasPreviewOpener = previewScope() != nullptr});
  // projectReady needs the current project and the navigation's selection to agree: with "b"
  // current while navigation still selects "a", previewAvailable is true but projectReady is
  // false. A missing activity function gives an empty signature.
  navigation.synchronizeRightTabActivity({
      .previewAvailable = m_projectId.has_value(),
      .projectReady = m_projectId && *m_projectId == navigation.selectedProjectId(),
      .rightPaneVisible = m_rightPaneVisible,
      .signatures = {{RightTab::work, m_activity.work ? m_activity.work() : std::string()},
                     {RightTab::preview,
                      m_activity.preview ? m_activity.preview() : std::string()}},
      .visibleTab = plan.shownTab,
  });
  // Synchronising may have marked a tab; the plan reads the marks after it.
  m_plan = m_panel.plan({.projectId = m_projectId,
                         .currentTab = navigation.rightTab(),
                         .unseenTabs = navigation.unseenRightTabs(),
                         .mobile = m_mobile,
                         .active = m_rightActive,
                         .hasPreviewOpener = previewScope() != nullptr});
  // Emitted on every pass, even when the plan is the same, because the properties read from the
  // navigation provider also notify through it.
  Q_EMIT changed();
}

QString WorkspaceView::projectId() const {
  return m_projectId ? QString::fromStdString(*m_projectId) : QString();
}

QString WorkspaceView::rightTab() const {
  // The tab selected in navigation; shownTab() gives the one the plan settled on, and the two can
  // differ.
  return workspaceTabName(m_features->navigation()->rightTab());
}

QString WorkspaceView::shownTab() const {
  return workspaceTabName(m_plan.shownTab);
}

QStringList WorkspaceView::unseenTabs() const {
  QStringList tabs;
  for (const RightTab tab : m_features->navigation()->unseenRightTabs()) {
    tabs.append(workspaceTabName(tab));
  }
  return tabs;
}

bool WorkspaceView::workIndicator() const {
  return rightTabShowsIndicator(RightTab::work, m_plan.shownTab,
                                m_features->navigation()->unseenRightTabs());
}

bool WorkspaceView::previewIndicator() const {
  return rightTabShowsIndicator(RightTab::preview, m_plan.shownTab,
                                m_features->navigation()->unseenRightTabs());
}

QString WorkspaceView::previewKey() const {
  // Project "p1" gives "trevix-code-right-panel-preview:p1"; without a project the key is the bare
  // prefix.
  return QStringLiteral("trevix-code-right-panel-preview:") + projectId();
}

void WorkspaceView::setMobile(bool mobile) {
  // This check, as in the two setters below, also ends feedback: synchronize() always emits
  // changed(), and a view that answers by writing the same value back stops here.
  if (mobile == m_mobile) return;
  m_mobile = mobile;
  synchronize();
}

void WorkspaceView::setRightPaneVisible(bool visible) {
  if (visible == m_rightPaneVisible) return;
  m_rightPaneVisible = visible;
  synchronize();
}

void WorkspaceView::setRightActive(bool active) {
  if (active == m_rightActive) return;
  m_rightActive = active;
  synchronize();
}

void WorkspaceView::selectRightTab(const QString& tab) {
  const auto parsed = enumFromName<RightTab>(tab.toStdString());
  // An unknown tab name is ignored, leaving the selection as it was.
  if (!parsed || m_features->isDisposed()) return;
  m_features->navigation()->selectRightTab(*parsed);
  synchronize();
}

QObject* WorkspaceView::openSettings() {
  // At most one sheet is open at a time. Reopening makes settingsOpen go false and then true, with
  // a changed() for each, and an open sheet is closed even when the features are disposed and null
  // is returned.
  closeSettings();
  if (m_features->isDisposed()) return nullptr;
  m_settings = new SettingsView(m_features, SignOutProviderImpl::create(m_signOut),
                                m_settingsSources.hosts, m_settingsSources.hostsView.data(), this);
  const AgentSettingsPane& agent = m_settingsSources.agentSection;
  if (agent.makeSection) {
    // The maker and the features are captured by value, so a later setAgentSettingsPane() affects
    // the next opening and leaves this sheet's section maker alone.
    m_settings->setAgentSection(
        [make = agent.makeSection, features = m_features](QObject* parent) {
          return make(features, parent);
        },
        agent.view, agent.ticketWorkProfileRow);
  }
  Q_EMIT changed();
  return m_settings.data();
}

void WorkspaceView::setHosts(std::shared_ptr<HostsProvider> hosts, QObject* hostsView) {
  // Read only by openSettings(), so a sheet already open is not given the new provider.
  m_settingsSources.hosts = std::move(hosts);
  m_settingsSources.hostsView = hostsView;
}

void WorkspaceView::closeSettings() {
  if (!m_settings) return;
  m_settings->close();
  // Deferred because the call may come from the sheet's own QML, whose handler must return before
  // the object goes. Clearing the pointer next makes settingsOpen false at once, before changed()
  // is emitted.
  m_settings->deleteLater();
  m_settings = nullptr;
  Q_EMIT changed();
}

QString WorkspaceView::workLabel() const {
  return workspaceText(localized(AppString::work));
}

QString WorkspaceView::previewLabel() const {
  return QStringLiteral("Preview");
}

QString WorkspaceView::projectTitle() const {
  return workspaceText(localized(WorkspaceString::project));
}

QString WorkspaceView::settingsTooltip() const {
  return workspaceText(localized(ModalString::settings));
}

QString WorkspaceView::projectSettingsTooltip() const {
  return workspaceText(localized(WorkspaceString::projectSettings));
}

QString WorkspaceView::closeLabel() const {
  return workspaceText(localized(WorkspaceString::close));
}

QString WorkspaceView::closeProjectsLabel() const {
  return workspaceText(localized(WorkspaceString::closeProjects));
}

QString WorkspaceView::hideLeftPaneLabel() const {
  return workspaceText(localized(ChatString::hideLeftPane));
}

QString WorkspaceView::hideRightPaneLabel() const {
  return workspaceText(localized(ChatString::hideRightPane));
}

// The colour is passed as a 32-bit ARGB value, so opaque white arrives as 0xffffffff.
bool WorkspaceView::overlayLightIcons(const QColor& background) const {
  return trevixRivuWorkspaceOverlayStyle(background.rgba()).lightIcons;
}

}  // namespace trevix
