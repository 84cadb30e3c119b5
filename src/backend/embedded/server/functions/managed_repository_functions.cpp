/*
 * Checks a tip that a registered host reports for a local repository and, when the recorded
 * revisions still match what the host saw, writes it to the repository and to the projects that
 * point at it. Control runs from the identity checks, through the shape of the request, to the two
 * documents, the comparison and the writes, so each refusal here is thrown before the first write.
 * The module function at the end registers the one callable, with the signed-in option set.
 */
#include "backend/embedded/server/functions/managed_repository_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/managed_repository_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"

#include <utility>

namespace trevix {

namespace {

// Accepts 40 or 64 hex digits, the lengths of a full SHA-1 or SHA-256 object id, so a short id
// such as "abc1234" fails. Only lowercase passes, because revisions are compared as plain strings
// later and the same id in two cases would count as different.
bool isObjectId(const std::string& value) {
  if (value.size() != 40 && value.size() != 64) return false;
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A revision the host saw: none (nothing recorded yet) or a complete object id.
Value expectedRevision(const std::optional<std::string>& revision, const char* key) {
  // Null is also what recorded() gives for a field never written, so "nothing recorded yet" on
  // both sides compares equal.
  if (!revision) return Value(nullptr);
  if (!isObjectId(*revision)) {
    throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is missing or invalid.");
  }
  return *revision;
}

// Reads a missing field and one that is not a string alike as null, to pair with
// expectedRevision().
Value recorded(const Value& document, const char* key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? *it : Value(nullptr);
}

using TipCall = contract::ReconcileLocalManagedRepositoryTip;

QCoro::Task<TipCall::Answer> reconcileLocalManagedRepositoryTip(ServerContext& context,
                                                                TipCall::Request request) {
  requireRegisteredHost(context, request.launch);
  const std::string& organizationId = request.organizationId;
  const std::string& projectId = request.projectId;
  const std::string& repositoryId = request.repositoryId;
  // Only the throw matters here; the returned account is not needed, since nothing written below
  // names it.
  requireActiveMember(context, organizationId);
  const std::string& revision = request.revision;
  if (!isObjectId(revision)) {
    throw CallableError("invalid-argument", "\"revision\" is missing or invalid.");
  }
  const std::string& defaultBranch = request.defaultBranch;
  // The ancestry is not worked out here: the host states it, and without that statement the call
  // ends before the repository or project is loaded.
  if (!request.ancestryVerified) {
    throw CallableError("failed-precondition", "The host has not verified the revision history.");
  }

  const std::string organization = contract::organizationPath(organizationId);
  const std::string repositoryPath = organization + "/repositories/" + repositoryId;
  const std::string projectPath = organization + "/projects/" + projectId;
  const std::optional<DocumentData> repositoryData = context.get(repositoryPath);
  const std::optional<DocumentData> projectData = context.get(projectPath);
  if (!repositoryData || !projectData) {
    throw CallableError("not-found", "The repository or project no longer exists.");
  }
  Value repository = toValue(*repositoryData);
  Value project = toValue(*projectData);
  // Missing fields read as "", so a repository without a provider is refused like one of another
  // provider. The project must point at this very repository, or its revision would be moved by a
  // tip that is not its own.
  if (repository.value("sourceControlProvider", "") != "local" ||
      repository.value("defaultBranch", "") != defaultBranch ||
      project.value("repositoryId", "") != repositoryId) {
    throw CallableError("failed-precondition", "The repository is not a managed local repository.");
  }
  // Compare and set over both documents. If the host saw revision A on the repository and another
  // report has since recorded B, B differs from A and the call aborts. A malformed expected
  // revision also throws from here, as "invalid-argument"; the project's one is looked at only
  // when the repository's matches.
  if (recorded(repository, "localManagedDefaultBranchRevision") !=
          expectedRevision(request.expectedRepositoryRevision, "expectedRepositoryRevision") ||
      recorded(project, "defaultBranchRevision") !=
          expectedRevision(request.expectedProjectRevision, "expectedProjectRevision")) {
    throw CallableError("aborted", "The recorded default-branch revision changed meanwhile.");
  }

  // One timestamp serves every document written, so they show the same moment of change.
  const std::string now = context.clock().now().toIso8601();
  repository["localManagedDefaultBranchRevision"] = revision;
  repository["updatedAtIso8601"] = now;
  context.set(repositoryPath, documentDataFromValue(repository));
  const Query projects =
      Query(CollectionReference(organization + "/projects"))
          .where("repositoryId", FilterOperator::Equal, BackendValue(std::string(repositoryId)));
  for (const StoredDocument& stored : context.query(projects)) {
    // The named project is left to the write after the loop, which uses the copy already checked
    // above; writing it here too would set one document twice.
    if (!stored.data || stored.path == projectPath) continue;
    Value other = toValue(*stored.data);
    other["defaultBranchRevision"] = revision;
    other["updatedAtIso8601"] = now;
    context.set(stored.path, documentDataFromValue(other));
  }
  project["defaultBranchRevision"] = revision;
  project["updatedAtIso8601"] = now;
  context.set(projectPath, documentDataFromValue(project));
  co_return TipCall::Answer{.revision = revision};
}

}  // namespace

FunctionModule managedRepositoryFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable<TipCall>(&reconcileLocalManagedRepositoryTip,
                                  CallableOptions{.signedIn = true});
  };
}

}  // namespace trevix
