/*
 * Turns the launch surface's state into properties and views that QML binds to. Each notification
 * of the surface runs follow(), which compares the surface's bindings with the last ones seen:
 * when they differ, the previous account's views are released and a new set is made, and `changed`
 * goes out in both cases. The panes and inspection sources are stored by their setters and read
 * while an account's views are made, so they have to be set before the surface brings that
 * account. The shell key is worked out last, from the workspace that then stands.
 */
#include "shell/views/launch_view.h"

#include "agents/availability/agent_inspection.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/enum_names.h"
#include "gateway/workspace/rivu_gateway.h"
#include "quilm/sheet/modal_sheet.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/sketch_workspace_provider.h"
#include "shell/features/ticket_selection_provider.h"
#include "shell/inspection/account_inspection.h"
#include "shell/inspection/inspection_hook.h"
#include "shell/launch/account_features.h"
#include "shell/launch/launch_surface.h"
#include "shell/navigation/appearance_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/preferences/preferences_provider.h"
#include "shell/startup/failure_presentation.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"
#include "shell/views/hosts_view.h"
#include "shell/views/preset_sheet_presenter.h"
#include "shell/views/update_banner_view.h"
#include "shell/views/workspace_view.h"

#include <QtGui/QColor>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <memory>
#include <optional>

namespace trevix {

namespace {

// The string is resolved anew on each call; nothing is cached here.
QString launchText(const StringValue& value) {
  return QString::fromStdString(value.resolve(AppStringResolver()));
}

// The shell's selection of a project from the project list: the ticket selection clears, the
// Sketches area goes and the project is selected as the user's choice. (The left panel closes
// its overlay itself.)
void selectWorkspaceProject(AppFeatureBindings& features, std::string projectId) {
  // A caller can still hold the graph after it was disposed, so holding it isn't enough to use its
  // providers.
  if (features.isDisposed()) return;
  features.ticketSelection()->clear();
  features.sketchWorkspace()->resetProject();
  // Launched without being awaited: the ticket selection and the sketch project are cleared before
  // the project change starts.
  launch(features.navigation()->selectProject(std::move(projectId), {.userInitiated = true}),
         "open the project");
}

}  // namespace

LaunchView::LaunchView(QObject* parent) : QObject(parent) {}

// The banner and the workspace are deleted by hand while this object's members still stand. As
// children they would otherwise go in QObject's destructor, after the members they can reach
// through this view. A null pointer here is harmless to delete.
LaunchView::~LaunchView() {
  delete m_updateBanner.data();
  delete m_workspace.data();
  m_inspectionBinding.reset();
  // Both listeners capture `this`, and the surface and the appearance provider are shared, so they
  // can outlive the view.
  if (m_surface) m_surface->removeListener(m_listener);
  if (m_appearance) m_appearance->removeListener(m_appearanceListener);
}

void LaunchView::setAppearance(std::shared_ptr<AppearanceProvider> appearance) {
  // The id belongs to the provider that issued it, so it is given back before the pointer is
  // replaced.
  if (m_appearance) m_appearance->removeListener(m_appearanceListener);
  m_appearance = std::move(appearance);
  m_appearanceListener =
      m_appearance ? m_appearance->addListener([this] { Q_EMIT appearanceChanged(); }) : 0;
  // Told for a null provider too, since `hasAppearance` and `dark` then both read false.
  Q_EMIT appearanceChanged();
}

// Without a provider this is false as well; `hasAppearance` tells that case from a light theme.
bool LaunchView::dark() const {
  return m_appearance && m_appearance->isDark();
}

void LaunchView::toggleTheme() {
  if (m_appearance) m_appearance->toggle();
}

void LaunchView::setInspectionSources(AccountInspectionSources sources) {
  m_inspectionSources = std::move(sources);
}

void LaunchView::setWorkPane(WorkPane pane) {
  m_workPane = std::move(pane);
}

void LaunchView::setChatPane(ChatPane pane) {
  m_chatPane = std::move(pane);
}

void LaunchView::setProjectsPane(ProjectsPane pane) {
  m_projectsPane = std::move(pane);
}

void LaunchView::setAgentSettingsPane(AgentSettingsPane pane) {
  m_agentSettingsPane = std::move(pane);
}

void LaunchView::setUsagePane(UsagePane pane) {
  m_usagePane = std::move(pane);
}

// The inspection binding goes while the hook it was made with is still held, and the listener is
// taken off the surface that issued its id. Both must precede the new assignments.
void LaunchView::setSurface(std::shared_ptr<LaunchSurface> surface,
                            std::shared_ptr<InspectionHook> hook,
                            std::function<void()> popTopRoute) {
  m_inspectionBinding.reset();
  if (m_surface) m_surface->removeListener(m_listener);
  m_surface = std::move(surface);
  m_hook = std::move(hook);
  m_popTopRoute = std::move(popTopRoute);
  m_listener = m_surface ? m_surface->addListener([this] { follow(); }) : 0;
  // A listener hears later changes only, so the state the surface already has is read once by
  // hand.
  follow();
}

// Brings the account's views in line with the surface. It can run many times for one account, and
// equal bindings leave the views untouched.
void LaunchView::follow() {
  const std::shared_ptr<AppAccountBindings> bindings = m_surface ? m_surface->bindings() : nullptr;
  // `m_bindings` is weak. When the account has gone and its bindings have expired, both sides of
  // the first comparison are null and look equal; hosts that still stand then show that there are
  // old views to release.
  if (bindings != m_bindings.lock() || (!bindings && m_hosts)) {
    // Another account (or none): its objects replace the previous account's.
    m_bindings = bindings;
    releaseAccountViews();
    if (bindings) {
      makeAccountViews(bindings);
      if (bindings->updates()) m_updateBanner = new UpdateBannerView(bindings->updates(), this);
      if (m_hook) makeAccountInspection(bindings);
    }
  }
  // Sent even when the bindings are the same, because the screen or the failure may have changed.
  // The key follows it, so `workspace` has been announced before a new key makes the shell's views
  // afresh.
  Q_EMIT changed();
  updateShellKey();
}

QString LaunchView::shellKey() const {
  return m_shellKey;
}

// Joins the graph's number and the project: graph 2 with project `p1` gives `2:p1`, and the same
// project under graph 3 gives `3:p1`, a different key. Without a workspace the key is empty.
void LaunchView::updateShellKey() {
  const QString key = m_workspace ? QString::number(m_graphGeneration) + QLatin1Char(':') +
                                        m_workspace->projectId()
                                  : QString();
  if (key == m_shellKey) return;
  m_shellKey = key;
  Q_EMIT shellKeyChanged();
}

// Views are dropped with deleteLater(), so one whose own call led here isn't destroyed under its
// running code. A QPointer turns null only at the real deletion, so each is cleared by hand;
// otherwise the getters and follow() would go on seeing the old account.
void LaunchView::releaseAccountViews() {
  if (m_workspace || m_hosts) Q_EMIT accountViewsClosing();
  // The binding goes before the agent inspection that its service was made from, the reverse of
  // makeAccountInspection().
  m_inspectionBinding.reset();
  m_agentInspection.reset();
  if (m_hosts) m_hosts->deleteLater();
  m_hosts = nullptr;
  // It reads nothing more of the previous graph, which is disposed already.
  if (m_workspace) m_workspace->deleteLater();
  m_workspace = nullptr;
  if (m_updateBanner) m_updateBanner->deleteLater();
  m_updateBanner = nullptr;
}

// Builds in dependency order: the hosts and the activity come first because the workspace takes
// them, then the workspace, then the panes, whose scopes are made with the workspace at hand.
void LaunchView::makeAccountViews(const std::shared_ptr<AppAccountBindings>& bindings) {
  m_hosts = new HostsView(bindings->hosts(), this);
  const std::shared_ptr<RivuGateway> gateway = bindings->features()->gateway();
  WorkspaceView::Activity activity;
  if (m_workPane.activity) activity.work = m_workPane.activity(bindings->features());
  if (m_workPane.previewActivity) {
    activity.preview = m_workPane.previewActivity(bindings->features());
  }
  m_workspace = new WorkspaceView(bindings->features(), std::move(activity),
                                  {.signOut = [gateway]() -> QCoro::Task<void> {
                                     // With no gateway the sign-out completes without doing
                                     // anything.
                                     if (gateway) co_await gateway->signOut();
                                   },
                                   .clearAccountCache = m_surface->clearAccountCacheOf(
                                       m_surface->accountScope().accountId().value_or(""))},
                                  this);
  m_workspace->setHosts(bindings->hosts(), m_hosts);
  // Counted before the connection below, so a project change told through it already carries this
  // graph's number.
  ++m_graphGeneration;
  // Its project is part of the shell's key; only a changed key is told.
  connect(m_workspace, &WorkspaceView::changed, this, &LaunchView::updateShellKey);
  // The Work tab's object goes with the workspace, before the next account's is made.
  const std::weak_ptr<AppFeatureBindings> features = bindings->features();
  // What each pane's factory receives. makeProjectsPane() adds further callbacks to it.
  PaneInputs panes{.features = bindings->features(),
                   .imageCaches = bindings->imageCaches(),
                   .toggleTheme = [this] { toggleTheme(); },
                   .projectExecution = bindings->projectExecution(),
                   .openProject =
                       [features](std::string projectId) {
                         // The callback holds the graph weakly, so it doesn't keep a replaced
                         // account alive; once the graph has gone, opening a project does nothing.
                         if (const auto graph = features.lock())
                           selectWorkspaceProject(*graph, std::move(projectId));
                       },
                   .darkTheme = [this] { return dark(); },
                   .workDefaultsGuard = m_surface->features()
                                            ? m_surface->features()->workDefaultsGuard()
                                            : WorkDefaultsGuard(),
                   .previewLaunch = bindings->previewLaunch(),
                   .projectSetup = bindings->setup()};
  // Must come before the other panes: it fills in `openNewProject`, `openProjectSettings` and
  // `ensureProjectSource`, which the factories below would otherwise find empty.
  if (m_projectsPane.makeScope) makeProjectsPane(panes);
  if (m_usagePane.makeScope) {
    m_workspace->setUsagePane(m_usagePane.view, m_usagePane.makeScope(panes, m_workspace));
  }
  m_workspace->setAgentSettingsPane(m_agentSettingsPane);
  if (m_workPane.makeScope) {
    const PreviewPane& preview = m_workPane.preview;
    // C++ doesn't fix which of the two scopes is made first, so neither factory may count on the
    // other having run. A preview without a factory gets a null scope.
    m_workspace->setWorkPane(m_workPane.view, m_workPane.makeScope(panes, m_workspace),
                             preview.view,
                             preview.makeScope ? preview.makeScope(panes, m_workspace) : nullptr);
  }
  if (m_chatPane.makePage) {
    m_workspace->setChatPane(m_chatPane.view, m_chatPane.makePage(panes, m_workspace));
  }
}

// The projects pane's scope, and what the other panes reach of it while it is shown.
void LaunchView::makeProjectsPane(PaneInputs& panes) {
  // The callbacks below hold the scope through a QPointer and copy the pane's functions, so they
  // do nothing after the scope is deleted and aren't affected by a later setProjectsPane().
  // Without a scope or a matching function, the callback stays empty.
  QObject* scope = m_projectsPane.makeScope(panes, m_workspace);
  m_workspace->setProjectsPane(m_projectsPane.view, scope);
  const QPointer<QObject> shown(scope);
  const std::function<void(QObject*)> open = m_projectsPane.openNewProject;
  if (scope && open) {
    panes.openNewProject = [shown, open] {
      if (shown) open(shown.data());
    };
  }
  const std::function<void(QObject*)> settings = m_projectsPane.openProjectSettings;
  if (scope && settings) {
    panes.openProjectSettings = [shown, settings] {
      if (shown) settings(shown.data());
    };
    m_workspace->setProjectSettingsOpener(panes.openProjectSettings);
  }
  const auto ensure = m_projectsPane.ensureProjectSource;
  if (scope && ensure) {
    panes.ensureProjectSource = [shown, ensure](bool chooseFolder) -> QCoro::Task<bool> {
      // A scope that has gone answers false, as if no source had been found.
      if (!shown) co_return false;
      co_return co_await ensure(shown.data(), chooseFolder);
    };
  }
}

void LaunchView::makeAccountInspection(const std::shared_ptr<AppAccountBindings>& bindings) {
  const std::shared_ptr<AppFeatureBindings> features = bindings->features();
  const std::weak_ptr<PreferencesProvider> preferences = features->preferences();
  // The presenter takes copies of the pop callback and the sheet's view, so changing either later
  // applies to the next account's inspection and not to this one.
  m_agentInspection = AgentInspection::create(
      features->agents(),
      [preferences](std::string backend, bool enabled) -> QCoro::Task<void> {
        // Started while the provider is held, awaited without it: the write is the
        // prediction manager's, which outlives a provider that goes meanwhile.
        std::optional<QCoro::Task<void>> updating;
        if (const std::shared_ptr<PreferencesProvider> provider = preferences.lock()) {
          updating.emplace(provider->setBackendEnabled(std::move(backend), enabled));
        }
        // Empty when the provider had gone already: the command then finishes with nothing
        // written.
        if (updating) co_await std::move(*updating);
      },
      std::make_shared<PresetSheetPresenter>(
          m_popTopRoute,
          [view = QPointer<LaunchView>(this)]() -> QQuickItem* {
            // Asked at each opening, so a place set after the inspection was made still counts.
            return view ? view->sheetPlace() : nullptr;
          },
          m_presetSheetView));
  m_inspectionBinding = std::make_unique<InspectionBinding>(
      m_hook,
      makeAccountInspectionService(m_agentInspection, m_popTopRoute,
                                   accountInspectionCommands(m_inspectionSources, bindings)));
}

// The name is copied into a std::string so that c_str() is sure to end in a terminator.
QString LaunchView::screen() const {
  if (!m_surface) return QStringLiteral("starting");
  return QString::fromUtf8(std::string(enumName(m_surface->screen())).c_str());
}

QString LaunchView::failureText() const {
  const std::exception_ptr failure = m_surface ? m_surface->failure() : nullptr;
  return failure ? launchText(localized(ActionableErrorText::reference(failure))) : QString();
}

QObject* LaunchView::hosts() const {
  return m_hosts.data();
}

QObject* LaunchView::updateBanner() const {
  return m_updateBanner.data();
}

QObject* LaunchView::workspace() const {
  return m_workspace.data();
}

QString LaunchView::dataNoticeText() const {
  const auto* features = m_surface ? m_surface->features().get() : nullptr;
  return features && features->showsDataNotice()
             ? launchText(localized(FoundationString::workspaceDataUnavailable))
             : QString();
}

// False until the surface has account features; gatesRepository() follows the same rule.
bool LaunchView::showsUpdateBanner() const {
  return m_surface && m_surface->features() && m_surface->features()->showsUpdateBanner();
}

bool LaunchView::gatesRepository() const {
  return m_surface && m_surface->features() && m_surface->features()->gatesRepository();
}

QString LaunchView::retryLabel() const {
  return launchText(localized(FoundationString::retry));
}

QString LaunchView::signOutLabel() const {
  return launchText(localized(SignOutString::logOut));
}

QString LaunchView::signInUnavailableText() const {
  return launchText(localized(FoundationString::trevixRivu));
}

// Setting the same item again tells nothing, which keeps a QML binding from looping. The QPointer
// turns null when the item is destroyed, so a dead item is never handed out.
void LaunchView::setSheetPlace(QQuickItem* place) {
  if (place == m_sheetPlace.data()) return;
  m_sheetPlace = place;
  Q_EMIT sheetPlaceChanged();
}

void LaunchView::setFailurePresentation(FailurePresentation* failures) {
  m_failures = failures;
  // `replacesFailedViews` is notified through `changed`, so it is read again here.
  Q_EMIT changed();
}

bool LaunchView::replacesFailedViews() const {
  return m_failures && m_failures->isInstalled();
}

// Asks the presentation for a view on each call. A `view.key` of 3 gives the key
// `trevix-code-failure-3`.
QVariantMap LaunchView::failureView() const {
  if (!replacesFailedViews()) return {};
  // The failure's details are never shown, only the unknown-failure text.
  const FailureView view = m_failures->errorView();
  return {{QStringLiteral("message"), launchText(view.message)},
          {QStringLiteral("key"), QStringLiteral("trevix-code-failure-%1").arg(view.key)}};
}

void LaunchView::retry() {
  if (m_surface) m_surface->retry();
}

void LaunchView::signOut() {
  // Not awaited: the screen changes when the surface next notifies follow(), not when this call
  // returns.
  if (m_surface) launch(m_surface->signOut(), "sign out");
}

}  // namespace trevix
