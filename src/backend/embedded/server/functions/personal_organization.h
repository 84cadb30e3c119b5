#pragma once

// Every account works in at least one organization: on its first sign-in it gets a personal one,
// with itself as the active owner.

#include <string>

namespace trevix {

class ServerContext;

// The personal organization of an account.
std::string personalOrganizationId(const std::string& accountId);

// Leaves the organization and the owner's membership among the context's waiting writes, unless
// the organization exists already.
void providePersonalOrganization(ServerContext& context, const std::string& accountId);

}  // namespace trevix
