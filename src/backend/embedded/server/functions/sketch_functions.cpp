/*
 * Deletes a project's sketch by leaving a deletion marker and then removing the sketch document.
 * The caller must be an active member of the organization, the project must be open, and the
 * caller must also be an active member of that project, checked in this order. The marker is read
 * before anything is written, and it is what lets a repeated call give the first answer.
 */
#include "backend/embedded/server/functions/sketch_functions.h"

#include "backend/contract/failure_codes.h"
#include "backend/contract/sketch_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"

#include <string>

namespace trevix {

using namespace foundation;

std::string sketchPath(std::string_view organizationId, std::string_view projectId,
                       std::string_view sketchId) {
  // Sketches and their markers live in sibling collections under the project, with the sketch id
  // as the last part of both, so removing a sketch leaves its marker in place.
  return projectPath(organizationId, projectId) + "/sketches/" + std::string(sketchId);
}

std::string sketchDeletionPath(std::string_view organizationId, std::string_view projectId,
                               std::string_view sketchId) {
  return projectPath(organizationId, projectId) + "/sketchDeletions/" + std::string(sketchId);
}

namespace {

contract::DeleteProjectSketch::Answer deleteProjectSketch(
    ServerContext& context, contract::DeleteProjectSketch::Request request) {
  const std::string& organizationId = request.organizationId;
  const std::string& projectId = request.projectId;
  const std::string& sketchId = request.sketchId;
  const std::string accountId = requireActiveMember(context, organizationId);
  requiredOpenProject(context, organizationId, projectId);
  // Membership of the organization is not enough: the project keeps its own member documents,
  // looked up by the account the first check returned.
  if (!isActiveMembership(context.get(projectMemberPath(organizationId, projectId, accountId)))) {
    refuse(std::string(backend_code::kPermissionDenied),
           "Only members of the project may delete its sketches.", "not-project-member");
  }
  const std::string markerPath = sketchDeletionPath(organizationId, projectId, sketchId);
  // Deleting again answers with the first deletion.
  if (const std::optional<DocumentData> marker = context.get(markerPath)) {
    const Value stored = storedMap(*marker);
    return {.sketchId = sketchId,
            .deletedAtIso8601 = stored.value("deletedAtIso8601", std::string())};
  }
  // One reading of the clock serves the marker and the answer, so a repeat returns exactly the
  // text given here.
  const Instant now = context.clock().now();
  context.set(markerPath, DocumentData{{"sketchId", BackendValue(sketchId)},
                                       {"deletedByAccountId", BackendValue(accountId)},
                                       {"deletedAt", BackendValue(now)},
                                       {"deletedAtIso8601", BackendValue(now.toIso8601())}});
  context.remove(sketchPath(organizationId, projectId, sketchId));
  return {.sketchId = sketchId, .deletedAtIso8601 = now.toIso8601()};
}

}  // namespace

FunctionModule sketchFunctions() {
  return [](FunctionRegistry& registry) {
    // Registered without the idempotent option, as the marker already makes repeats answer alike.
    registry.addCallable<contract::DeleteProjectSketch>(&deleteProjectSketch,
                                                        CallableOptions{.signedIn = true});
  };
}

}  // namespace trevix
