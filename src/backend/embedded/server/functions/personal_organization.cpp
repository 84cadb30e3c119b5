/*
 * Derives a fixed organization id from the account and, when no document stands at its path, sets
 * the organization and the owner's membership in the context.
 */
#include "backend/embedded/server/functions/personal_organization.h"

#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"

namespace trevix {

// The id depends on the account alone: account "abc" always gives "personal-abc", so a later
// sign-in finds the same document instead of making a second one.
std::string personalOrganizationId(const std::string& accountId) {
  return "personal-" + accountId;
}

void providePersonalOrganization(ServerContext& context, const std::string& accountId) {
  const std::string organizationId = personalOrganizationId(accountId);
  const std::string path = foundation::organizationPath(organizationId);
  // Read first: a concurrent first sign-in makes one of the two commits fail "aborted".
  if (context.get(path)) return;
  const std::string now = context.clock().now().toIso8601();
  // The slug repeats the id because the name "Personal" is the same for every account and could
  // not tell them apart.
  context.set(path, foundation::documentOf(Value{{"id", organizationId},
                                                 {"name", "Personal"},
                                                 {"slug", organizationId},
                                                 {"kind", "personal"},
                                                 {"createdByAccountId", accountId},
                                                 {"createdAtIso8601", now},
                                                 {"updatedAtIso8601", now}}));
  // The status must be "active", the value isActiveMembership tests; without this document
  // requireActiveMember would refuse the account in its own organization.
  context.set(organizationMembershipPath(organizationId, accountId),
              foundation::documentOf(Value{{"accountId", accountId},
                                           {"organizationId", organizationId},
                                           {"role", "owner"},
                                           {"status", "active"},
                                           {"createdAtIso8601", now},
                                           {"updatedAtIso8601", now}}));
}

}  // namespace trevix
