/*
 * Decides whether an account may act in an organization or a project by loading its membership
 * document and testing it with isActiveMembership, so an absent membership and an inactive one are
 * refused alike.
 */
#include "backend/embedded/server/functions/organization_access.h"

#include "backend/api/callable_error.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/server_context.h"

namespace trevix {

std::string organizationMembershipPath(const std::string& organizationId, const std::string& uid) {
  return contract::backendPath({"organizations", organizationId, "members", uid});
}

// The kind is checked before the text is read, so a status that is missing or not a string counts
// as inactive.
bool isActiveMembership(const std::optional<DocumentData>& membership) {
  if (!membership) return false;
  const auto status = membership->find("status");
  return status != membership->end() && status->second.kind() == BackendValue::Kind::String &&
         status->second.asString() == "active";
}

const std::string& requireActiveMember(ServerContext& context, const std::string& organizationId) {
  // Comes first because the account id is part of the membership path.
  const std::string& uid = context.requireAccount();
  if (!isActiveMembership(context.get(organizationMembershipPath(organizationId, uid)))) {
    throw CallableError("permission-denied", "You are not a member of this organization.");
  }
  return uid;
}

void requireProjectMembership(ServerContext& context, const std::string& organizationId,
                              const std::string& projectId, const std::string& accountId) {
  // An empty project id is refused before a path with an empty segment could be built and read.
  if (projectId.empty() ||
      !isActiveMembership(
          context.get(foundation::projectMemberPath(organizationId, projectId, accountId)))) {
    throw CallableError("permission-denied", "This Mac's account is not a member of the project.");
  }
}

}  // namespace trevix
