/*
 * Lists the account's projects for the screens and answers which organization a project belongs
 * to. Both jobs share one set of records, keyed by project id and filled by targeted projects,
 * linked projects and the rows of the project list. A lookup that finds no record listens to the
 * list until the project shows up, then reads the record which the list left behind. The records
 * belong to a single account: operations reconcile with the signed-in account first, and those
 * that wait compare it again afterwards, so that an answer for one account is not handed to
 * another.
 */
#include "gateway/workspace/rivu_workspace_projects.h"

#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/deferred_stream_p.h"
#include "models/rivu_project_defaults.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using Projects = std::vector<RivuProject>;
using DrawerRows = std::vector<RivuProjectDrawerRow>;

PlatformStateError projectNotAvailable(const std::string& projectId) {
  return PlatformStateError("Project " + projectId + " is not available.");
}

}  // namespace

std::shared_ptr<RivuWorkspaceProjects> RivuWorkspaceProjects::create(
    std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock,
    RivuWorkspaceAccountReconciler reconcileAccount) {
  return std::shared_ptr<RivuWorkspaceProjects>(
      new RivuWorkspaceProjects(std::move(foundation), clock, std::move(reconcileAccount)));
}

RivuWorkspaceProjects::RivuWorkspaceProjects(std::shared_ptr<RivuFoundationGatewayImpl> foundation,
                                             Clock& clock,
                                             RivuWorkspaceAccountReconciler reconcileAccount)
    : m_foundation(std::move(foundation)),
      m_clock(clock),
      m_reconcileAccount(std::move(reconcileAccount)) {}

// Waits for an organization hold the foundation gateway and a token, not this object, so they
// would outlast it unless cancelled here.
RivuWorkspaceProjects::~RivuWorkspaceProjects() {
  m_closing.cancel();
}

// Cancelling at once matters because other owners may keep the object alive after disposal, and
// its destructor would then run late.
void RivuWorkspaceProjects::dispose() {
  m_disposed = true;
  m_closing.cancel();
}

std::string RivuWorkspaceProjects::reconcile() const {
  return m_reconcileAccount ? m_reconcileAccount() : std::string();
}

// Every record goes together with the target; a target left over from the previous account would
// make the next list ask for an organization of that account.
void RivuWorkspaceProjects::resetForAccount() {
  m_projectOrganizations.clear();
  m_projects.clear();
  m_drawerRows.clear();
  m_targetedOrganizationId.reset();
  m_targetedProjectId.reset();
}

// ---- The organizations of projects

void RivuWorkspaceProjects::recordProject(const RivuFoundationProject& project) {
  // A later record of the same project replaces the earlier one in both maps, which keeps its
  // organization and its details in step.
  m_projectOrganizations[project.id] = project.organizationId;
  m_projects[project.id] = project;
}

void RivuWorkspaceProjects::targetProject(RivuFoundationProject project) {
  // Reconciling has to come first: an account change clears the records, and would wipe the target
  // and the project if they were stored before it.
  reconcile();
  m_targetedOrganizationId = project.organizationId;
  m_targetedProjectId = project.id;
  recordProject(project);
}

// Records the project so that its organization can be resolved, but leaves the target alone, so
// the listed organization stays the same.
void RivuWorkspaceProjects::acceptLinkedProject(RivuFoundationProject project) {
  reconcile();
  recordProject(project);
}

std::optional<std::string> RivuWorkspaceProjects::recordedOrganization(
    const std::string& projectId) const {
  const auto it = m_projectOrganizations.find(projectId);
  if (it == m_projectOrganizations.end()) return std::nullopt;
  return it->second;
}

// A blank target counts as none, which sends the list to the default organization.
std::optional<std::string> RivuWorkspaceProjects::targetedOrganizationId() const {
  if (!m_targetedOrganizationId) return std::nullopt;
  std::string trimmed = text::trim(*m_targetedOrganizationId);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool RivuWorkspaceProjects::isKnownProject(const std::string& projectId) const {
  return m_projects.contains(projectId);
}

// Answers only when there is no ambiguity; with no project or with two or more the caller gets
// nothing rather than a guess.
std::optional<std::string> RivuWorkspaceProjects::soleKnownProjectId() const {
  if (m_projects.size() != 1) return std::nullopt;
  return m_projects.begin()->first;
}

// A recorded project is answered without waiting. Otherwise the project list is observed for up to
// kProjectListWait, and the answer is read from the records. Fails with the account message when
// the account changed during the wait, and with the "not available" error when the project is
// still unrecorded or the family is gone.
QCoro::Task<std::string> RivuWorkspaceProjects::organizationIdForProject(std::string projectId) {
  const auto guard = weakGuard(this);
  const std::string account = reconcile();
  // Copied into a named local first: GCC 12 loses a value returned straight from an if-init.
  std::optional<std::string> known = recordedOrganization(projectId);
  if (known) co_return *known;
  Clock& clock = m_clock;
  const Stream<Projects> projects = observeProjects();
  auto listed = [projectId](const Projects& list) {
    return std::any_of(list.begin(), list.end(), [&projectId](const RivuProject& project) {
      return project.id == projectId;
    });
  };
  QCoro::Task<Projects> listing = projects.firstWhere(std::move(listed), clock, kProjectListWait);
  try {
    // The list itself is dropped: the wait is for its side effect, since recordDrawer() stores the
    // organization of each row it passes on.
    co_await std::move(listing);
  } catch (const TimedOut&) {
    // A project outside the listed organization is never listed: give up rather than wait on.
  } catch (const Error& e) {
    // The list ended without showing the project, which is treated like a timeout: the records get
    // a last look. Other errors go to the caller.
    if (e.code() != "no_element") throw;
  }
  auto self = guard.lock();
  if (!self) throw projectNotAvailable(projectId);
  // Reconciling may have cleared the records for a new account, so this check must precede the
  // lookup below.
  if (self->reconcile() != account) throw PlatformStateError(std::string(kAccountChangedMessage));
  // Worth asking even after a timeout, because targetProject() or acceptLinkedProject() may have
  // recorded the project in the meantime.
  known = self->recordedOrganization(projectId);
  if (!known) throw projectNotAvailable(projectId);
  co_return *known;
}

// Waits for the first organization list that is not empty, then prefers the account's personal
// organization and falls back on the first in the list. Static, with its collaborators passed in,
// so a long wait does not hold the family.
QCoro::Task<std::string> RivuWorkspaceProjects::firstOrganizationId(
    std::shared_ptr<RivuFoundationGatewayImpl> foundation, CancellationToken closing) {
  // Closing ends the wait and its subscription: an account without an organization would
  // otherwise keep this frame, the gateway and its backend alive for good.
  QCoro::Task<std::vector<RivuOrganizationAccess>> waiting =
      foundation->observeAccessibleOrganizations().firstWhere(
          [](const std::vector<RivuOrganizationAccess>& list) { return !list.empty(); },
          std::move(closing),
          std::make_exception_ptr(Error("cancelled", "The workspace gateway was closed.")));
  const std::vector<RivuOrganizationAccess> list = co_await std::move(waiting);
  // Read after the wait, so the personal organization is matched against the account signed in at
  // that moment.
  const std::string account = foundation->currentAccountId();
  const auto personal =
      std::find_if(list.begin(), list.end(), [&account](const RivuOrganizationAccess& access) {
        return access.organization.personalForAccountId == account;
      });
  std::string organizationId = (personal != list.end() ? *personal : list.front()).organization.id;
  co_return organizationId;
}

// Does not compare accounts around the wait; primaryOrganizationId() is the variant that fails
// when the account changed.
QCoro::Task<std::string> RivuWorkspaceProjects::defaultOrganizationId() {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  co_return co_await firstOrganizationId(std::move(foundation), m_closing.token());
}

QCoro::Task<std::string> RivuWorkspaceProjects::primaryOrganizationId() {
  const auto guard = weakGuard(this);
  // Taken before the wait as the value to compare with afterwards; it also brings the records up
  // to date.
  const std::string account = reconcile();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  std::string organizationId =
      co_await firstOrganizationId(std::move(foundation), m_closing.token());
  auto self = guard.lock();
  if (!self || self->reconcile() != account) {
    throw PlatformStateError(std::string(kAccountChangedMessage));
  }
  co_return organizationId;
}

// ---- The project list

// Lists the projects of the targeted (else the default) organization for as long as the account
// that started the list stays signed in.
QCoro::Task<std::optional<Stream<RivuProjectList>>> RivuWorkspaceProjects::openProjectList(
    WeakGuard<RivuWorkspaceProjects> guard) {
  std::string account;
  std::optional<std::string> targeted;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation;
  CancellationToken closing;
  {
    // The strong reference lives only in this block. Everything needed later is copied out, so the
    // family can go away while the organization is being resolved.
    auto self = guard.lock();
    if (!self) co_return std::nullopt;
    account = self->reconcile();
    // Read once per opened list: targeting a project of another organization later does not move a
    // list that is already running.
    targeted = self->targetedOrganizationId();
    foundation = self->m_foundation;
    closing = self->m_closing.token();
  }
  std::string organizationId = targeted.value_or("");
  if (organizationId.empty()) {
    QCoro::Task<std::string> resolving = firstOrganizationId(foundation, std::move(closing));
    organizationId = co_await std::move(resolving);
  }
  {
    auto self = guard.lock();
    // No list is opened when the family went or the account changed while the organization was
    // being resolved; this also covers the path that did not wait.
    if (!self || self->reconcile() != account) co_return std::nullopt;
  }
  Stream<RivuProjectDrawerListing> drawer = foundation->observeProjectDrawerListing();
  internal::StreamRelayHandlers<RivuProjectDrawerListing, RivuProjectList> handlers;
  handlers.open = [drawer] { return drawer; };
  handlers.data = [guard, account, organizationId](const RivuProjectDrawerListing& listing,
                                                   StreamController<RivuProjectList>& controller) {
    // Locked anew for each listing, so a running list does not keep the family alive, and its rows
    // are recorded before the listener sees them.
    auto self = guard.lock();
    // Rows that arrive for another account are never shown nor kept.
    if (!self || self->reconcile() != account) return;
    controller.add(RivuProjectList{.projects = self->recordDrawer(listing.rows, organizationId),
                                   .fromCache = listing.fromCache});
  };
  co_return internal::relayStream(std::move(handlers));
}

// Turns drawer rows into screen projects and records them on the way, keeping the order of the
// rows. Records are added or replaced, not removed: a project missing from a later listing stays
// resolvable until the account is reset.
std::vector<RivuProject> RivuWorkspaceProjects::recordDrawer(const DrawerRows& rows,
                                                             const std::string& organizationId) {
  Projects projects;
  for (const RivuProjectDrawerRow& row : rows) {
    // The drawer listing is not limited to one organization, so rows of the others are neither
    // shown nor recorded here.
    if (row.organizationId != organizationId) continue;
    const RivuFoundationProject project = row.foundationProject();
    m_projectOrganizations[row.projectId] = organizationId;
    m_projects[row.projectId] = project;
    m_drawerRows[row.projectId] = row;
    // The row brings its own source label, so no repository is needed to build one.
    projects.push_back(workspaceProject(project, std::nullopt, row.sourceLabel));
  }
  return projects;
}

Stream<RivuProjectList> RivuWorkspaceProjects::observeProjectList() {
  // The weak guard lets a stream outlive the family without holding it; openProjectList() then
  // finds it gone and yields no source.
  internal::DeferredSource<RivuProjectList> open = [guard = weakGuard(this)] {
    return openProjectList(guard);
  };
  return internal::deferredStream<RivuProjectList>(std::move(open));
}

Stream<std::vector<RivuProject>> RivuWorkspaceProjects::observeProjects() {
  internal::StreamRelayHandlers<RivuProjectList, Projects> handlers;
  handlers.open = [lists = observeProjectList()] { return lists; };
  handlers.data = [](const RivuProjectList& list, StreamController<Projects>& controller) {
    // The fromCache mark is lost here; callers that must tell cached rows from fresh ones need
    // observeProjectList().
    controller.add(list.projects);
  };
  return internal::relayStream(std::move(handlers));
}

Stream<std::optional<RivuProject>> RivuWorkspaceProjects::observeProject(std::string projectId) {
  internal::StreamRelayHandlers<Projects, std::optional<RivuProject>> handlers;
  // The list opens only when this stream is listened to, so an unheard stream holds nothing.
  handlers.open = [guard = weakGuard(this)] {
    // With the family gone, a stream that is already closed is returned, so the listener sees an
    // end instead of waiting for good.
    if (auto self = guard.lock()) return self->observeProjects();
    StreamController<Projects> ended(StreamKind::SingleListener);
    ended.close();
    return ended.stream();
  };
  handlers.data = [projectId](const Projects& projects,
                              StreamController<std::optional<RivuProject>>& controller) {
    const auto it = std::find_if(projects.begin(), projects.end(),
                                 [&projectId](const RivuProject& p) { return p.id == projectId; });
    // A project missing from the list is an emitted empty value, not an error, and the stream goes
    // on, so the project can appear in a later list.
    controller.add(it == projects.end() ? std::nullopt : std::optional<RivuProject>(*it));
  };
  return internal::relayStream(std::move(handlers));
}

Stream<std::vector<RivuProjectDrawerRow>> RivuWorkspaceProjects::observeProjectDrawer() {
  return m_foundation->observeProjectDrawer();
}

Stream<RivuSurfaceActivityMap> RivuWorkspaceProjects::observeSurfacePresence() {
  return m_foundation->observeSurfacePresence();
}

// ---- Screen projects

std::string RivuWorkspaceProjects::sourceLabelOf(const RivuFoundationProject& project,
                                                 const std::optional<RivuRepository>& repository) {
  const std::string name = repository ? text::trim(repository->name) : std::string();
  const std::string path = text::trim(project.pathInRepository);
  // Name "app" with path "packages/web" gives "app/packages/web", while an empty path or "." gives
  // just "app". Without a repository name the trimmed path stands alone, even when it is "." or
  // empty.
  if (name.empty()) return path;
  if (!path.empty() && path != ".") return name + "/" + path;
  return name;
}

RivuProject RivuWorkspaceProjects::workspaceProject(const RivuFoundationProject& project,
                                                    const std::optional<RivuRepository>& repository,
                                                    const std::optional<std::string>& sourceLabel) {
  // A given label wins even when it is empty; one is derived only when none was passed.
  const std::string label = sourceLabel ? *sourceLabel : sourceLabelOf(project, repository);
  if (project.project) {
    // The embedded project supplies most fields, but its id, path and subtitle are overwritten
    // from the foundation record, so the screen project carries the same id that the records are
    // keyed by.
    Value map = project.project->toMap();
    map["id"] = project.id;
    map["repoPath"] = project.pathInRepository;
    map["subtitle"] = label;
    // Without a recent activity in the foundation record, the one in the embedded project is left
    // as it is.
    if (project.recentActivityAtIso8601) {
      map["recentActivityAtIso8601"] = *project.recentActivityAtIso8601;
    }
    RivuProject decoded = RivuProject::fromMap(map);
    // A finished or failed activity is the project's past: lists show it idle.
    if (decoded.activityState == RivuProjectActivityState::failed ||
        decoded.activityState == RivuProjectActivityState::complete) {
      // The change goes through the map form again, so only the activity state differs from the
      // decoded project.
      Value idle = decoded.toMap();
      idle["activityState"] = "idle";
      decoded = RivuProject::fromMap(idle);
    }
    return decoded;
  }
  // No embedded project: the foundation record fills what it knows and fixed defaults fill the
  // rest. The color is derived from id and name together, so it may change when the project is
  // renamed.
  return RivuProject{
      .id = project.id,
      .name = project.name,
      .repoPath = project.pathInRepository,
      .baseBranch = project.defaultBranch.value_or("main"),
      .branchPrefix = std::string(kBranchPrefix),
      .designUrl = "",
      .ticketPrefix = project.ticketPrefix,
      .subtitle = label,
      .description = "",
      .iconKey = std::string(kIconKey),
      .colorKey = std::string(RivuProjectDefaults::colorKey(project.id + "-" + project.name)),
      .technology = "",
      .createdAtIso8601 = project.createdAtIso8601,
      .executionMode = RivuExecutionMode::running,
      .skipReviews = false,
      .autoUpdatePreviews = true,
      .activityState = RivuProjectActivityState::idle,
      .notificationPreference = RivuNotificationPreference::perTicket,
      .updatedAtIso8601 = project.updatedAtIso8601,
      .recentActivityAtIso8601 = project.recentActivityAtIso8601,
      .latestNotification = project.latestNotification,
  };
}

// Finds the record behind a screen project, by id when possible. Otherwise it searches for a
// record whose embedded project has that id, or whose name, ticket prefix and path agree, and
// answers only when exactly one fits.
std::optional<RivuFoundationProject> RivuWorkspaceProjects::foundationProjectFor(
    const RivuProject& project) {
  reconcile();
  if (const auto it = m_projects.find(project.id); it != m_projects.end()) return it->second;
  const std::string name = text::trim(project.name);
  const std::string prefix = text::trim(project.ticketPrefix);
  const std::string repoPath = text::trim(project.repoPath);
  std::optional<RivuFoundationProject> found;
  int matches = 0;
  for (const auto& [id, candidate] : m_projects) {
    const bool sameEmbedded = candidate.project && !text::isBlank(candidate.project->id) &&
                              text::trim(candidate.project->id) == project.id;
    // An empty path on the screen project matches any path, so name and prefix decide alone;
    // names, prefixes and paths are compared trimmed.
    const bool sameShape = text::trim(candidate.name) == name &&
                           text::trim(candidate.ticketPrefix) == prefix &&
                           (repoPath.empty() || text::trim(candidate.pathInRepository) == repoPath);
    // Joined by "or" so that a record which fits both ways counts once; counted twice, it would
    // look ambiguous.
    if (sameEmbedded || sameShape) {
      ++matches;
      found = candidate;
    }
  }
  // Two projects named "Shop" with the same prefix and an empty path in the request give two
  // matches, and therefore no answer rather than whichever came last.
  if (matches != 1) return std::nullopt;
  return found;
}

QCoro::Task<RivuProject> RivuWorkspaceProjects::updateProject(RivuProject project) {
  // Copied before the first wait, because this object may be gone when the coroutine resumes.
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  QCoro::Task<std::string> resolving = organizationIdForProject(project.id);
  const std::string organizationId = co_await std::move(resolving);
  co_await foundation->updateProjectSettings(organizationId, project);
  // Returns the project as it was passed in, not read back from the backend; a failed save throws
  // before this point.
  co_return project;
}

QCoro::Task<void> RivuWorkspaceProjects::deleteProject(RivuProject project) {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  QCoro::Task<std::string> resolving = organizationIdForProject(project.id);
  const std::string organizationId = co_await std::move(resolving);
  // Deleting archives the project. The idempotency key is built from the project id alone, so a
  // repeated request for the same project carries the same input to its key.
  co_await foundation->archiveProject(RivuIdempotencyKeys::archiveProject(project.id),
                                      organizationId, project.id);
}

}  // namespace trevix
