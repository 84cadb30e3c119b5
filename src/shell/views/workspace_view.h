#pragma once

// The workspace shell of one account for QML: the right pane's plan (the tab shown, the preview
// kept mounted and hidden, the chrome for the width), the tabs' unseen marks, and the texts of the
// panes. The views report what only they know (the mobile flag of the app scope, whether the
// right pane is visible and active); the unseen marks are synchronised here, in C++, whenever
// those inputs, the project or the activity signatures change, never while QML builds.
//
// Lifetime: made by the launch view for each account graph and destroyed with it (or before it);
// it holds the feature bindings and listens to their change source. Runs on the GUI thread.

#include "base/async/listenable.h"
#include "shell/settings/sign_out_provider.h"
#include "shell/views/settings_view.h"
#include "shell/views/work_pane.h"
#include "shell/workspace/right_panel_plan.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>

#include <functional>
#include <memory>
#include <string>

namespace trevix {

class AppFeatureBindings;
class HostsProvider;

namespace internal {

// A pane a feature brings: its view and the object it shows (a child of the workspace); an
// empty view and a null object while the pane stands as a placeholder.
struct WorkspacePane {
  QUrl view;
  QPointer<QObject> object;
};

struct WorkspacePanes {
  WorkspacePane work;
  WorkspacePane preview;
  WorkspacePane chat;
  WorkspacePane projects;
  WorkspacePane usage;
};

// What each opening of the settings sheet is made with besides the features: the account's hosts
// provider and its QML adapter (either may be null), and the agent section's maker.
struct SettingsSources {
  std::shared_ptr<HostsProvider> hosts;
  QPointer<QObject> hostsView;
  AgentSettingsPane agentSection;
};

}  // namespace internal

class WorkspaceView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString projectId READ projectId NOTIFY changed)
  Q_PROPERTY(QString rightTab READ rightTab NOTIFY changed)
  Q_PROPERTY(QString shownTab READ shownTab NOTIFY changed)
  Q_PROPERTY(QStringList unseenTabs READ unseenTabs NOTIFY changed)
  Q_PROPERTY(bool workIndicator READ workIndicator NOTIFY changed)
  Q_PROPERTY(bool previewIndicator READ previewIndicator NOTIFY changed)
  Q_PROPERTY(QString workKey READ workKey NOTIFY changed)
  Q_PROPERTY(QString previewKey READ previewKey NOTIFY changed)
  Q_PROPERTY(bool keepsPreview READ keepsPreview NOTIFY changed)
  Q_PROPERTY(bool previewVisible READ previewVisible NOTIFY changed)
  Q_PROPERTY(bool showsWork READ showsWork NOTIFY changed)
  Q_PROPERTY(bool showsHeaderAbove READ showsHeaderAbove NOTIFY changed)
  Q_PROPERTY(double workTopInset READ workTopInset NOTIFY changed)
  Q_PROPERTY(bool showsTabBar READ showsTabBar NOTIFY changed)
  Q_PROPERTY(bool showsPreviewButton READ showsPreviewButton NOTIFY changed)
  Q_PROPERTY(bool previewButtonEnabled READ previewButtonEnabled NOTIFY changed)
  Q_PROPERTY(bool previewButtonDot READ previewButtonDot NOTIFY changed)
  Q_PROPERTY(bool hasProject READ hasProject NOTIFY changed)
  // The Work tab's view and the object it shows, which a feature brings; empty and null while the
  // tab stands as a placeholder.
  Q_PROPERTY(QUrl workView READ workView NOTIFY workPaneChanged)
  Q_PROPERTY(QObject* workScope READ workScope NOTIFY workPaneChanged)
  // The Preview tab's view and the object it shows, which the preview feature brings; empty and
  // null while the tab stands as a placeholder.
  Q_PROPERTY(QUrl previewView READ previewView NOTIFY workPaneChanged)
  Q_PROPERTY(QObject* previewScope READ previewScope NOTIFY workPaneChanged)
  Q_PROPERTY(QUrl chatView READ chatView NOTIFY chatPaneChanged)
  Q_PROPERTY(QObject* chatPage READ chatPage NOTIFY chatPaneChanged)
  // The left pane's project list, which the projects feature brings; empty and null while the
  // list stands as a placeholder.
  Q_PROPERTY(QUrl projectsView READ projectsView NOTIFY projectsPaneChanged)
  Q_PROPERTY(QObject* projectsScope READ projectsScope NOTIFY projectsPaneChanged)
  // The left pane's usage section, which the usage feature brings; empty and null while it
  // stands as a placeholder.
  Q_PROPERTY(QUrl usageView READ usageView NOTIFY usagePaneChanged)
  Q_PROPERTY(QObject* usageScope READ usageScope NOTIFY usagePaneChanged)
  // What the views report.
  Q_PROPERTY(bool mobile READ mobile WRITE setMobile NOTIFY changed)
  Q_PROPERTY(bool rightPaneVisible READ rightPaneVisible WRITE setRightPaneVisible NOTIFY changed)
  Q_PROPERTY(bool rightActive READ rightActive WRITE setRightActive NOTIFY changed)
  // Texts.
  Q_PROPERTY(QString workLabel READ workLabel CONSTANT)
  Q_PROPERTY(QString previewLabel READ previewLabel CONSTANT)
  Q_PROPERTY(QString projectTitle READ projectTitle CONSTANT)
  Q_PROPERTY(QString settingsTooltip READ settingsTooltip CONSTANT)
  Q_PROPERTY(QString projectSettingsTooltip READ projectSettingsTooltip CONSTANT)
  Q_PROPERTY(QString closeLabel READ closeLabel CONSTANT)
  Q_PROPERTY(QString closeProjectsLabel READ closeProjectsLabel CONSTANT)
  Q_PROPERTY(QString hideLeftPaneLabel READ hideLeftPaneLabel CONSTANT)
  Q_PROPERTY(QString hideRightPaneLabel READ hideRightPaneLabel CONSTANT)
  Q_PROPERTY(bool settingsOpen READ settingsOpen NOTIFY changed)

 public:
  // The activity signatures of the selected project's work board and preview; the ticket board
  // and the preview bring theirs, and without them nothing counts as activity.
  struct Activity {
    std::function<std::string()> work;
    std::function<std::string()> preview;
  };

  WorkspaceView(std::shared_ptr<AppFeatureBindings> features, Activity activity,
                SignOutProviderImpl::Services signOut, QObject* parent = nullptr);
  ~WorkspaceView() override;

  QString projectId() const;
  QString rightTab() const;
  QString shownTab() const;
  QStringList unseenTabs() const;
  bool workIndicator() const;
  bool previewIndicator() const;
  QString workKey() const { return QString::fromStdString(m_plan.workKey); }
  QString previewKey() const;
  bool keepsPreview() const { return m_plan.keepsPreview; }
  bool previewVisible() const { return m_plan.previewVisible; }
  bool showsWork() const { return m_plan.showsWork; }
  bool showsHeaderAbove() const { return m_plan.showsHeaderAbove; }
  double workTopInset() const { return m_plan.workTopInset; }
  bool showsTabBar() const { return m_plan.showsTabBar; }
  bool showsPreviewButton() const { return m_plan.showsPreviewButton; }
  bool previewButtonEnabled() const { return m_plan.previewButtonEnabled; }
  bool previewButtonDot() const { return m_plan.previewButtonDot; }
  bool hasProject() const { return m_projectId.has_value(); }
  QUrl workView() const { return m_panes.work.view; }
  QObject* workScope() const { return m_panes.work.object.data(); }
  QUrl chatView() const { return m_panes.chat.view; }
  QObject* chatPage() const { return m_panes.chat.object.data(); }
  QUrl previewView() const { return m_panes.preview.view; }
  QObject* previewScope() const { return m_panes.preview.object.data(); }
  // The Work tab's view and scope, and the Preview tab's beside them (none keeps its
  // placeholder).
  void setWorkPane(QUrl view, QObject* scope, QUrl previewView = {},
                   QObject* previewScope = nullptr);
  // The chat pane's view and its page (a child that goes with the workspace); none keeps the
  // placeholder.
  void setChatPane(QUrl view, QObject* page);
  QUrl projectsView() const { return m_panes.projects.view; }
  QObject* projectsScope() const { return m_panes.projects.object.data(); }
  // The project list's view and its scope (a child that goes with the workspace).
  void setProjectsPane(QUrl view, QObject* scope);
  QUrl usageView() const { return m_panes.usage.view; }
  QObject* usageScope() const { return m_panes.usage.object.data(); }
  // The usage section's view and its scope (a child that goes with the workspace).
  void setUsagePane(QUrl view, QObject* scope);
  // The agent section of each settings sheet opened from then on.
  void setAgentSettingsPane(AgentSettingsPane pane) {
    m_settingsSources.agentSection = std::move(pane);
  }
  // What the right pane's project settings button opens.
  void setProjectSettingsOpener(std::function<void()> open) { m_openProjectSettings = std::move(open); }
  Q_INVOKABLE void openProjectSettings();

  bool mobile() const { return m_mobile; }
  void setMobile(bool mobile);
  bool rightPaneVisible() const { return m_rightPaneVisible; }
  void setRightPaneVisible(bool visible);
  bool rightActive() const { return m_rightActive; }
  void setRightActive(bool active);

  QString workLabel() const;
  QString previewLabel() const;
  QString projectTitle() const;
  QString settingsTooltip() const;
  QString projectSettingsTooltip() const;
  QString closeLabel() const;
  QString closeProjectsLabel() const;
  QString hideLeftPaneLabel() const;
  QString hideRightPaneLabel() const;

  // "work" or "preview".
  Q_INVOKABLE void selectRightTab(const QString& tab);
  // The left pane's settings control: one opening of the settings sheet (a SettingsView) with
  // its own sign-out provider, until closeSettings().
  Q_INVOKABLE QObject* openSettings();
  // The account's hosts provider and its QML adapter, for the settings sheet's agent and host
  // section; either may be null.
  void setHosts(std::shared_ptr<HostsProvider> hosts, QObject* hostsView);
  Q_INVOKABLE void closeSettings();
  // The system overlay style over the palette's background: whether its icons are light.
  Q_INVOKABLE bool overlayLightIcons(const QColor& background) const;
  bool settingsOpen() const { return !m_settings.isNull(); }

 Q_SIGNALS:
  void changed();
  void workPaneChanged();
  void chatPaneChanged();
  void projectsPaneChanged();
  void usagePaneChanged();

 private:
  // Recomputes the plan and the unseen marks from the current inputs.
  void synchronize();

  std::shared_ptr<AppFeatureBindings> m_features;
  Activity m_activity;
  SignOutProviderImpl::Services m_signOut;
  internal::SettingsSources m_settingsSources;
  QPointer<SettingsView> m_settings;
  internal::WorkspacePanes m_panes;
  std::function<void()> m_openProjectSettings;
  Listenable::ListenerId m_listener = 0;
  std::optional<std::string> m_projectId;
  // Recreated with every project, as the pane it stands for is.
  RightPanelState m_panel;
  RightPanelPlan m_plan;
  bool m_mobile = false;
  bool m_rightPaneVisible = false;
  bool m_rightActive = false;
};

}  // namespace trevix
