/*
 * Turns the backend's project drawer rows into the project lists that screens show, and records
 * what it saw in m_state under each project id. observeProjects hands openProjectList to a
 * deferred stream; each batch of rows then passes through recordDrawer and workspaceProject, and
 * observeProject picks a single entry out of the resulting list. foundationProjectFor goes the
 * other way, from a screen's project back to the recorded backend one. Updates and deletions first
 * resolve the project's organization and then call the foundation.
 */
#include "base/async/launch.h"
#include "base/text.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/deferred_stream_p.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "models/rivu_project_defaults.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using Projects = std::vector<RivuProject>;
using DrawerRows = std::vector<RivuProjectDrawerRow>;
using Gateway = RivuFoundationWorkspaceGateway;

}  // namespace

// Lists the projects of the targeted (else the default) organization for as long as the account
// that started the list stays signed in.
QCoro::Task<std::optional<Stream<Projects>>> Gateway::openProjectList(WeakGuard<Gateway> guard) {
  std::string account;
  std::optional<std::string> targeted;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation;
  {
    // The strong reference lives only in this block. What is needed later is copied out, so
    // waiting for an organization below does not keep the gateway alive.
    auto self = guard.lock();
    if (!self) co_return std::nullopt;
    account = self->reconcileWorkspaceAccount();
    targeted = self->targetedOrganizationId();
    foundation = self->foundation();
  }
  std::string organizationId = targeted.value_or("");
  if (organizationId.empty()) {
    QCoro::Task<std::string> resolving = firstOrganizationId(foundation);
    organizationId = co_await std::move(resolving);
  }
  {
    // The wait above may have outlasted the gateway or the sign-in, so both are checked again
    // before any stream is opened.
    auto self = guard.lock();
    if (!self || self->reconcileWorkspaceAccount() != account) co_return std::nullopt;
  }
  Stream<DrawerRows> drawer = foundation->observeProjectDrawer();
  internal::StreamRelayHandlers<DrawerRows, Projects> handlers;
  handlers.open = [drawer] { return drawer; };
  // The organization is captured by value: targeting another one later does not change what this
  // stream lists, it takes a newly opened list to do that.
  handlers.data = [guard, account, organizationId](const DrawerRows& rows,
                                                   StreamController<Projects>& controller) {
    auto self = guard.lock();
    // Rows that arrive for another account are never shown nor kept.
    if (!self || self->reconcileWorkspaceAccount() != account) return;
    controller.add(self->recordDrawer(rows, organizationId));
  };
  co_return internal::relayStream(std::move(handlers));
}

// A blank target counts as no target: "  " gives nothing, while " org1 " gives "org1".
std::optional<std::string> Gateway::targetedOrganizationId() const {
  if (!m_state.targetedOrganizationId) return std::nullopt;
  std::string trimmed = text::trim(*m_state.targetedOrganizationId);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Keeps the rows of one organization, in their given order, and records each before converting it.
// For rows of organizations A, B, A and organizationId A, two projects come back and B's row
// leaves no trace. Entries are added or overwritten by project id; a project that is missing from
// a later batch is not erased here.
std::vector<RivuProject> Gateway::recordDrawer(const std::vector<RivuProjectDrawerRow>& rows,
                                               const std::string& organizationId) {
  std::vector<RivuProject> projects;
  for (const RivuProjectDrawerRow& row : rows) {
    if (row.organizationId != organizationId) continue;
    const RivuFoundationProject project = row.foundationProject();
    m_state.projectOrganizations[row.projectId] = organizationId;
    m_state.projects[row.projectId] = project;
    m_state.drawerRows[row.projectId] = row;
    projects.push_back(workspaceProject(project, std::nullopt, row.sourceLabel));
  }
  return projects;
}

Stream<std::vector<RivuProject>> Gateway::observeProjects() {
  // Only a weak guard is captured, so a stream that someone still holds does not prolong the
  // gateway's life.
  internal::DeferredSource<Projects> open = [guard = weakGuard(this)] {
    return openProjectList(guard);
  };
  return internal::deferredStream<Projects>(std::move(open));
}

Stream<std::optional<RivuProject>> Gateway::observeProject(std::string projectId) {
  internal::StreamRelayHandlers<Projects, std::optional<RivuProject>> handlers;
  // The list opens only when this stream is listened to, so an unheard stream holds nothing.
  handlers.open = [guard = weakGuard(this)] {
    // With the gateway gone the listener gets a stream that closes without a value, which differs
    // from the empty optional sent for a project that is not in the list.
    if (auto self = guard.lock()) return self->observeProjects();
    StreamController<Projects> ended(StreamKind::SingleListener);
    ended.close();
    return ended.stream();
  };
  handlers.data = [projectId](const Projects& projects,
                              StreamController<std::optional<RivuProject>>& controller) {
    const auto it = std::find_if(projects.begin(), projects.end(),
                                 [&projectId](const RivuProject& p) { return p.id == projectId; });
    controller.add(it == projects.end() ? std::nullopt : std::optional<RivuProject>(*it));
  };
  return internal::relayStream(std::move(handlers));
}

// Hands on the foundation's rows as they come: unlike observeProjects, it neither filters by
// organization nor records anything in m_state.
Stream<std::vector<RivuProjectDrawerRow>> Gateway::observeProjectDrawer() {
  return m_foundation->observeProjectDrawer();
}

Stream<RivuSurfaceActivityMap> Gateway::observeSurfacePresence() {
  return m_foundation->observeSurfacePresence();
}

// Builds the "repository/path" label. Name "app" with path "pkg/ui" gives "app/pkg/ui"; with path
// "." or a blank one it gives "app". Without a repository name the trimmed path stands alone, even
// when it is ".".
std::string Gateway::sourceLabelOf(const RivuFoundationProject& project,
                                   const std::optional<RivuRepository>& repository) {
  const std::string name = repository ? text::trim(repository->name) : std::string();
  const std::string path = text::trim(project.pathInRepository);
  if (name.empty()) return path;
  if (!path.empty() && path != ".") return name + "/" + path;
  return name;
}

RivuProject Gateway::workspaceProject(const RivuFoundationProject& project,
                                      const std::optional<RivuRepository>& repository,
                                      const std::optional<std::string>& sourceLabel) {
  // A given label wins even when it is empty; only an absent one is worked out from the repository
  // and path.
  const std::string label = sourceLabel ? *sourceLabel : sourceLabelOf(project, repository);
  if (project.project) {
    // The embedded project supplies most fields, but id, path and subtitle are overwritten from
    // the outer record, so that the id matches the key used in m_state. The activity time is
    // replaced only when the outer record has one; otherwise the embedded value stays.
    Value map = project.project->toMap();
    map["id"] = project.id;
    map["repoPath"] = project.pathInRepository;
    map["subtitle"] = label;
    if (project.recentActivityAtIso8601) {
      map["recentActivityAtIso8601"] = *project.recentActivityAtIso8601;
    }
    RivuProject decoded = RivuProject::fromMap(map);
    // A finished or failed activity is the project's past: lists show it idle.
    if (decoded.activityState == RivuProjectActivityState::failed ||
        decoded.activityState == RivuProjectActivityState::complete) {
      Value idle = decoded.toMap();
      idle["activityState"] = "idle";
      decoded = RivuProject::fromMap(idle);
    }
    return decoded;
  }
  // Without an embedded project the missing fields get fixed defaults. The colour is derived from
  // id and name together, "p1-Shop" for id "p1" and name "Shop", so the same pair yields the same
  // input each time and a rename changes it.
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

// Looks the project up by id first, then searches the recorded ones for a single match by embedded
// id or by name, ticket prefix and path. Two recorded projects that both fit give nothing rather
// than an arbitrary one of them.
std::optional<RivuFoundationProject> Gateway::foundationProjectFor(const RivuProject& project) {
  reconcileWorkspaceAccount();
  if (const auto it = m_state.projects.find(project.id); it != m_state.projects.end()) {
    return it->second;
  }
  const std::string name = text::trim(project.name);
  const std::string prefix = text::trim(project.ticketPrefix);
  const std::string repoPath = text::trim(project.repoPath);
  std::optional<RivuFoundationProject> found;
  int matches = 0;
  for (const auto& [id, candidate] : m_state.projects) {
    // A blank embedded id is ruled out first, so a project with an empty id cannot match on it.
    const bool sameEmbedded = candidate.project && !text::isBlank(candidate.project->id) &&
                              text::trim(candidate.project->id) == project.id;
    // A blank path on the given project matches any recorded path; name and prefix must still
    // agree.
    const bool sameShape = text::trim(candidate.name) == name &&
                           text::trim(candidate.ticketPrefix) == prefix &&
                           (repoPath.empty() || text::trim(candidate.pathInRepository) == repoPath);
    if (sameEmbedded || sameShape) {
      ++matches;
      found = candidate;
    }
  }
  // found holds the last match, so it is meaningful only when the count is exactly one.
  if (matches != 1) return std::nullopt;
  return found;
}

QCoro::Task<RivuProject> Gateway::updateProject(RivuProject project) {
  // The foundation is held locally because the gateway may be gone once the wait below ends;
  // nothing after it touches a member.
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  const std::string organizationId = co_await organizationIdForProject(project.id);
  co_await foundation->updateProjectSettings(organizationId, project);
  co_return project;
}

QCoro::Task<void> Gateway::deleteProject(RivuProject project) {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  const std::string organizationId = co_await organizationIdForProject(project.id);
  // The project is archived. The key is made from the project id alone, with no time in it, so
  // repeating the deletion passes the same inputs.
  co_await foundation->archiveProject(RivuIdempotencyKeys::archiveProject(project.id),
                                      organizationId, project.id);
}

}  // namespace trevix
