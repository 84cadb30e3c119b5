#pragma once

// What every callable touching an organization's data checks first: that the signed-in caller
// is an active member of it. The access rules make the same check for clients' own reads.

#include "backend/api/backend_value.h"

#include <optional>
#include <string>

namespace trevix {

class ServerContext;

// The stored path of the caller's membership document in an organization.
std::string organizationMembershipPath(const std::string& organizationId, const std::string& uid);

// Whether a membership document (if any) is active.
bool isActiveMembership(const std::optional<DocumentData>& membership);

// Returns the caller's account. Throws CallableError "unauthenticated" when nobody signed in,
// "permission-denied" unless the account's membership there is active.
const std::string& requireActiveMember(ServerContext& context, const std::string& organizationId);

// That `accountId` is an active member of the organization's project: a host acts for its
// account's projects only. Throws CallableError "permission-denied" otherwise.
void requireProjectMembership(ServerContext& context, const std::string& organizationId,
                              const std::string& projectId, const std::string& accountId);

}  // namespace trevix
