/*
 * Keeps an in-memory picture of the organizations a user can reach, with their unarchived projects
 * and repositories, and works out which projects have lane work waiting for the host. Data flows
 * down in stages: the access list opens two subscriptions per organization, the project lists open
 * one lane subscription per project, and a lane that asks for work is reduced to a text signal. A
 * project is offered by contexts() while its current signal differs from the one last marked as
 * attempted. Lanes are followed only once a conversation gateway has been set, and after dispose()
 * incoming values are ignored.
 */
#include "agents/host/main_chat/foundation_main_chat_catalog.h"

#include "base/enum_names.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_project.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

namespace {

// An absent field still yields a Value, so it keeps its position in the array that
// laneWorkSignal() builds.
Value catalogOptionalText(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

template <typename T>
Value catalogOptional(const std::optional<T>& value) {
  return value ? Value(*value) : Value();
}

}  // namespace

FoundationMainChatCatalog::FoundationMainChatCatalog(
    ChangeCallback onChange, ErrorCallback onError,
    std::shared_ptr<RivuFoundationGateway> foundation)
    : m_onChange(std::move(onChange)),
      m_onError(std::move(onError)),
      m_foundation(std::move(foundation)) {}

// May be called again: the lane pass runs each time, before the check that keeps a second access
// subscription from opening. A repeated call thus opens lanes for a conversation gateway that was
// set after the first one.
void FoundationMainChatCatalog::start() {
  synchronizeLaneSubscriptions();
  if (m_disposed || m_accessSubscription || !m_foundation) return;
  // The catalog owns every subscription: their callbacks never outlive it.
  m_accessSubscription = m_foundation->observeAccessibleOrganizations().listen(
      [this](const std::vector<RivuOrganizationAccess>& accesses) {
        synchronizeOrganizations(accesses);
      },
      [this](std::exception_ptr error) {
        if (m_onError) m_onError(error);
      });
}

std::vector<std::string> FoundationMainChatCatalog::organizationSubscriptionKeys() const {
  std::vector<std::string> keys;
  for (const auto& entry : m_organizationSubscriptions) keys.push_back(entry.first);
  return keys;
}

void FoundationMainChatCatalog::synchronizeOrganizations(
    const std::vector<RivuOrganizationAccess>& accesses) {
  if (m_disposed) return;
  std::vector<std::string> wanted;
  for (const RivuOrganizationAccess& access : accesses) {
    // An empty revocation time counts as not revoked, the same as an absent one.
    if (access.membership.revokedAtIso8601 && !access.membership.revokedAtIso8601->empty()) {
      continue;
    }
    const std::string& id = access.organization.id;
    if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }
  // The ids are collected into a set first because removeOrganization() erases from the map being
  // read here. Each key is cut at its first slash, so "o1/repositories" and "o1/projects" both
  // give "o1". If o1 and o2 are followed and o2 and o3 are wanted, o1 is removed, o2 keeps its
  // subscriptions and o3 gets new ones.
  std::set<std::string> followed;
  for (const auto& entry : m_organizationSubscriptions) {
    followed.insert(entry.first.substr(0, entry.first.find('/')));
  }
  for (const std::string& organizationId : followed) {
    if (std::find(wanted.begin(), wanted.end(), organizationId) == wanted.end()) {
      removeOrganization(organizationId);
    }
  }
  for (const std::string& organizationId : wanted) subscribeOrganization(organizationId);
}

// Safe to repeat for an organization already followed: each of the two streams is opened only if
// its key is not yet in the map.
void FoundationMainChatCatalog::subscribeOrganization(const std::string& organizationId) {
  const auto onError = [this](std::exception_ptr error) {
    if (m_onError) m_onError(error);
  };
  const std::string repositoriesKey = organizationId + "/repositories";
  if (!m_organizationSubscriptions.contains(repositoriesKey)) {
    // Reserved first, so a value delivered during listen() finds the catalog ready.
    StreamSubscription& slot = m_organizationSubscriptions[repositoriesKey];
    slot = m_foundation->observeRepositories(organizationId)
               .listen(
                   [this, organizationId](const std::vector<RivuRepository>& repositories) {
                     synchronizeRepositories(organizationId, repositories);
                   },
                   onError);
  }
  const std::string projectsKey = organizationId + "/projects";
  if (!m_organizationSubscriptions.contains(projectsKey)) {
    StreamSubscription& slot = m_organizationSubscriptions[projectsKey];
    slot = m_foundation->observeProjects(organizationId)
               .listen(
                   [this, organizationId](const std::vector<RivuFoundationProject>& projects) {
                     synchronizeProjects(organizationId, projects);
                   },
                   onError);
  }
}

void FoundationMainChatCatalog::removeOrganization(const std::string& organizationId) {
  // The trailing slash keeps ids with a common start apart: "o1/" matches "o1/projects" but not
  // "o10/projects".
  const std::string prefix = organizationId + "/";
  for (auto it = m_organizationSubscriptions.begin(); it != m_organizationSubscriptions.end();) {
    if (!it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    // Taken out of the map before it is cancelled, so code that runs during cancel() no longer
    // finds the entry.
    StreamSubscription subscription = std::move(it->second);
    it = m_organizationSubscriptions.erase(it);
    subscription.cancel();
  }
  std::erase_if(m_projects,
                [&prefix](const auto& entry) { return entry.first.starts_with(prefix); });
  std::erase_if(m_repositories,
                [&prefix](const auto& entry) { return entry.first.starts_with(prefix); });
  // The revision counts changes to the cached projects and repositories. Lane updates do not raise
  // it.
  ++m_revision;
  // Must follow the erasing of the projects, since lanes are dropped by looking for keys that
  // m_projects no longer holds.
  synchronizeLaneSubscriptions();
  if (m_onChange) m_onChange();
}

// Joins two ids as "o1/p1". Projects, lanes and work signals share this key for a project, so one
// key finds them all; repositories use the same form with their own id.
std::string FoundationMainChatCatalog::scopedKey(const std::string& first,
                                                 const std::string& second) {
  return first + "/" + second;
}

// Only stores the gateway. Lane subscriptions open on the next pass, which start(), a project
// update or the removal of an organization brings about.
void FoundationMainChatCatalog::setConversationGateway(
    std::shared_ptr<const RivuProjectConversationGateway> gateway) {
  m_conversations = std::move(gateway);
}

void FoundationMainChatCatalog::synchronizeProjects(
    const std::string& organizationId, const std::vector<RivuFoundationProject>& projects) {
  if (m_disposed) return;
  // Each delivery is the full list for one organization, so the old entries go first. A project
  // that is missing from the list or now archived disappears, and the lane pass below then drops
  // its subscription and signals.
  std::erase_if(m_projects,
                [&](const auto& entry) { return entry.second.organizationId == organizationId; });
  for (const RivuFoundationProject& project : projects) {
    if (project.isArchived()) continue;
    m_projects.insert_or_assign(scopedKey(organizationId, project.id), project);
  }
  ++m_revision;
  synchronizeLaneSubscriptions();
  if (m_onChange) m_onChange();
}

// Replaces the repositories of one organization and makes projects eligible again when the managed
// revision of their repository has moved. Lanes depend on projects alone, so no lane pass is
// needed here.
void FoundationMainChatCatalog::synchronizeRepositories(
    const std::string& organizationId, const std::vector<RivuRepository>& repositories) {
  if (m_disposed) return;
  for (const RivuRepository& repository : repositories) {
    // A repository seen for the first time with a managed revision counts as changed.
    const auto known = m_repositories.find(scopedKey(organizationId, repository.id));
    const std::optional<std::string> previous =
        known == m_repositories.end() ? std::nullopt
                                      : known->second.localManagedDefaultBranchRevision;
    // The comparison has to come before the old entries are erased below, as they hold the
    // previous revision. If it went from "r1" to "r2", the attempts of every project on that
    // repository are forgotten and contexts() can offer them again with an unchanged signal. Two
    // absent revisions are equal and change nothing.
    if (previous == repository.localManagedDefaultBranchRevision) continue;
    for (const auto& [key, project] : m_projects) {
      if (project.organizationId == organizationId && project.repositoryId == repository.id) {
        m_attemptedWorkSignals.erase(key);
      }
    }
  }
  std::erase_if(m_repositories,
                [&](const auto& entry) { return entry.second.organizationId == organizationId; });
  for (const RivuRepository& repository : repositories) {
    if (repository.isArchived()) continue;
    m_repositories.insert_or_assign(scopedKey(organizationId, repository.id), repository);
  }
  ++m_revision;
  if (m_onChange) m_onChange();
}

void FoundationMainChatCatalog::synchronizeLaneSubscriptions() {
  // A lane delivered while subscribing may ask for a pass, which comes back here.
  if (m_disposed || !m_conversations || m_synchronizing) return;
  m_synchronizing = true;
  for (auto it = m_laneSubscriptions.begin(); it != m_laneSubscriptions.end();) {
    if (m_projects.contains(it->first)) {
      ++it;
      continue;
    }
    // Copied because the erase below destroys the key that the iterator refers to, and it is still
    // needed for the other maps.
    const std::string key = it->first;
    it->second.cancel();
    it = m_laneSubscriptions.erase(it);
    m_workSignals.erase(key);
    m_attemptedWorkSignals.erase(key);
    m_stopCleanupLanes.erase(key);
  }
  // Gathered as copies before subscribing, so that no loop over m_projects is running while
  // listen() delivers values.
  std::vector<std::pair<std::string, RivuFoundationProject>> missing;
  for (const auto& [key, project] : m_projects) {
    if (!m_laneSubscriptions.contains(key)) missing.emplace_back(key, project);
  }
  for (const auto& [key, project] : missing) {
    // Reserved first, so a value delivered during listen() finds its key.
    StreamSubscription& slot = m_laneSubscriptions[key];
    slot =
        m_conversations->observeMainChatLane(project.organizationId, project.id)
            .listen(
                [this, key](const std::optional<RivuMainChatLane>& lane) { handleLane(key, lane); },
                [this](std::exception_ptr error) {
                  if (m_onError) m_onError(error);
                });
  }
  m_synchronizing = false;
}

// Needs all three: a lane explicitly paused, a generation id that is not blank and a stop sequence
// of at least 1. An absent sequence counts as 0 and so fails.
bool FoundationMainChatCatalog::asksForStopCleanup(const std::optional<RivuMainChatLane>& lane) {
  return lane && lane->executionPaused == std::optional(true) &&
         !text::isBlank(lane->currentGenerationId.value_or("")) &&
         lane->stopControlSequence.value_or(0) >= 1;
}

// Any one of these is enough: an authorized merge, an existing merge record, or a discard that is
// queued or running.
bool FoundationMainChatCatalog::asksForHostWork(const std::optional<RivuMainChatLane>& lane) {
  return lane && (lane->mergeAuthorizationState == std::optional<std::string>("authorized") ||
                  !lane->mergeRecordId.value_or("").empty() ||
                  lane->status == RivuMainChatChangeStatus::discardQueued ||
                  lane->status == RivuMainChatChangeStatus::discarding);
}

// Serializes the lane fields that matter for work into one text, so comparing two strings tells
// whether there is anything new to try. The update time is included only for stop cleanup: there,
// each new timestamp makes a new signal, while for other work a change of timestamp alone leaves
// the signal as it was.
std::string FoundationMainChatCatalog::laneWorkSignal(const RivuMainChatLane& lane,
                                                      bool stopCleanup) {
  return Value::array(
             {catalogOptionalText(lane.currentGenerationId), catalogOptional(lane.scopeRevision),
              std::string(enumName(lane.status)), catalogOptionalText(lane.mergeAuthorizationState),
              catalogOptionalText(lane.candidateReadyId),
              catalogOptionalText(lane.lastDiscardRecordId),
              catalogOptional(lane.stopControlSequence), catalogOptional(lane.executionPaused),
              stopCleanup ? Value(lane.updatedAtIso8601) : Value()})
      .dump();
}

void FoundationMainChatCatalog::handleLane(const std::string& key,
                                           const std::optional<RivuMainChatLane>& lane) {
  if (m_disposed || !m_projects.contains(key)) return;
  // Dropped first and stored again below only if this lane still qualifies, so an outdated copy
  // cannot remain.
  m_stopCleanupLanes.erase(key);
  const bool stopCleanup = asksForStopCleanup(lane);
  const bool hostWork = asksForHostWork(lane);
  const bool paused = lane && lane->executionPaused == std::optional(true);
  // Both flags are false without a lane, which makes the dereferences here valid. Stop cleanup
  // needs only pending changes; other host work is also held back while the lane is paused or its
  // status is review or errors.
  if ((stopCleanup || hostWork) && lane->hasPendingChanges() &&
      (stopCleanup || (!paused && lane->status != RivuMainChatChangeStatus::review &&
                       lane->status != RivuMainChatChangeStatus::errors))) {
    if (stopCleanup) m_stopCleanupLanes.insert_or_assign(key, *lane);
    std::string signal = laneWorkSignal(*lane, stopCleanup);
    const auto known = m_workSignals.find(key);
    // The same signal again causes no notification, though the stored cleanup lane has already
    // been refreshed.
    if (known != m_workSignals.end() && known->second == signal) return;
    m_workSignals.insert_or_assign(key, std::move(signal));
    if (m_onChange) m_onChange();
    return;
  }
  // The lane no longer asks for work, so contexts() skips it. The attempted signal stays, so if
  // the very same signal returns it still counts as tried.
  m_workSignals.erase(key);
}

// Looks up one project whether or not it has work. The result is empty if either the project or
// its repository is not cached, which includes archived ones.
std::optional<FoundationMainChatContext> FoundationMainChatCatalog::context(
    const std::string& organizationId, const std::string& projectId) const {
  const auto project = m_projects.find(scopedKey(organizationId, projectId));
  if (project == m_projects.end()) return std::nullopt;
  const auto repository =
      m_repositories.find(scopedKey(organizationId, project->second.repositoryId));
  if (repository == m_repositories.end()) return std::nullopt;
  return FoundationMainChatContext{project->second, repository->second};
}

std::vector<FoundationMainChatContext> FoundationMainChatCatalog::contexts() const {
  std::vector<FoundationMainChatContext> found;
  for (const auto& [key, project] : m_projects) {
    const auto signal = m_workSignals.find(key);
    if (signal == m_workSignals.end()) continue;
    const auto attempted = m_attemptedWorkSignals.find(key);
    // Skipped only while the signal equals the attempted one. After an attempt on signal A the
    // project is hidden; once its lane yields signal B it is listed again.
    if (attempted != m_attemptedWorkSignals.end() && attempted->second == signal->second) continue;
    const auto repository =
        m_repositories.find(scopedKey(project.organizationId, project.repositoryId));
    if (repository == m_repositories.end()) continue;
    found.push_back(FoundationMainChatContext{project, repository->second});
  }
  // Most recent activity first, comparing the times as text. Projects without a time compare as
  // empty and come last, and equal times are ordered by project id so the result is stable between
  // calls.
  std::sort(found.begin(), found.end(), [](const auto& left, const auto& right) {
    const std::string leftTime = left.project.recentActivityAtIso8601.value_or("");
    const std::string rightTime = right.project.recentActivityAtIso8601.value_or("");
    if (leftTime != rightTime) return leftTime > rightTime;
    return left.project.id < right.project.id;
  });
  return found;
}

// Remembers the signal held at the moment of the call, so call it when the attempt starts: a lane
// update that arrives later has a different signal and remains pending. Without a current signal
// it does nothing.
void FoundationMainChatCatalog::markClaimAttempt(const std::string& organizationId,
                                                 const std::string& projectId) {
  const std::string key = scopedKey(organizationId, projectId);
  const auto signal = m_workSignals.find(key);
  if (signal != m_workSignals.end()) m_attemptedWorkSignals.insert_or_assign(key, signal->second);
}

// Applies the same test as contexts() to the cleanup lanes, but does not require the repository to
// be cached.
bool FoundationMainChatCatalog::hasPendingStopCleanup() const {
  return std::any_of(m_stopCleanupLanes.begin(), m_stopCleanupLanes.end(), [&](const auto& entry) {
    const auto signal = m_workSignals.find(entry.first);
    if (signal == m_workSignals.end()) return false;
    const auto attempted = m_attemptedWorkSignals.find(entry.first);
    return attempted == m_attemptedWorkSignals.end() || attempted->second != signal->second;
  });
}

// Forgets every attempt, so all projects that still have a signal are offered again, and then
// notifies the listener.
void FoundationMainChatCatalog::retryPendingWork() {
  m_attemptedWorkSignals.clear();
  if (m_onChange) m_onChange();
}

std::optional<RivuMainChatLane> FoundationMainChatCatalog::stopCleanupLane(
    const std::string& key) const {
  const auto lane = m_stopCleanupLanes.find(key);
  if (lane == m_stopCleanupLanes.end()) return std::nullopt;
  return lane->second;
}

void FoundationMainChatCatalog::dispose() {
  if (m_disposed) return;
  // Set before anything is cancelled, so a value delivered during the teardown returns early
  // instead of refilling the maps or opening new subscriptions.
  m_disposed = true;
  if (auto access = std::exchange(m_accessSubscription, std::nullopt)) access->cancel();
  for (auto& [key, subscription] : m_laneSubscriptions) subscription.cancel();
  m_laneSubscriptions.clear();
  m_stopCleanupLanes.clear();
  for (auto& [key, subscription] : m_organizationSubscriptions) subscription.cancel();
  m_organizationSubscriptions.clear();
  m_projects.clear();
  m_repositories.clear();
}

}  // namespace trevix
