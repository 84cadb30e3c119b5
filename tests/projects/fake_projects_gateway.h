/*
 * Stands in for the backend: a test pushes values into stream controllers, and the catalog or
 * another consumer observes them. Operations that change something are written down in order; the
 * main ones then wait at a gate chosen by name, throw a queued error if there is one, and answer.
 * They do not feed the streams, so a test that wants a change to be seen must push it itself. The
 * controllers replay their last value, so pushing may come before observing.
 */
#pragma once

// The projects feature's gateway held in memory: pushable streams (the project list with its
// cache flag, each project, the drawer, presence, organizations, repositories, the organization's
// projects) and calls recorded, answered at once or held at a gate or failed where a test asks.

#include "base/async/copied.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/error.h"
#include "projects/projects_gateway.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::projects_test {

// Holds the calls that pass it while closed; open() lets them all through.
class Gate {
 public:
  void close() { m_closed = true; }
  // The flag is cleared and the list moved out before a call is released, because a released call
  // may run at once and come back here. If it passes again it is let through, and if it closes the
  // gate again new waiters go to the emptied list, not the one being walked.
  void open() {
    m_closed = false;
    std::vector<Completer<void>> waiting = std::move(m_waiting);
    for (const Completer<void>& completer : waiting) completer.tryComplete();
  }
  // Each held call gets a completer of its own, so the number waiting equals the number of calls
  // held. With the gate open the future is ready and the caller does not wait.
  Future<void> pass() {
    if (!m_closed) return Future<void>::ready();
    Completer<void> completer;
    m_waiting.push_back(completer);
    return completer.future();
  }
  std::size_t waiting() const { return m_waiting.size(); }

 private:
  bool m_closed = false;
  std::vector<Completer<void>> m_waiting;
};

class FakeProjectsGateway final : public ProjectsGateway {
 public:
  Stream<RivuProjectList> observeProjectList() override { return lists.stream(); }
  Stream<std::optional<RivuProject>> observeProject(std::string projectId) override {
    return projectOf(projectId).stream();
  }
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override {
    return drawer.stream();
  }
  Stream<RivuSurfaceActivityMap> observeSurfacePresence() override { return presence.stream(); }

  // The call is recorded before the gate, so a test can see it while it is held. The failure is
  // looked up after the gate, so an error queued during the hold still strikes this call.
  QCoro::Task<RivuProject> updateProject(RivuProject project) override {
    calls.push_back("update:" + project.id);
    updates.push_back(project);
    co_await gate("update").pass();
    failIfAsked("update");
    co_return project;
  }
  QCoro::Task<void> deleteProject(RivuProject project) override {
    calls.push_back("delete:" + project.id);
    co_await gate("delete").pass();
    failIfAsked("delete");
  }
  std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject& project) override {
    const auto found = foundationProjects.find(project.id);
    if (found == foundationProjects.end()) return std::nullopt;
    return found->second;
  }
  // The organization is read after the gate: if a test changes it while the call is held, the new
  // value is returned.
  QCoro::Task<std::string> organizationIdForProject(std::string projectId) override {
    calls.push_back("organization:" + projectId);
    co_await gate("organization").pass();
    failIfAsked("organization");
    co_return organizationId;
  }
  // A project carried inside the backend record wins unchanged. Otherwise one is put together from
  // the record, with a fixed icon and colour, and with the repository's name as subtitle or an
  // empty one when there is no repository.
  RivuProject workspaceProject(const RivuFoundationProject& project,
                               const std::optional<RivuRepository>& repository) override {
    if (project.project) return *project.project;
    RivuProject converted;
    converted.id = project.id;
    converted.name = project.name;
    converted.ticketPrefix = project.ticketPrefix;
    converted.repoPath = project.pathInRepository;
    converted.subtitle = repository ? repository->name : std::string();
    converted.iconKey = "catalog:material:rivu_rounded";
    converted.colorKey = "blue";
    converted.updatedAtIso8601 = project.updatedAtIso8601;
    return converted;
  }
  void acceptLinkedProject(RivuFoundationProject project) override {
    calls.push_back("accept:" + project.id);
  }
  void notifyLocalRepositoryAttachmentChanged(std::string organization,
                                              std::string repositoryId) override {
    calls.push_back("attachment-changed:" + organization + "/" + repositoryId);
  }

  Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations() override {
    return organizations.stream();
  }
  // The organization is ignored: all callers share one stream, whichever organization they name.
  Stream<std::vector<RivuRepository>> observeRepositories(std::string) override {
    return repositories.stream();
  }
  Stream<std::vector<RivuFoundationProject>> observeOrganizationProjects(std::string) override {
    return organizationProjects.stream();
  }
  // The id is taken after the gate and the failure check, so a failed creation uses none up: a
  // success, a failure and a success give created-1 and created-2.
  QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request) override {
    calls.push_back("create:" + request.projectName);
    createRequests.push_back(request);
    co_await gate("create").pass();
    failIfAsked("create");
    co_return created(request.projectName, request.ticketPrefix, "");
  }
  // Shares its gate and its queue of failures with the plain creation above, so closing "create"
  // holds both kinds.
  QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override {
    calls.push_back("create-local:" + request.projectName);
    localRequests.push_back(request);
    co_await gate("create").pass();
    failIfAsked("create");
    // Counts the local and link requests together, failed ones included. If the first request
    // fails and the second then succeeds, the result is repository-2 with the project created-1.
    const std::string repositoryId = "repository-" + std::to_string(localRequests.size());
    RivuFoundationProject project =
        created(request.projectName, request.ticketPrefix, repositoryId);
    project.pathInRepository = request.projectRootPath;
    co_return RivuRepositoryProjectCreation{
        .organizationId = request.organizationId,
        .repository = RivuRepository{.id = repositoryId,
                                     .organizationId = request.organizationId,
                                     .name = request.repositoryName},
        .project = project};
  }
  QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override {
    calls.push_back("link:" + request.projectId);
    localRequests.push_back(request);
    co_await gate("link").pass();
    failIfAsked("link");
    const std::string repositoryId = "repository-" + std::to_string(localRequests.size());
    RivuFoundationProject project = created("Linked", "LINK", repositoryId);
    // The linked project keeps the id it was asked for. The generated one is dropped but has been
    // counted, so the first creation after one link is created-2.
    project.id = request.projectId;
    project.pathInRepository = request.projectRootPath;
    co_return RivuRepositoryProjectCreation{
        .organizationId = request.organizationId,
        .repository = RivuRepository{.id = repositoryId,
                                     .organizationId = request.organizationId,
                                     .name = request.repositoryName},
        .project = project};
  }
  QCoro::Task<void> updateProjectSettings(std::string, RivuProject project) override {
    calls.push_back("settings:" + project.id);
    settings.push_back(project);
    co_await gate("settings").pass();
    failIfAsked("settings");
  }
  // Has no gate and no failure, so a test cannot hold or fail it; the same goes for the other
  // methods that record and return directly.
  QCoro::Task<void> updateProjectSourcePath(std::string, std::string projectId,
                                            std::string projectRootPath) override {
    calls.push_back("source-path:" + projectId + ":" + projectRootPath);
    co_return;
  }
  QCoro::Task<void> markProjectOpened(std::string projectId) override {
    calls.push_back("opened:" + projectId);
    co_return;
  }

  // Kept apart from the call list, so the order of a cache write relative to other calls cannot be
  // read from here.
  QCoro::Task<void> mergeIntoCache(Value keys) override {
    cacheWrites.push_back(std::move(keys));
    co_return;
  }
  QCoro::Task<void> selectCachedProject(std::string projectId) override {
    calls.push_back("select-cache:" + projectId);
    co_return;
  }
  // The answer is a copy, so a test may change the map afterwards without altering what a caller
  // already holds.
  QCoro::Task<std::map<std::string, RivuProjectConversationCache>> readWarmCaches(
      std::string) override {
    co_return copied(warmCaches);
  }
  // Records the removal but leaves the entry in the map, so a later read still returns it.
  QCoro::Task<void> removeWarmCache(std::string, std::string projectId) override {
    calls.push_back("remove-warm-cache:" + projectId);
    co_return;
  }
  RepositoryFolderServices folders() const override { return folderServices; }

  // The backend project that a creation makes, with the next id.
  RivuFoundationProject created(const std::string& name, const std::string& prefix,
                                const std::string& repositoryId) {
    RivuFoundationProject project;
    project.id = "created-" + std::to_string(++createdCount);
    project.organizationId = organizationId;
    project.repositoryId = repositoryId;
    project.name = name;
    project.ticketPrefix = prefix;
    project.updatedAtIso8601 = "2027-01-01T00:00:00.000000Z";
    return project;
  }

  // Streams of single projects are fed before the list, each with its project or with nothing if
  // the list lacks it. With a and b observed, pushing a alone sends a to the first and an empty
  // value to the second. If an id occurs twice, the later entry wins for its stream. A project
  // first observed after the push has no value until the next one.
  void pushList(std::vector<RivuProject> projects, bool fromCache = false) {
    for (auto& [id, controller] : projectStreams) {
      std::optional<RivuProject> listed;
      for (const RivuProject& project : projects) {
        if (project.id == id) listed = project;
      }
      controller.add(listed);
    }
    // The projects are moved away here, so the loop that reads them has to come first.
    lists.add(RivuProjectList{.projects = std::move(projects), .fromCache = fromCache});
  }
  // An existing controller is returned as it is, with its listeners and last value. The reference
  // stays valid when other projects are added, since a map does not move its entries.
  StreamController<std::optional<RivuProject>>& projectOf(const std::string& projectId) {
    return projectStreams.try_emplace(projectId, StreamKind::ReplayLast).first->second;
  }
  // A gate is created open on first use, so calls run through unless a test closes it. The names
  // consulted are update, delete, organization, create, link and settings.
  Gate& gate(const std::string& name) { return gates[name]; }
  // Errors for one name queue up and each is used once: two in a row fail the next two calls, and
  // the third succeeds.
  void failNext(const std::string& name, std::exception_ptr error) {
    failures[name].push_back(std::move(error));
  }

  std::string organizationId = "org-1";
  StreamController<RivuProjectList> lists{StreamKind::ReplayLast};
  std::map<std::string, StreamController<std::optional<RivuProject>>> projectStreams;
  StreamController<std::vector<RivuProjectDrawerRow>> drawer{StreamKind::ReplayLast};
  StreamController<RivuSurfaceActivityMap> presence{StreamKind::ReplayLast};
  StreamController<std::vector<RivuOrganizationAccess>> organizations{StreamKind::ReplayLast};
  StreamController<std::vector<RivuRepository>> repositories{StreamKind::ReplayLast};
  StreamController<std::vector<RivuFoundationProject>> organizationProjects{StreamKind::ReplayLast};
  std::map<std::string, RivuFoundationProject> foundationProjects;
  std::map<std::string, RivuProjectConversationCache> warmCaches;
  RepositoryFolderServices folderServices;

  std::vector<std::string> calls;
  std::vector<RivuProjectCreationRequest> createRequests;
  std::vector<RivuLocalRepositoryProjectRequest> localRequests;
  std::vector<RivuProject> settings;
  std::vector<RivuProject> updates;
  std::vector<Value> cacheWrites;
  int createdCount = 0;

 private:
  void failIfAsked(const std::string& name) {
    auto& queued = failures[name];
    if (queued.empty()) return;
    // The error is copied out and removed before it is thrown, as nothing after the throw would
    // run and the same error would strike again.
    const std::exception_ptr error = queued.front();
    queued.pop_front();
    std::rethrow_exception(error);
  }

  std::map<std::string, Gate> gates;
  std::map<std::string, std::deque<std::exception_ptr>> failures;
};

}  // namespace trevix::projects_test
