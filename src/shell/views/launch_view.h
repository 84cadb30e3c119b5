#pragma once

// The launch surface for QML: which screen the window shows ("starting" until the engine's
// start-up hands over the surface), the account failure's text with its retry and sign-out, the
// account's hosts, and the address of the sign-in page. While an account's graph stands it also
// keeps that account's inspection service current on the engine's hook.
//
// Lifetime: owned by the program beside the engine that shows it; it shares the surface and stops
// listening when destroyed or given another. Runs on the GUI thread.

#include "base/async/listenable.h"
#include "shell/inspection/account_inspection.h"
#include "shell/views/work_pane.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtQuick/QQuickItem>

#include <cstdint>
#include <functional>
#include <memory>

namespace trevix {

class AgentInspection;
class AppAccountBindings;
class FailurePresentation;
class AppearanceProvider;
class HostsView;
class InspectionBinding;
class InspectionHook;
class LaunchSurface;
class UpdateBannerView;
class WorkspaceView;

class LaunchView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  // The frame's theme: dark or light from the window's appearance provider; system before it.
  Q_PROPERTY(bool hasAppearance READ hasAppearance NOTIFY appearanceChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
  Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
  Q_PROPERTY(QObject* hosts READ hosts NOTIFY changed)
  // The account's workspace shell (a WorkspaceView) while its graph stands; null otherwise.
  Q_PROPERTY(QObject* workspace READ workspace NOTIFY changed)
  // What the workspace shell's views are made for: the account's graph and its selected project;
  // empty without a graph. Another key makes them afresh.
  Q_PROPERTY(QString shellKey READ shellKey NOTIFY shellKeyChanged)
  // The update banner (an UpdateBannerView) in a process that may install updates; null otherwise.
  Q_PROPERTY(QObject* updateBanner READ updateBanner NOTIFY changed)
  // Above the account's workspace: the data notice's text (empty when none stands), whether the
  // update banner's place stands, and whether the repository gate stands around the panels.
  Q_PROPERTY(QString dataNoticeText READ dataNoticeText NOTIFY changed)
  // The data notice's view, which the projects feature brings; empty while it stands as a line of
  // text.
  Q_PROPERTY(QUrl dataNoticeView READ dataNoticeView CONSTANT)
  Q_PROPERTY(bool showsUpdateBanner READ showsUpdateBanner NOTIFY changed)
  Q_PROPERTY(bool gatesRepository READ gatesRepository NOTIFY changed)
  Q_PROPERTY(QString retryLabel READ retryLabel CONSTANT)
  Q_PROPERTY(QString signOutLabel READ signOutLabel CONSTANT)
  Q_PROPERTY(QUrl signInPage READ signInPage CONSTANT)
  Q_PROPERTY(QString signInUnavailableText READ signInUnavailableText CONSTANT)
  // Whether a view (the launch surface's or a pane's) that fails to load shows the engine's
  // failure view in its place.
  Q_PROPERTY(bool replacesFailedViews READ replacesFailedViews NOTIFY changed)
  // Where the sheets of the account's inspection open: the launch surface's item, set by it.
  Q_PROPERTY(QQuickItem* sheetPlace READ sheetPlace WRITE setSheetPlace NOTIFY sheetPlaceChanged)

 public:
  static constexpr const char* kSignInPage = "qrc:/qt/qml/TrevixSignIn/SignInPage.qml";
  static constexpr const char* kPresetSheet = "qrc:/qt/qml/TrevixShell/ComposerPresetSheet.qml";

  explicit LaunchView(QObject* parent = nullptr);
  ~LaunchView() override;

  // Shows `surface`; the account's inspection goes to `hook` when one is given. `popTopRoute`
  // pops the window's root navigator for the "popSheet" command.
  void setSurface(std::shared_ptr<LaunchSurface> surface, std::shared_ptr<InspectionHook> hook = {},
                  std::function<void()> popTopRoute = {});

  // The inspection commands that features bring for each account shown from then on.
  void setInspectionSources(AccountInspectionSources sources);
  // The Work tab's view of each account shown from then on; without one it stands as a
  // placeholder.
  void setWorkPane(WorkPane pane);
  void setChatPane(ChatPane pane);
  // The left pane's project list and the data notice of each account shown from then on.
  void setProjectsPane(ProjectsPane pane);
  void setUsagePane(UsagePane pane);
  // The agent section of the settings sheets of each account shown from then on.
  void setAgentSettingsPane(AgentSettingsPane pane);
  // The composer's AI mode sheet that the agent inspection opens preset to a stop (a component
  // with `model`, `reasoningEffort`, `selectedStopIndex` and `fastMode`); kPresetSheet unless a
  // feature brings its own.
  void setPresetSheetView(QUrl view) { m_presetSheetView = std::move(view); }
  const QUrl& presetSheetView() const { return m_presetSheetView; }
  const AccountInspectionSources& inspectionSources() const { return m_inspectionSources; }
  const WorkPane& workPane() const { return m_workPane; }
  const ChatPane& chatPane() const { return m_chatPane; }
  const ProjectsPane& projectsPane() const { return m_projectsPane; }
  const UsagePane& usagePane() const { return m_usagePane; }
  const AgentSettingsPane& agentSettingsPane() const { return m_agentSettingsPane; }

  // The window's appearance provider, which the frame follows from then on.
  void setAppearance(std::shared_ptr<AppearanceProvider> appearance);
  bool hasAppearance() const { return m_appearance != nullptr; }
  bool dark() const;
  Q_INVOKABLE void toggleTheme();

  // "starting", then one of the surface's screens ("signIn", "loading", "failure", "hostEntry",
  // "projectGate", "workspace").
  QString screen() const;
  QString failureText() const;
  // The account's hosts (a HostsView) while its graph stands; null otherwise.
  QObject* hosts() const;
  QObject* workspace() const;
  QString shellKey() const;
  QObject* updateBanner() const;
  QString dataNoticeText() const;
  QUrl dataNoticeView() const { return m_projectsPane.dataNotice; }
  bool showsUpdateBanner() const;
  bool gatesRepository() const;
  QString retryLabel() const;
  QString signOutLabel() const;
  QUrl signInPage() const { return QUrl(QString::fromLatin1(kSignInPage)); }
  QString signInUnavailableText() const;

  QQuickItem* sheetPlace() const { return m_sheetPlace.data(); }
  void setSheetPlace(QQuickItem* place);

  // The engine's failure presentation, which must outlive this view. The account's panes read
  // it through this view too.
  void setFailurePresentation(FailurePresentation* failures);
  bool replacesFailedViews() const;
  // A new failure view: {"message", "key"}; empty until the presentation is installed.
  Q_INVOKABLE QVariantMap failureView() const;

  Q_INVOKABLE void retry();
  Q_INVOKABLE void signOut();

 Q_SIGNALS:
  void changed();
  void appearanceChanged();
  // The account's views are about to go (signed out, or another account): what they opened over
  // the window closes now, while they still stand.
  void accountViewsClosing();
  void sheetPlaceChanged();
  void shellKeyChanged();

 private:
  void follow();
  void updateShellKey();
  void releaseAccountViews();
  void makeAccountViews(const std::shared_ptr<AppAccountBindings>& bindings);
  void makeProjectsPane(PaneInputs& panes);
  void makeAccountInspection(const std::shared_ptr<AppAccountBindings>& bindings);

  std::shared_ptr<AppearanceProvider> m_appearance;
  Listenable::ListenerId m_appearanceListener = 0;
  std::shared_ptr<LaunchSurface> m_surface;
  std::shared_ptr<InspectionHook> m_hook;
  std::function<void()> m_popTopRoute;
  QUrl m_presetSheetView{QString::fromLatin1(kPresetSheet)};
  QPointer<QQuickItem> m_sheetPlace;
  FailurePresentation* m_failures = nullptr;
  // Counts the graphs shown, so that two graphs never share a shell key.
  std::uint64_t m_graphGeneration = 0;
  QString m_shellKey;
  AccountInspectionSources m_inspectionSources;
  WorkPane m_workPane;
  ChatPane m_chatPane;
  ProjectsPane m_projectsPane;
  UsagePane m_usagePane;
  AgentSettingsPane m_agentSettingsPane;
  Listenable::ListenerId m_listener = 0;
  // What the current account's graph lends the views, rebuilt when the graph changes.
  std::weak_ptr<AppAccountBindings> m_bindings;
  QPointer<HostsView> m_hosts;
  QPointer<WorkspaceView> m_workspace;
  QPointer<UpdateBannerView> m_updateBanner;
  std::shared_ptr<AgentInspection> m_agentInspection;
  std::unique_ptr<InspectionBinding> m_inspectionBinding;
};

}  // namespace trevix
