#include "backend/embedded/server/functions/managed_repository_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"

#include <utility>

namespace trevix {

namespace {

bool isObjectId(const std::string& value) {
  if (value.size() != 40 && value.size() != 64) return false;
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A revision of the payload: null (nothing recorded yet) or a complete object id.
Value expectedRevision(const Value& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return Value(nullptr);
  if (!it->is_string() || !isObjectId(it->get<std::string>())) {
    throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is missing or invalid.");
  }
  return *it;
}

Value recorded(const Value& document, const char* key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? *it : Value(nullptr);
}

QCoro::Task<Value> reconcileLocalManagedRepositoryTip(ServerContext& context, Value payload) {
  if (!payload.is_object()) throw CallableError("invalid-argument", "The request must be a map.");
  requireRegisteredHost(context, payload, "sessionId");
  const std::string organizationId = requiredIdentifier(payload, "organizationId");
  const std::string projectId = requiredIdentifier(payload, "projectId");
  const std::string repositoryId = requiredIdentifier(payload, "repositoryId");
  requireActiveMember(context, organizationId);
  const std::string revision = optionalPayloadText(payload, "revision");
  if (!isObjectId(revision)) {
    throw CallableError("invalid-argument", "\"revision\" is missing or invalid.");
  }
  const std::string defaultBranch = optionalPayloadText(payload, "defaultBranch");
  if (!optionalPayloadFlag(payload, "ancestryVerified")) {
    throw CallableError("failed-precondition", "The host has not verified the revision history.");
  }

  const std::string organization = "ostrel/v2/organizations/" + organizationId;
  const std::string repositoryPath = organization + "/repositories/" + repositoryId;
  const std::string projectPath = organization + "/projects/" + projectId;
  const std::optional<DocumentData> repositoryData = context.get(repositoryPath);
  const std::optional<DocumentData> projectData = context.get(projectPath);
  if (!repositoryData || !projectData) {
    throw CallableError("not-found", "The repository or project no longer exists.");
  }
  Value repository = toValue(*repositoryData);
  Value project = toValue(*projectData);
  if (repository.value("sourceControlProvider", "") != "local" ||
      repository.value("defaultBranch", "") != defaultBranch ||
      project.value("repositoryId", "") != repositoryId) {
    throw CallableError("failed-precondition", "The repository is not a managed local repository.");
  }
  if (recorded(repository, "localManagedDefaultBranchRevision") !=
          expectedRevision(payload, "expectedRepositoryRevision") ||
      recorded(project, "defaultBranchRevision") !=
          expectedRevision(payload, "expectedProjectRevision")) {
    throw CallableError("aborted", "The recorded default-branch revision changed meanwhile.");
  }

  const std::string now = context.clock().now().toIso8601();
  repository["localManagedDefaultBranchRevision"] = revision;
  repository["updatedAtIso8601"] = now;
  context.set(repositoryPath, documentDataFromValue(repository));
  const Query projects =
      Query(CollectionReference(organization + "/projects"))
          .where("repositoryId", FilterOperator::Equal, BackendValue(std::string(repositoryId)));
  for (const StoredDocument& stored : context.query(projects)) {
    if (!stored.data || stored.path == projectPath) continue;
    Value other = toValue(*stored.data);
    other["defaultBranchRevision"] = revision;
    other["updatedAtIso8601"] = now;
    context.set(stored.path, documentDataFromValue(other));
  }
  project["defaultBranchRevision"] = revision;
  project["updatedAtIso8601"] = now;
  context.set(projectPath, documentDataFromValue(project));
  co_return Value{{"revision", revision}};
}

}  // namespace

FunctionModule managedRepositoryFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable("reconcileLocalManagedRepositoryTip", &reconcileLocalManagedRepositoryTip);
  };
}

}  // namespace trevix
