/*
 * Keeps the catalog of projects in step with the backend. m_manager holds the confirmed state and
 * lays predictions over it: observed lists, the observed selected project and sent messages change
 * the confirmed state, while updates and dismissed failures are predictions. Its listener copies
 * the result to m_state, after which the cache is written and the listeners are told. A catalog
 * comes from create, can be filled by warmFromCache, and start then selects a project and begins
 * to observe the list.
 */
#include "projects/catalog/project_catalog_provider_impl.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "projects/catalog/project_cache.h"
#include "projects/projects_gateway.h"
#include "shell/adapters/project_navigation_adapter.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// The failure of a background step, logged as "<lead>: <error>".
ErrorHandler catalogLogged(DebugLog* log, std::string lead) {
  // The handler keeps a plain pointer, so the log must outlive each step launched with it. With a
  // null log the failure is dropped.
  return [log, lead = std::move(lead)](std::exception_ptr error) {
    if (log) log->failure(lead, error);
  };
}

// A task without work, for functions such as bindProject that finish their work in plain code but
// return a task, and for a prediction with no backend call behind it.
QCoro::Task<void> catalogNothingToDo() {
  co_return;
}

}  // namespace

// The listener is added here and not in the constructor, because a weak reference needs a shared
// owner first. It is weak since the manager is a member: a strong one would keep the catalog alive
// through itself.
std::shared_ptr<ProjectCatalogProviderImpl> ProjectCatalogProviderImpl::create(Inputs inputs) {
  std::shared_ptr<ProjectCatalogProviderImpl> catalog(
      new ProjectCatalogProviderImpl(std::move(inputs)));
  // Every change of the manager reaches the listeners (and the cache) through notifySafely.
  const std::weak_ptr<ProjectCatalogProviderImpl> weak = catalog;
  catalog->m_managerListener = catalog->m_manager.addListener([weak] {
    if (const auto self = weak.lock()) self->managerChanged();
  });
  return catalog;
}

// The manager's first state uses m_navigation and m_state copies the manager's value, so the class
// has to declare the three in that order.
ProjectCatalogProviderImpl::ProjectCatalogProviderImpl(Inputs inputs)
    : m_accountId(std::move(inputs.accountId)),
      m_cacheEnabled(inputs.cacheEnabled),
      m_gateway(std::move(inputs.gateway)),
      m_navigation(std::move(inputs.navigation)),
      m_sortOrder(inputs.sortOrder),
      m_clock(inputs.clock),
      m_log(inputs.log),
      m_manager(ProjectCatalogState{.projects = {}, .projectNavigation = m_navigation}),
      m_state(m_manager.value()) {}

ProjectCatalogProviderImpl::~ProjectCatalogProviderImpl() {
  m_manager.removeListener(m_managerListener);
}

// What the backend or a cache has reported, without predictions. This is a reference into the
// manager, so read or copy what you need from it before the next reconcile.
const ProjectCatalogState& ProjectCatalogProviderImpl::confirmedState() const {
  return m_manager.confirmedValue();
}

bool ProjectCatalogProviderImpl::isPendingProject(const RivuProject& project) {
  return project.id.starts_with(kProvisionalPrefix);
}

Value ProjectCatalogProviderImpl::exportCache() const {
  return ProjectCache::encode(confirmedState());
}

// ---- Change notification and the client cache

void ProjectCatalogProviderImpl::managerChanged() {
  if (isDisposed()) return;
  // Refreshed before anyone is told, so that listeners read the new list.
  m_state = m_manager.value();
  notifySafely();
}

void ProjectCatalogProviderImpl::notifySafely() {
  if (isDisposed()) return;
  // Each notification also writes the cache, even one that only concerns a failure or the loading
  // flag.
  persistCache();
  notifyListeners();
}

void ProjectCatalogProviderImpl::persistCache() {
  if (!m_cacheEnabled || isDisposed()) return;
  // The cache map is built before the step is launched, so later changes do not slip into this
  // write.
  launch(m_gateway->mergeIntoCache(exportCache()), catalogLogged(m_log, "Project cache failed"));
}

std::vector<RivuProject> ProjectCatalogProviderImpl::sorted(
    std::vector<RivuProject> projects) const {
  ProjectCatalogOrder::sort(projects, m_sortOrder);
  return projects;
}

void ProjectCatalogProviderImpl::reconcileConfirmed(std::vector<RivuProject> projects) {
  // Replaces the whole confirmed list: a project missing from the argument is gone from it. The
  // navigation part of the state is kept through copyWith.
  m_manager.reconcile(confirmedState().copyWith(sorted(std::move(projects))));
}

// The current selection stays if it is still shown; otherwise the first project in sort order
// takes over. With a and b shown, a selection of b stays b and a selection of x becomes a. Nothing
// comes back when the rest is provisional.
std::optional<std::string> ProjectCatalogProviderImpl::selectionCandidate() const {
  const std::string selected = m_state.selectedProjectId();
  if (!selected.empty() && ProjectCatalogOrder::find(m_state.projects, selected)) return selected;
  // A provisional project is never selected as a fallback.
  for (const RivuProject& project : m_state.projects) {
    if (!isPendingProject(project)) return project.id;
  }
  return std::nullopt;
}

// ---- Seeding and start

void ProjectCatalogProviderImpl::warmFromCache(const Value& cache) {
  if (isDisposed()) return;
  std::vector<RivuProject> projects = ProjectCache::projects(cache);
  // An empty cache leaves the flag unset, so reconcileProjects then accepts even a cached empty
  // list.
  if (!projects.empty()) m_seededFromCache = true;
  reconcileConfirmed(std::move(projects));
}

void ProjectCatalogProviderImpl::start() {
  // m_started makes a second call do nothing, so there is one subscription to the list.
  if (isDisposed() || m_started) return;
  m_started = true;
  launch(initialize(weak_from_this()), catalogLogged(m_log, "Project catalog failed"));
}

// Runs in a fixed order: seed an empty catalog from the warm caches, select a project, then
// observe the list. The observation comes last, so the first list finds the seeded projects and
// their selection in place. The gateway and the navigation are copied out because no strong
// reference to the catalog is held across a wait.
QCoro::Task<void> ProjectCatalogProviderImpl::initialize(
    std::weak_ptr<ProjectCatalogProviderImpl> weak) {
  const WeakGuard<ProjectCatalogProviderImpl> guard(weak);
  std::string accountId;
  std::shared_ptr<ProjectsGateway> gateway;
  std::shared_ptr<ProjectNavigation> navigation;
  {
    auto self = guard.lock();
    if (!self) co_return;
    accountId = self->m_accountId;
    gateway = self->m_gateway;
    navigation = self->m_navigation;
  }
  // The warm conversation caches seed a catalog that the client cache left empty.
  if (!accountId.empty()) {
    QCoro::Task<std::map<std::string, RivuProjectConversationCache>> reading =
        gateway->readWarmCaches(accountId);
    const std::map<std::string, RivuProjectConversationCache> caches = co_await std::move(reading);
    std::optional<std::string> selection;
    {
      auto self = guard.lock();
      if (!self) co_return;
      // Checked after the wait, as the catalog may have been filled meanwhile; projects from the
      // client cache take precedence.
      if (self->confirmedState().projects.empty() && !caches.empty()) {
        std::vector<RivuProject> projects;
        for (const auto& [projectId, cache] : caches) projects.push_back(cache.project);
        self->m_seededFromCache = true;
        self->reconcileConfirmed(std::move(projects));
        selection = self->selectionCandidate();
        self->m_selectionInitialized = true;
      }
    }
    if (selection) {
      QCoro::Task<void> selecting = navigation->selectProject(*selection, /*force=*/true);
      co_await std::move(selecting);
    }
  }
  std::optional<std::string> selection;
  {
    auto self = guard.lock();
    if (!self) co_return;
    // Reached with the flag unset when the projects came from warmFromCache; a selection made
    // above is not repeated.
    if (!self->m_selectionInitialized && !self->m_state.projects.empty()) {
      selection = self->selectionCandidate();
      if (selection) self->m_selectionInitialized = true;
    }
  }
  if (selection) {
    QCoro::Task<void> selecting = navigation->selectProject(*selection, /*force=*/true);
    co_await std::move(selecting);
  }
  auto self = guard.lock();
  if (!self) co_return;
  self->listenToProjects();
}

void ProjectCatalogProviderImpl::listenToProjects() {
  const std::weak_ptr<ProjectCatalogProviderImpl> weak = weak_from_this();
  m_listSubscription = m_gateway->observeProjectList().listen(
      [weak](const RivuProjectList& list) {
        if (const auto self = weak.lock()) self->reconcileProjects(list);
      },
      [weak](std::exception_ptr error) {
        const auto self = weak.lock();
        if (!self || self->isDisposed()) return;
        // An error also ends the loading state, while the projects shown so far stay.
        self->m_loading = false;
        if (self->m_log) self->m_log->failure("Project catalog failed", error);
        self->notifySafely();
      });
}

// ---- The observed list

void ProjectCatalogProviderImpl::reconcileProjects(const RivuProjectList& list) {
  if (isDisposed()) return;
  m_loading = false;
  // A cached empty list says nothing about the account yet: the projects seeded from a cache
  // stay until the server answers. The server's empty list does empty the catalog.
  if (list.projects.empty() && list.fromCache && !m_hasObservedProjects && m_seededFromCache) {
    return;
  }
  // After one list with projects, a cached empty list is believed as well.
  if (!list.projects.empty()) m_hasObservedProjects = true;

  const std::vector<RivuProject>& confirmed = confirmedState().projects;
  std::vector<RivuProject> next;
  next.reserve(list.projects.size());
  for (const RivuProject& incoming : list.projects) {
    // Each incoming project is weighed against the confirmed one of its id, or null for a new one.
    // Confirmed projects that the list lacks are not carried over.
    next.push_back(ProjectCatalogOrder::reconcileSnapshot(
        ProjectCatalogOrder::find(confirmed, incoming.id), incoming));
  }
  reconcileConfirmed(std::move(next));
  clearConfirmedProjectDeletionTombstones(list.projects);
  // Listeners have run during the reconcile and may have disposed the catalog.
  if (isDisposed()) return;

  const std::string selected = m_state.selectedProjectId();
  if (!m_state.projects.empty()) {
    const std::optional<std::string> candidate = selectionCandidate();
    // The first list selects even when the candidate equals the current selection, since nothing
    // has been initialized yet. Later lists select only when the selected project has gone.
    if (candidate && (*candidate != selected || !m_selectionInitialized)) {
      m_selectionInitialized = true;
      launch(m_navigation->selectProject(*candidate, /*force=*/true), "select a project");
    }
    if (!m_accountId.empty()) {
      launch(pruneWarmCaches(m_state.projects), catalogLogged(m_log, "Project cache failed"));
    }
  } else if (!selected.empty() || !m_selectionInitialized) {
    m_selectionInitialized = true;
    launch(m_navigation->clearProjectSelection(), "clear the project selection");
  }
}

// Removes the warm caches of projects that are no longer shown. The account id and the gateway are
// copied before the first wait, so after the guard's check the loop uses nothing but locals and
// needs no further check.
QCoro::Task<void> ProjectCatalogProviderImpl::pruneWarmCaches(std::vector<RivuProject> listed) {
  const auto guard = weakGuard(this);
  std::set<std::string> ids;
  for (const RivuProject& project : listed) ids.insert(project.id);
  const std::string accountId = m_accountId;
  std::shared_ptr<ProjectsGateway> gateway = m_gateway;
  QCoro::Task<std::map<std::string, RivuProjectConversationCache>> reading =
      gateway->readWarmCaches(accountId);
  const std::map<std::string, RivuProjectConversationCache> caches = co_await std::move(reading);
  if (!guard.isAlive()) co_return;
  for (const auto& [projectId, cache] : caches) {
    if (ids.contains(projectId)) continue;
    QCoro::Task<void> removing = gateway->removeWarmCache(accountId, projectId);
    co_await std::move(removing);
  }
}

// ---- The selected project

QCoro::Task<void> ProjectCatalogProviderImpl::bindProject(std::string projectId) {
  if (isDisposed()) return catalogNothingToDo();
  // The new number makes events of an earlier subscription recognisable as stale, in addition to
  // the cancel below. An empty id gets a number too: it ends the old binding without starting one.
  const std::int64_t generation = ++m_bindGeneration;
  if (m_cacheEnabled) {
    launch(m_gateway->selectCachedProject(projectId),
           catalogLogged(m_log, "Project selection cache failed"));
    persistCache();
  }
  if (m_selectedSubscription) m_selectedSubscription->cancel();
  m_selectedSubscription.reset();
  if (projectId.empty()) return catalogNothingToDo();
  const std::weak_ptr<ProjectCatalogProviderImpl> weak = weak_from_this();
  m_selectedSubscription = m_gateway->observeProject(projectId).listen(
      [weak, generation, projectId](const std::optional<RivuProject>& project) {
        const auto self = weak.lock();
        if (!self || self->isDisposed() || self->m_bindGeneration != generation) return;
        // A null project does not remove anything here; removal is left to the observed list.
        if (!project || project->id != projectId) return;
        const std::vector<RivuProject>& confirmed = self->confirmedState().projects;
        const RivuProject merged = ProjectCatalogOrder::reconcileSnapshot(
            ProjectCatalogOrder::find(confirmed, projectId), *project);
        self->m_manager.reconcile(self->confirmedState().copyWith(
            ProjectCatalogOrder::replaced(confirmed, merged, self->m_sortOrder)));
      },
      [weak](std::exception_ptr error) {
        const auto self = weak.lock();
        if (self && self->m_log)
          self->m_log->failure("Selected project subscription failed", error);
      });
  return catalogNothingToDo();
}

// ---- Order, notes and updates

void ProjectCatalogProviderImpl::updateProjectSortOrder(RivuProjectSortOrder order) {
  if (isDisposed() || order == m_sortOrder) return;
  m_sortOrder = order;
  // The confirmed list is passed by value and sorted again. Predictions read m_sortOrder when they
  // are applied, so their rows follow the new order too.
  reconcileConfirmed(confirmedState().projects);
}

void ProjectCatalogProviderImpl::noteProjectMessageSent(std::string projectId,
                                                        std::string sentAtIso8601) {
  if (isDisposed() || text::isBlank(projectId)) return;
  // Looked up among the confirmed projects, so one that exists only as a prediction is not noted.
  const RivuProject* entry = ProjectCatalogOrder::find(confirmedState().projects, projectId);
  if (!entry) return;
  const std::string current = entry->recentActivityAtIso8601.value_or(entry->updatedAtIso8601);
  // Only a later time counts: with 10:00 noted, a message of 09:59 or again 10:00 changes nothing,
  // while 10:01 does. Messages reported out of order therefore cannot turn the activity back.
  if (sentAtIso8601 == current || !ProjectCatalogOrder::isNewerOrSame(sentAtIso8601, current)) {
    return;
  }
  RivuProject noted = *entry;
  noted.recentActivityAtIso8601 = sentAtIso8601;
  m_manager.reconcile(confirmedState().copyWith(
      ProjectCatalogOrder::replaced(confirmedState().projects, noted, m_sortOrder)));
}

// Serves an update twice, first with the edited project and after the commit with the saved one.
ProjectCatalogState ProjectCatalogProviderImpl::withProjectReplaced(
    const ProjectCatalogState& state, const RivuProject& project) const {
  // While the project is being deleted an update never brings it back.
  if (m_activeDeletionIds.contains(project.id) &&
      !ProjectCatalogOrder::find(state.projects, project.id)) {
    return state;
  }
  return state.copyWith(ProjectCatalogOrder::replaced(state.projects, project, m_sortOrder));
}

// Shows the edit at once and returns the project as the backend saved it. This is a coroutine, so
// the refusals below reach the caller when the task is awaited.
QCoro::Task<RivuProject> ProjectCatalogProviderImpl::updateProject(RivuProject project) {
  if (text::isBlank(project.id)) {
    throw PlatformStateError("A project identity is required before saving.");
  }
  if (m_activeDeletionIds.contains(project.id)) {
    throw PlatformStateError("This project is being deleted.");
  }
  if (isPendingProject(project) || !ProjectCatalogOrder::find(m_state.projects, project.id)) {
    throw PlatformStateError("An available project is required before saving.");
  }
  std::shared_ptr<ProjectsGateway> gateway = m_gateway;
  // The applies run only while the manager (and so this catalog) is alive.
  Future<RivuProject> update = toFuture(
      m_manager.predict([gateway, project] { return gateway->updateProject(project); },
                        [this, project](const ProjectCatalogState& state) {
                          return withProjectReplaced(state, project);
                        },
                        PredictionOptions<ProjectCatalogState, RivuProject>{
                            .afterCommit =
                                [this](const ProjectCatalogState& state, const RivuProject& saved) {
                                  return withProjectReplaced(state, saved);
                                },
                            .isConfirmed = {}}));
  // Registered before the first wait, so a deletion started right after this call finds the update
  // and waits for it.
  trackProjectUpdate(project.id, update);
  co_return co_await update;
}

// Keeps one barrier per project that completes when the updates so far have ended, well or badly.
// With update 1 running and update 2 started, the barrier of 2 waits for that of 1 and then for
// update 2, so a deletion needs to wait for the newest barrier only.
void ProjectCatalogProviderImpl::trackProjectUpdate(const std::string& projectId,
                                                    const Future<RivuProject>& update) {
  const auto previous = m_updateBarriers.find(projectId);
  const Future<void> before =
      previous == m_updateBarriers.end() ? Future<void>::ready() : previous->second;
  Completer<void> settled;
  const Future<void> barrier = settled.future();
  // Stored before the launch, as the coroutine may end at once and must then find its own entry to
  // erase.
  m_updateBarriers[projectId] = barrier;
  const std::weak_ptr<ProjectCatalogProviderImpl> weak = weak_from_this();
  launch(
      [before, update, settled, barrier, weak, projectId]() -> QCoro::Task<void> {
        try {
          co_await before;
        } catch (...) {
          // Settled is all a barrier waits for.
        }
        try {
          co_await update;
        } catch (...) {
          // The update's caller gets its failure.
        }
        settled.tryComplete();
        const auto self = weak.lock();
        if (!self) co_return;
        const auto current = self->m_updateBarriers.find(projectId);
        // When a newer update has replaced the barrier, the entry belongs to that update and has
        // to stay.
        if (current != self->m_updateBarriers.end() && current->second == barrier) {
          self->m_updateBarriers.erase(current);
        }
      },
      "track a project update");
}

// ---- A dismissed failure

QCoro::Task<void> ProjectCatalogProviderImpl::dismissProjectFailure(RivuProject project) {
  return dismissProjectFailureOf(project.id);
}

// Turns a failed project idle in this catalog only; no id means the selected project. Projects in
// another state, and unknown ids, are left as they are.
QCoro::Task<void> ProjectCatalogProviderImpl::dismissProjectFailureOf(
    std::optional<std::string> projectId) {
  if (isDisposed()) co_return;
  const std::string id = projectId.value_or(m_state.selectedProjectId());
  const std::optional<RivuProject> selected = m_state.project();
  const RivuProject* found =
      selected && selected->id == id ? &*selected : ProjectCatalogOrder::find(m_state.projects, id);
  if (!found || found->activityState != RivuProjectActivityState::failed) co_return;
  // Read once, so that the prediction gives the same time whenever it is applied again.
  const std::string now = m_clock->now().toIso8601();
  // Only the activity of the current entry changes: whatever else the backend reports of the
  // project meanwhile shows through.
  co_await m_manager.predict(
      [] { return catalogNothingToDo(); },
      [this, id, now](const ProjectCatalogState& state) {
        const RivuProject* entry = ProjectCatalogOrder::find(state.projects, id);
        if (!entry) return state;
        RivuProject idle = *entry;
        idle.activityState = RivuProjectActivityState::idle;
        idle.activityUpdatedAtIso8601 = now;
        return state.copyWith(ProjectCatalogOrder::replaced(state.projects, idle, m_sortOrder));
      },
      PredictionOptions<ProjectCatalogState, void>{
          .afterCommit = {}, .isConfirmed = [id](const ProjectCatalogState& state) {
            // The prediction has no backend call that could end the failure, so it hides the
            // failed state until a confirmed list shows another state or lacks the project.
            const RivuProject* entry = ProjectCatalogOrder::find(state.projects, id);
            return !entry || entry->activityState != RivuProjectActivityState::failed;
          }});
}

// ---- Dispose

void ProjectCatalogProviderImpl::dispose() {
  if (isDisposed()) return;
  // Callbacks still under way now see a stale number. The subscriptions and the listener go before
  // the manager does, so nothing reports a change to a catalog that is being taken down.
  ++m_bindGeneration;
  if (m_selectedSubscription) m_selectedSubscription->cancel();
  if (m_listSubscription) m_listSubscription->cancel();
  m_selectedSubscription.reset();
  m_listSubscription.reset();
  m_manager.removeListener(m_managerListener);
  m_manager.dispose();
  Listenable::dispose();
}

}  // namespace trevix
