/*
 * Creates projects, ties them to local checkouts, changes their settings and archives them, while
 * keeping the members' drawers in step. Each callable first requires an active organization
 * member; those that work on an existing project then load it with requiredOpenProject, and
 * settings and archiving ask for project membership too. The project document is the source, and
 * each drawer row carries a copy of it. A change to the project must therefore rewrite or remove
 * the rows of its active members in the same call.
 */
#include "backend/embedded/server/functions/project_functions.h"

#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/contract/project_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace {

using namespace foundation;

// Passed to requiredDisplayName for branch names in place of the limit it uses by default.
constexpr std::size_t kMaximumBranchLength = 255;
// Counted in UTF-16 code units by settingText, for each free-text setting on its own.
constexpr std::size_t kMaximumSettingLength = 10'000;
constexpr int kHostWorkVersion = 1;
constexpr std::array<std::string_view, 2> kTopologies = {"monorepo", "dedicated"};
constexpr std::array<std::string_view, 3> kExecutionModes = {"running", "paused", "stopped"};
constexpr std::array<std::string_view, 2> kProjectNotificationPreferences = {"always", "perTicket"};

std::string projectNowText(ServerContext& context) {
  return context.clock().now().toIso8601();
}

// The accounts whose drawers show the project.
std::vector<std::string> activeProjectMembers(ServerContext& context,
                                              const std::string& organizationId,
                                              const std::string& projectId) {
  // Members whose status is not "active" are left out, so their rows are neither rewritten nor
  // removed by the callers.
  const Query query =
      Query(CollectionReference(projectMembersCollection(organizationId, projectId)))
          .where("status", FilterOperator::Equal, BackendValue("active"));
  std::vector<std::string> accounts;
  for (const StoredDocument& document : context.query(query)) {
    // The account id is the last segment of the member document's path: a path ending in "/u1"
    // gives "u1".
    accounts.push_back(document.path.substr(document.path.rfind('/') + 1));
  }
  return accounts;
}

// Builds a whole row from the project and its repository, reading nothing from a row already
// stored. Fields every project has are taken with at(), which throws when one is missing; the
// repository fields fall back to defaults. A project "Beta" with id "project-1" gets the sort name
// "beta" and the drawer order "beta/project-1".
Value drawerRow(const std::string& accountId, const Value& project,
                const std::optional<Value>& repository) {
  Value row{{"accountId", accountId},
            {"organizationId", project.at("organizationId")},
            {"name", project.at("name")},
            {"sortName", text::toLower(project.at("name").get<std::string>())},
            // Drawers list rows by name; the id keeps rows of one name apart.
            {"drawerOrder", text::toLower(project.at("name").get<std::string>()) + "/" +
                                project.at("id").get<std::string>()},
            {"ticketPrefix", project.at("ticketPrefix")},
            {"repositoryId", project.value("repositoryId", std::string())},
            {"pathInRepository", project.value("pathInRepository", std::string("."))},
            {"sourceLabel", repository ? repository->value("name", std::string()) : ""},
            {"activityState", "idle"},
            {"project", project},
            {"projection", Value{{"version", 1}}},
            {"createdAtIso8601", project.at("createdAtIso8601")},
            {"updatedAtIso8601", project.at("updatedAtIso8601")}};
  // Without a repository these two fields are absent altogether, while sourceLabel is present and
  // empty.
  if (repository) {
    row["repositoryName"] = repository->value("name", std::string());
    row["defaultBranch"] = repository->value("defaultBranch", std::string());
  }
  return row;
}

// No repository connected and a connected one whose document is gone both give nullopt, so a
// settings change still goes through and its rows are written without repository details.
std::optional<Value> repositoryOf(ServerContext& context, const Value& project) {
  const std::string repositoryId = project.value("repositoryId", std::string());
  if (repositoryId.empty()) return std::nullopt;
  const std::optional<DocumentData> stored =
      context.get(repositoryPath(project.at("organizationId").get<std::string>(), repositoryId));
  if (!stored) return std::nullopt;
  return storedMap(*stored);
}

// Sets one row per account given and does not check the accounts; callers pass the active members,
// or just the creator for a new project. The project must already hold its final values, since
// each row embeds a copy.
void writeDrawerRows(ServerContext& context, const std::vector<std::string>& accounts,
                     const Value& project, const std::optional<Value>& repository) {
  const std::string projectId = project.at("id").get<std::string>();
  for (const std::string& account : accounts) {
    context.set(drawerRowPath(account, projectId),
                documentOf(drawerRow(account, project, repository)));
  }
}

// Only builds the value; writeNewProject stores it, after the caller has filled in a repository if
// there is one. The name and prefix are checked while the value is built, so a bad one throws
// before anything is set.
Value newProject(ServerContext& context, std::string_view projectName,
                 std::string_view ticketPrefix, const std::string& organizationId,
                 const std::string& accountId) {
  const std::string time = projectNowText(context);
  // A fresh random id on each call means that running a create twice makes two projects. The empty
  // repositoryId stands for "not connected", which repositoryOf and the attach call test for.
  return Value{{"id", "project-" + uuidV4()},
               {"organizationId", organizationId},
               {"name", requiredDisplayName(projectName, "projectName")},
               {"ticketPrefix", requiredTicketPrefix(ticketPrefix)},
               {"repositoryId", ""},
               {"pathInRepository", "."},
               {"hostWorkVersion", kHostWorkVersion},
               {"hostWorkReady", true},
               {"subtitle", ""},
               {"description", ""},
               {"designUrl", ""},
               {"iconKey", ""},
               {"colorKey", ""},
               {"technology", ""},
               {"executionMode", "running"},
               {"autoUpdatePreviews", true},
               {"notificationsEnabled", true},
               {"notificationPreference", "perTicket"},
               {"createdByAccountId", accountId},
               {"createdAtIso8601", time},
               {"updatedAtIso8601", time}};
}

// The project with its creator as an active owner, shown in the creator's drawer.
void writeNewProject(ServerContext& context, const Value& project, const std::string& accountId,
                     const std::optional<Value>& repository) {
  // Expects the project complete, because the document and the creator's row are both made from it
  // here.
  const std::string organizationId = project.at("organizationId").get<std::string>();
  const std::string projectId = project.at("id").get<std::string>();
  context.set(projectPath(organizationId, projectId), documentOf(project));
  // The other callables rely on this document: requireProjectMember needs the "active" status to
  // allow settings changes, and archiveProject needs the role to be "owner" or "admin". Without it
  // the creator could do neither.
  context.set(projectMemberPath(organizationId, projectId, accountId),
              documentOf(Value{{"accountId", accountId},
                               {"organizationId", organizationId},
                               {"projectId", projectId},
                               {"role", "owner"},
                               {"status", "active"},
                               {"createdAtIso8601", project.at("createdAtIso8601")},
                               {"updatedAtIso8601", project.at("createdAtIso8601")}}));
  // The creator is named directly instead of queried, since a project just made has no other
  // member.
  writeDrawerRows(context, {accountId}, project, repository);
}

// A local checkout as a request names it.
struct LocalCheckout {
  // The members are references into the request, so a LocalCheckout must not outlive the request
  // it was made from.
  const std::string& storageKey;
  const std::string& repositoryName;
  const std::string& defaultBranch;
  const std::string& topology;
};

// The checkout a create or attach request names.
template <typename Request>
LocalCheckout checkoutOf(const Request& request) {
  // Works for both request types because they use the same four field names; the request must be
  // an object that stays alive, not a temporary.
  return LocalCheckout{request.repositoryStorageKey, request.repositoryName, request.defaultBranch,
                       request.topology};
}

// The organization's repository of a local checkout, found by its storage key so that projects
// of one monorepo share it; made on first use.
Value localRepositoryMap(ServerContext& context, const LocalCheckout& checkout,
                         const std::string& organizationId, const std::string& accountId) {
  // Finds or makes the repository and returns its map. Two projects at "apps/a" and "apps/b" of
  // one checkout send the same storage key and so end up with the same repository id.
  const std::string& storageKey = checkout.storageKey;
  // The name, branch and topology are checked before the lookup, so a bad value is refused even
  // when the repository exists and the value would not be used.
  const std::string name = requiredDisplayName(checkout.repositoryName, "repositoryName");
  const std::string defaultBranch =
      requiredDisplayName(checkout.defaultBranch, "defaultBranch", kMaximumBranchLength);
  const std::string topology = requiredName(checkout.topology, "topology", kTopologies);
  // The id is "local-" and the first 32 hex digits, 128 bits, of the key's SHA-256. It gives a
  // fixed length and plain characters whatever the key holds. The path also contains the
  // organization, so the same key in two organizations leads to two documents.
  const std::string repositoryId = "local-" + sha256Hex(storageKey).substr(0, 32);
  const std::string path = repositoryPath(organizationId, repositoryId);
  // What is stored wins: the request's name, branch and topology do not change an existing
  // repository. Callers must therefore read the default branch from the returned map, not from the
  // request.
  if (const std::optional<DocumentData> stored = context.get(path)) return storedMap(*stored);
  const std::string time = projectNowText(context);
  Value repository{{"id", repositoryId},
                   {"organizationId", organizationId},
                   {"name", name},
                   {"fullName", name},
                   {"remoteUrl", ""},
                   {"defaultBranch", defaultBranch},
                   {"topology", topology},
                   {"sourceControlProvider", "local"},
                   {"storageKey", storageKey},
                   {"createdByAccountId", accountId},
                   {"createdAtIso8601", time},
                   {"updatedAtIso8601", time}};
  context.set(path, documentOf(repository));
  return repository;
}

// Makes a project with no repository; attachLocalRepositoryToProject can connect one later.
contract::CreateProject::Answer createProject(ServerContext& context,
                                              contract::CreateProject::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string accountId = requireActiveMember(context, organizationId);
  Value project =
      newProject(context, request.projectName, request.ticketPrefix, organizationId, accountId);
  writeNewProject(context, project, accountId, std::nullopt);
  // The project is moved only now, after the document, the membership and the drawer row were made
  // from it.
  return {Value{{"organizationId", organizationId}, {"project", std::move(project)}}};
}

contract::MapAnswer createLocalRepositoryProject(
    ServerContext& context, contract::CreateLocalRepositoryProject::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string accountId = requireActiveMember(context, organizationId);
  Value project =
      newProject(context, request.projectName, request.ticketPrefix, organizationId, accountId);
  // Checked ahead of localRepositoryMap, so a bad root path throws before a new repository is set.
  const std::string pathInRepository = requiredRelativePath(request.projectRootPath);
  Value repository = localRepositoryMap(context, checkoutOf(request), organizationId, accountId);
  // Replaces the "" and "." that newProject put in, before the first write, so that document and
  // drawer row both show the repository.
  project["repositoryId"] = repository.at("id");
  project["pathInRepository"] = pathInRepository;
  // Taken from the repository, not the request: if it was first recorded with "main" and this
  // request says "dev", the project gets "main".
  project["defaultBranch"] = repository.at("defaultBranch");
  writeNewProject(context, project, accountId, repository);
  return {Value{{"organizationId", organizationId},
                {"repository", std::move(repository)},
                {"project", std::move(project)}}};
}

// Connects an open project to the checkout's repository, making that repository if it is new, and
// refreshes the row of every active member.
contract::MapAnswer attachLocalRepositoryToProject(
    ServerContext& context, contract::AttachLocalRepositoryToProject::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string accountId = requireActiveMember(context, organizationId);
  const std::string& projectId = request.projectId;
  Value project = requiredOpenProject(context, organizationId, projectId);
  const std::string pathInRepository = requiredRelativePath(request.projectRootPath);
  Value repository = localRepositoryMap(context, checkoutOf(request), organizationId, accountId);
  const std::string attached = project.value("repositoryId", std::string());
  // Attaching the same repository again is allowed and updates the path, branch and time. Only a
  // different one is refused, so a project never switches repositories through this call.
  if (!attached.empty() && attached != repository.at("id").get<std::string>()) {
    refuse("failed-precondition", "The project is connected to another repository.",
           "project-repository-attached");
  }
  project["repositoryId"] = repository.at("id");
  project["pathInRepository"] = pathInRepository;
  project["defaultBranch"] = repository.at("defaultBranch");
  project["updatedAtIso8601"] = projectNowText(context);
  context.set(projectPath(organizationId, projectId), documentOf(project));
  // Every active member's row needs the rewrite, not just the caller's, because the rows carry the
  // repository's name, its default branch and the copied project.
  writeDrawerRows(context, activeProjectMembers(context, organizationId, projectId), project,
                  repository);
  return {Value{{"organizationId", organizationId},
                {"repository", std::move(repository)},
                {"project", std::move(project)}}};
}

// An absent setting becomes "", so leaving one out of a save clears what was stored. The length is
// measured before trimming: 10,000 characters and one trailing space are refused, although the
// trimmed text would fit.
std::string settingText(const std::optional<std::string>& value, std::string_view key) {
  if (!value) return {};
  if (text::utf16Length(*value) > kMaximumSettingLength) {
    throw CallableError("invalid-argument", std::string(key) + " is outside supported limits.");
  }
  return text::trim(*value);
}

// A project is changed only by its own members, as its sketches and attachments are; archiving
// it takes its owners or admins. Returns the caller's project membership.
Value requireProjectMember(ServerContext& context, const std::string& organizationId,
                           const std::string& projectId, const std::string& accountId,
                           const char* refusal) {
  const std::optional<DocumentData> membership =
      context.get(projectMemberPath(organizationId, projectId, accountId));
  // Covers a missing membership as well as an inactive one, so the dereference below is reached
  // only with a document in hand.
  if (!isActiveMembership(membership)) {
    refuse("permission-denied", refusal, "not-project-member");
  }
  return storedMap(*membership);
}

// Saves either a new root path or the full settings, then refreshes the drawer rows, since name,
// prefix and the copied project all show there.
contract::UpdateProjectSettings::Answer updateProjectSettings(
    ServerContext& context, contract::UpdateProjectSettings::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string accountId = requireActiveMember(context, organizationId);
  const std::string& projectId = request.projectId;
  Value project = requiredOpenProject(context, organizationId, projectId);
  requireProjectMember(context, organizationId, projectId, accountId,
                       "Only members of the project may change its settings.");
  // The two kinds of change exclude each other: when a root path is given, the settings in the
  // same request are not looked at.
  if (request.projectRootPath) {
    project["pathInRepository"] = requiredRelativePath(*request.projectRootPath);
  } else {
    const contract::ProjectSettings& settings = request.settings;
    project["name"] = requiredDisplayName(settings.name, "name");
    project["ticketPrefix"] = requiredTicketPrefix(settings.ticketPrefix);
    project["subtitle"] = settingText(settings.subtitle, "subtitle");
    project["description"] = settingText(settings.description, "description");
    project["designUrl"] = settingText(settings.designUrl, "designUrl");
    project["iconKey"] = settingText(settings.iconKey, "iconKey");
    project["colorKey"] = settingText(settings.colorKey, "colorKey");
    project["technology"] = settingText(settings.technology, "technology");
    project["executionMode"] = requiredName(settings.executionMode, "executionMode",
                                            kExecutionModes);
    // An absent switch becomes true and does not keep its stored value; a caller that wants it to
    // stay off must send false each time.
    project["autoUpdatePreviews"] = settings.autoUpdatePreviews.value_or(true);
    project["notificationsEnabled"] = settings.notificationsEnabled.value_or(true);
    project["notificationPreference"] = requiredName(
        settings.notificationPreference, "notificationPreference", kProjectNotificationPreferences);
  }
  project["updatedAtIso8601"] = projectNowText(context);
  context.set(projectPath(organizationId, projectId), documentOf(project));
  // The repository is loaded again because the rows need its name, which the project document does
  // not hold.
  writeDrawerRows(context, activeProjectMembers(context, organizationId, projectId), project,
                  repositoryOf(context, project));
  return {.organizationId = organizationId, .projectId = projectId};
}

// Marks the project as archived and takes it out of the drawers; the project document and its
// memberships stay.
contract::ArchiveProject::Answer archiveProject(ServerContext& context,
                                                contract::ArchiveProject::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string accountId = requireActiveMember(context, organizationId);
  const std::string& projectId = request.projectId;
  Value project = requiredOpenProject(context, organizationId, projectId);
  // A membership without a role gives null, which matches neither allowed role and is refused.
  const Value role = requireProjectMember(context, organizationId, projectId, accountId,
                                          "Only members of the project may archive it.")
                         .value("role", Value());
  if (role != Value("owner") && role != Value("admin")) {
    refuse("permission-denied", "Only the project's owners and admins may archive it.",
           "not-project-admin");
  }
  // The same time goes into both fields and into the answer, so the caller sees exactly what was
  // stored.
  const std::string time = projectNowText(context);
  project["archivedAtIso8601"] = time;
  project["updatedAtIso8601"] = time;
  context.set(projectPath(organizationId, projectId), documentOf(project));
  // Drawers list the projects one can open; an archived one leaves them.
  for (const std::string& account : activeProjectMembers(context, organizationId, projectId)) {
    // Reaches the rows of active members only, the same set that settings and attach calls write
    // to.
    context.remove(drawerRowPath(account, projectId));
  }
  return {.organizationId = organizationId, .projectId = projectId, .archivedAtIso8601 = time};
}

}  // namespace

FunctionModule projectFunctions() {
  return [](FunctionRegistry& registry) {
    // Signed in first: a stranger learns nothing from how a payload is refused.
    const CallableOptions keyed{.idempotent = true, .signedIn = true};
    // The creates need the idempotency option most: newProject draws a new id each time, so a
    // retry that ran again would leave a second project.
    registry.addCallable<contract::CreateProject>(&createProject, keyed);
    registry.addCallable<contract::CreateLocalRepositoryProject>(&createLocalRepositoryProject,
                                                                 keyed);
    registry.addCallable<contract::AttachLocalRepositoryToProject>(
        &attachLocalRepositoryToProject, keyed);
    // Settings carry no key: saving the same settings twice leaves the same project.
    registry.addCallable<contract::UpdateProjectSettings>(&updateProjectSettings,
                                                          CallableOptions{.signedIn = true});
    registry.addCallable<contract::ArchiveProject>(&archiveProject, keyed);
  };
}

}  // namespace trevix
