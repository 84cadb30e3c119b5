/*
 * Keeps a live, in-memory copy of the runs, tickets, projects and repositories of the
 * organizations a user can reach, and joins them into run contexts on request. The organization
 * stream decides which organizations are bound; each of those feeds repositories and projects, and
 * a project that is ready gets its own host work stream, which brings tickets and runs. Deliveries
 * are whole snapshots that replace what was held under the same key prefix, followed by the change
 * callback. Binding tokens from one rising counter let handlers drop deliveries of a binding that
 * has since been replaced. A failed or closed host work stream is bound again after a growing
 * delay.
 */
#include "agents/runs/foundation_run_catalog.h"

#include "base/error.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace trevix {

namespace {

// The delay doubles from 5 s: 10, 20, 40, and the fourth doubling would give 80 s, which the 60 s
// limit cuts.
constexpr Duration kFirstHostWorkRetry = std::chrono::seconds(5);
constexpr Duration kLongestHostWorkRetry = std::chrono::seconds(60);
constexpr int kHostWorkRetryDoublings = 4;

// Nests by repeated use: organization/project, then organization/project/ticket or
// organization/project/run. The organization is read back as the text before the first slash, so
// an organization id must not contain one.
std::string catalogKey(const std::string& scope, const std::string& id) {
  return scope + "/" + id;
}

// Relies on the map's sorted order: keys with a common prefix lie side by side, so the walk starts
// at the lower bound and stops at the first other key. The prefix needs its closing slash, or
// "org1" would also take the entries of "org10".
template <typename Map>
void eraseCatalogPrefix(Map& map, const std::string& prefix) {
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
    it = map.erase(it);
  }
}

// An empty timestamp counts as not set, like an absent one. Also used for the revocation time of a
// membership.
bool catalogArchived(const std::optional<std::string>& archivedAt) {
  return archivedAt && !archivedAt->empty();
}

}  // namespace

// Each function holds the gateway by shared pointer, so it lives at least as long as the sources
// do.
FoundationRunCatalog::Sources FoundationRunCatalog::Sources::of(
    std::shared_ptr<RivuFoundationGateway> gateway) {
  return Sources{
      .accessibleOrganizations = [gateway] { return gateway->observeAccessibleOrganizations(); },
      .projects = [gateway](const std::string& id) { return gateway->observeProjects(id); },
      .repositories = [gateway](const std::string& id) { return gateway->observeRepositories(id); },
      .hostWork = [gateway](const std::string& organizationId,
                            const std::string& projectId) {
        return gateway->observeHostWork(organizationId, projectId);
      }};
}

// Takes the number of earlier failures, so 0 gives 5 s, 2 gives 5 * 4 = 20 s, and 4 or more gives
// 60 s. The clamp also keeps the shift in range for a negative or very large count.
Duration FoundationRunCatalog::hostWorkRetryDelay(int failures) {
  const int doublings = std::clamp(failures, 0, kHostWorkRetryDoublings);
  return std::min(kFirstHostWorkRetry * (1 << doublings), kLongestHostWorkRetry);
}

// Subscribes to nothing; streams are opened from start() on. Both callbacks may be empty, as they
// are tested before each call.
FoundationRunCatalog::FoundationRunCatalog(Sources sources, Clock& clock,
                                           ChangedCallback onChanged, ErrorCallback onError)
    : m_sources(std::move(sources)),
      m_clock(clock),
      m_onChanged(std::move(onChanged)),
      m_onError(std::move(onError)) {}

void FoundationRunCatalog::report(std::exception_ptr error) const {
  if (m_onError) m_onError(std::move(error));
}

// May be called again: an existing organization stream is kept, and after dispose() the call does
// nothing.
void FoundationRunCatalog::start() {
  if (m_disposed) return;
  if (!m_started || !m_organizationBindingTokens) {
    m_started = true;
    m_organizationBindingTokens.emplace();
    std::set<std::string> bound;
    // Both keys of an organization, such as "o1/projects" and "o1/repositories", reduce to "o1".
    // The ids are gathered before the subscriptions are cleared, as they are read from those keys.
    for (const auto& [key, subscription] : m_organizationSubscriptions) {
      bound.insert(key.substr(0, key.find('/')));
    }
    // Must be set before binding, since boundWith() refuses deliveries for organizations outside
    // this set.
    if (!m_activeOrganizationIds) m_activeOrganizationIds = bound;
    m_organizationSubscriptions.clear();  // cancels them
    for (const std::string& organizationId : bound) bindOrganization(organizationId);
  }
  if (!m_organizationsSubscription) {
    m_organizationsSubscription = m_sources.accessibleOrganizations().listen(
        [this](const std::vector<RivuOrganizationAccess>& accesses) {
          synchronizeOrganizations(accesses);
        },
        [this](std::exception_ptr error) { report(std::move(error)); });
  }
}

// Treats the list as complete: an organization that is missing from it, or whose membership is
// revoked, is removed with all its data. Those that stay keep their subscriptions and tokens.
void FoundationRunCatalog::synchronizeOrganizations(
    const std::vector<RivuOrganizationAccess>& accesses) {
  if (m_disposed) return;
  std::set<std::string> wanted;
  for (const RivuOrganizationAccess& access : accesses) {
    if (!catalogArchived(access.membership.revokedAtIso8601)) {
      wanted.insert(access.organization.id);
    }
  }
  m_activeOrganizationIds = wanted;
  // Collected first because removeOrganization() erases from the map being walked here.
  std::set<std::string> unwanted;
  for (const auto& [key, subscription] : m_organizationSubscriptions) {
    const std::string organizationId = key.substr(0, key.find('/'));
    if (!wanted.contains(organizationId)) unwanted.insert(organizationId);
  }
  for (const std::string& organizationId : unwanted) removeOrganization(organizationId);
  for (const std::string& organizationId : wanted) bindOrganization(organizationId);
}

// Safe to repeat: a stream already subscribed is left alone, and only a missing one is opened.
void FoundationRunCatalog::bindOrganization(const std::string& organizationId) {
  if (!m_organizationBindingTokens) m_organizationBindingTokens.emplace();
  // An organization already bound keeps its token. Tokens in use are below the counter, so
  // equality means this one was just handed out: with the counter at 7 a new organization gets 7
  // and the counter moves to 8, while a second call finds 7 and leaves 8. The counter moves before
  // listening, so a project bound from a delivery cannot get the same number.
  const Token token =
      m_organizationBindingTokens->try_emplace(organizationId, m_nextToken).first->second;
  if (token == m_nextToken) ++m_nextToken;
  const std::string repositoriesKey = catalogKey(organizationId, "repositories");
  if (!m_organizationSubscriptions.contains(repositoriesKey)) {
    m_organizationSubscriptions.emplace(
        repositoriesKey,
        m_sources.repositories(organizationId)
            .listen(
                [this, organizationId, token](const std::vector<RivuRepository>& repositories) {
                  synchronizeRepositories(organizationId, repositories, token);
                },
                [this](std::exception_ptr error) { report(std::move(error)); }));
  }
  const std::string projectsKey = catalogKey(organizationId, "projects");
  if (!m_organizationSubscriptions.contains(projectsKey)) {
    m_organizationSubscriptions.emplace(
        projectsKey,
        m_sources.projects(organizationId)
            .listen(
                [this, organizationId, token](const std::vector<RivuFoundationProject>& projects) {
                  synchronizeProjects(organizationId, projects, token);
                },
                [this](std::exception_ptr error) { report(std::move(error)); }));
  }
}

// True while the organization is active and the token is its current one. An organization removed
// and bound again has a new token, so a late delivery from its earlier subscription is dropped.
bool FoundationRunCatalog::boundWith(const std::string& organizationId, Token token) const {
  if (m_disposed || !m_activeOrganizationIds || !m_activeOrganizationIds->contains(organizationId))
    return false;
  if (!m_organizationBindingTokens) return false;
  const auto current = m_organizationBindingTokens->find(organizationId);
  return current != m_organizationBindingTokens->end() && current->second == token;
}

// The active mark and token go first, so that a delivery during the teardown is refused by
// boundWith(). The change callback runs once, after everything under the prefix is gone.
void FoundationRunCatalog::removeOrganization(const std::string& organizationId) {
  if (m_activeOrganizationIds) m_activeOrganizationIds->erase(organizationId);
  if (m_organizationBindingTokens) m_organizationBindingTokens->erase(organizationId);
  const std::string prefix = organizationId + "/";
  eraseCatalogPrefix(m_organizationSubscriptions, prefix);
  std::vector<std::string> projectKeys;
  for (auto it = m_projects.lower_bound(prefix);
       it != m_projects.end() && it->first.starts_with(prefix); ++it) {
    projectKeys.push_back(it->first);
  }
  for (const std::string& key : projectKeys) {
    m_projects.erase(key);
    removeProject(key);
  }
  eraseCatalogPrefix(m_repositories, prefix);
  forgetHostWorkUnder(prefix);
  if (m_onChanged) m_onChanged();
}

// Applies a full list of projects: archived and missing ones are removed with their host work, the
// rest are stored and bound.
void FoundationRunCatalog::synchronizeProjects(const std::string& organizationId,
                                               const std::vector<RivuFoundationProject>& projects,
                                               Token token) {
  if (!boundWith(organizationId, token)) return;
  // The pointers refer into the caller's vector and are used only within this call.
  std::map<std::string, const RivuFoundationProject*> kept;
  for (const RivuFoundationProject& project : projects) {
    if (!project.isArchived()) kept[catalogKey(organizationId, project.id)] = &project;
  }
  const std::string prefix = organizationId + "/";
  std::vector<std::string> gone;
  for (auto it = m_projects.lower_bound(prefix);
       it != m_projects.end() && it->first.starts_with(prefix); ++it) {
    if (!kept.contains(it->first)) gone.push_back(it->first);
  }
  for (const std::string& key : gone) {
    m_projects.erase(key);
    removeProject(key);
  }
  for (const auto& [key, project] : kept) {
    RivuFoundationProject stored = *project;
    // The stored project takes the organization it was listened for, because bindHostWork() builds
    // its key from this field and that key must match the one in m_projects.
    stored.organizationId = organizationId;
    // Stored before binding, since receiveHostWork() ignores a project that is not in m_projects.
    m_projects.insert_or_assign(key, stored);
    bindHostWork(stored);
  }
  if (m_onChanged) m_onChanged();
}

// Replaces the organization's repositories as a whole. The change callback waits until the refill
// is done, so it does not see the emptied state in between.
void FoundationRunCatalog::synchronizeRepositories(const std::string& organizationId,
                                                   const std::vector<RivuRepository>& repositories,
                                                   Token token) {
  if (!boundWith(organizationId, token)) return;
  eraseCatalogPrefix(m_repositories, organizationId + "/");
  for (const RivuRepository& repository : repositories) {
    if (catalogArchived(repository.archivedAtIso8601)) continue;
    m_repositories.insert_or_assign(catalogKey(organizationId, repository.id), repository);
  }
  if (m_onChanged) m_onChanged();
}

// Opens the host work stream of a ready project, at most one at a time. It runs for each project
// snapshot and again when a retry timer fires.
void FoundationRunCatalog::bindHostWork(const RivuFoundationProject& project) {
  const std::string key = catalogKey(project.organizationId, project.id);
  const bool ready = project.hostWorkVersion == 1 && project.hostWorkReady == true;
  if (!ready) {
    // The insertion succeeds only the first time, so a project that stays unready through many
    // snapshots is reported once. Becoming ready clears the mark.
    if (!m_projectSubscriptions.contains(catalogKey(key, "tickets")) &&
        m_migrationPendingProjects.insert(key).second) {
      report(std::make_exception_ptr(Error(
          "state_error", "Host work for " + project.name + " is awaiting its projection migration.")));
    }
    return;
  }
  m_migrationPendingProjects.erase(key);
  const std::string subscriptionKey = catalogKey(key, "hostWork");
  // A waiting retry timer also blocks binding; otherwise a project snapshot arriving in the
  // meantime would cut the delay short.
  if (m_projectSubscriptions.contains(subscriptionKey) || m_hostWorkRetryTimers.contains(key)) {
    return;
  }
  const Token token = m_nextToken++;
  // Recorded before listening, so that a delivery made during the listen call already finds its
  // token current.
  m_projectBindingTokens[key] = token;
  m_projectSubscriptions.emplace(
      subscriptionKey,
      m_sources.hostWork(project.organizationId, project.id)
          .listen(
              [this, key, token](const std::vector<RivuFoundationHostWork>& items) {
                receiveHostWork(key, token, items);
              },
              [this, key, token](std::exception_ptr error) {
                retryHostWork(key, token, std::move(error));
              },
              [this, key, token] {
                retryHostWork(key, token,
                              std::make_exception_ptr(
                                  Error("state_error", "The host work stream closed.")));
              }));
}

// Replaces the project's tickets and runs with the delivered items, unless the project is gone or
// the token is outdated.
void FoundationRunCatalog::receiveHostWork(const std::string& key, Token token,
                                           const std::vector<RivuFoundationHostWork>& items) {
  if (m_disposed || !m_projects.contains(key)) return;
  const auto current = m_projectBindingTokens.find(key);
  if (current == m_projectBindingTokens.end() || current->second != token) return;
  // An empty delivery does not reset the count, so a stream that delivers nothing and then fails
  // again keeps moving to longer delays.
  if (!items.empty()) m_hostWorkFailures.erase(key);
  // Marks that the project has had a delivery, so a later failure clears its data and announces
  // the change.
  m_projectedProjects.insert(key);
  forgetHostWorkUnder(key + "/");
  for (const RivuFoundationHostWork& item : items) {
    m_tickets.insert_or_assign(catalogKey(key, item.ticket.ticket.id), item.ticket);
    const std::string runKey = catalogKey(key, item.run.id);
    // A run id repeated within one delivery keeps its first place in the order and takes the last
    // value. As the project's old runs were just forgotten, its runs move behind those of other
    // projects.
    if (!m_runs.contains(runKey)) m_runOrder.push_back(runKey);
    m_runs.insert_or_assign(runKey, item.run);
  }
  m_projectSubscriptions.erase(catalogKey(key, "tickets"));
  m_projectSubscriptions.erase(catalogKey(key, "runs"));
  if (m_onChanged) m_onChanged();
}

// Handles both an error and a closed stream: ends the binding, forgets the project's host work and
// arms a timer for the next attempt.
void FoundationRunCatalog::retryHostWork(const std::string& key, Token token,
                                         std::exception_ptr error) {
  if (m_disposed || !m_projects.contains(key)) return;
  const auto current = m_projectBindingTokens.find(key);
  if (current == m_projectBindingTokens.end() || current->second != token) return;
  // With the token gone, a close that follows an error on the same stream is ignored, so one
  // broken binding counts as one failure and arms one timer.
  m_projectBindingTokens.erase(current);
  // Cancelled after the handler returns: this may run inside the subscription's own delivery.
  StreamSubscription ended;
  if (const auto found = m_projectSubscriptions.find(catalogKey(key, "hostWork"));
      found != m_projectSubscriptions.end()) {
    ended = std::move(found->second);
    m_projectSubscriptions.erase(found);
  }
  if (m_projectedProjects.contains(key)) {
    forgetHostWorkUnder(key + "/");
    if (m_onChanged) m_onChanged();
  }
  report(error);
  // A missing entry starts at 0. Successive failures wait 5, 10, 20, 40 and 60 s while the stored
  // count goes 1, 2, 3, 4, 5; from then on it stays at 5 and the delay at 60 s.
  int& failures = m_hostWorkFailures[key];
  const Duration delay = hostWorkRetryDelay(failures);
  failures = std::clamp(failures, 0, kHostWorkRetryDoublings) + 1;
  m_hostWorkRetryTimers[key] = m_clock.singleShot(delay, [this, key] {
    // Moved out first: the timer is not destroyed from inside its own callback.
    std::unique_ptr<Timer> fired = std::move(m_hostWorkRetryTimers[key]);
    // Must come before bindHostWork(), which returns early while the project still has a timer
    // entry.
    m_hostWorkRetryTimers.erase(key);
    if (m_disposed) return;
    if (const auto project = m_projects.find(key); project != m_projects.end()) {
      // A copy, so the argument stays valid even if m_projects changes during the binding.
      const RivuFoundationProject again = project->second;
      bindHostWork(again);
    }
  });
  ended.cancel();
}

// Drops the timer, failure count, token, subscriptions and data of one project. Callers erase the
// m_projects entry beforehand and run the change callback themselves afterwards.
void FoundationRunCatalog::removeProject(const std::string& key) {
  m_hostWorkRetryTimers.erase(key);
  m_hostWorkFailures.erase(key);
  m_projectBindingTokens.erase(key);
  m_projectedProjects.erase(key);
  for (const char* kind : {"tickets", "runs", "hostWork"}) {
    m_projectSubscriptions.erase(catalogKey(key, kind));
  }
  forgetHostWorkUnder(key + "/");
}

// Takes an organization or a project prefix. m_runs and m_runOrder must shrink together, because
// contexts() looks up each ordered key with at(), which throws when the key is absent.
void FoundationRunCatalog::forgetHostWorkUnder(const std::string& prefix) {
  eraseCatalogPrefix(m_tickets, prefix);
  eraseCatalogPrefix(m_runs, prefix);
  std::erase_if(m_runOrder, [&](const std::string& key) { return key.starts_with(prefix); });
}

// Joins each run, in arrival order, with its project, repository and ticket, and returns copies. A
// run with a missing part is left out, which is normal while the streams are still filling.
std::vector<FoundationRunContext> FoundationRunCatalog::contexts() const {
  std::vector<FoundationRunContext> contexts;
  for (const std::string& runKey : m_runOrder) {
    const RivuRun& run = m_runs.at(runKey);
    const auto project = m_projects.find(catalogKey(run.organizationId, run.projectId));
    if (project == m_projects.end()) continue;
    const auto repository =
        m_repositories.find(catalogKey(run.organizationId, project->second.repositoryId));
    const auto ticket = m_tickets.find(
        catalogKey(catalogKey(run.organizationId, run.projectId), run.ticketId));
    if (repository == m_repositories.end() || ticket == m_tickets.end()) continue;
    // Only the ticket's current run counts: if a ticket names r2, its older run r1 is skipped.
    if (ticket->second.currentRunId != run.id) continue;
    contexts.push_back(FoundationRunContext{.project = project->second,
                                            .repository = repository->second,
                                            .ticket = ticket->second,
                                            .run = run});
  }
  return contexts;
}

// The flag is set first, so handlers that fire during the teardown return at once. The change
// callback is not run, and contexts() is empty afterwards.
void FoundationRunCatalog::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  m_hostWorkRetryTimers.clear();
  m_organizationsSubscription.reset();
  m_organizationSubscriptions.clear();
  m_projectSubscriptions.clear();
  m_projects.clear();
  m_repositories.clear();
  m_tickets.clear();
  m_runs.clear();
  m_runOrder.clear();
}

}  // namespace trevix
