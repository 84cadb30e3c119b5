/*
 * Reduces a membership map to its revocation time; the other fields are read only for their checks
 * and then dropped.
 */
#include "models/rivu_membership.h"

#include "base/field_reader.h"

namespace trevix {

RivuMembership RivuMembership::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  r.enumByName("role", RivuMembershipRole::member);
  for (const char* ignored : {"id", "accountId", "organizationId", "projectId",
                              "invitedByAccountId", "createdAtIso8601", "updatedAtIso8601"}) {
    r.optionalText(ignored);
  }
  return RivuMembership{.revokedAtIso8601 = r.optionalTime("revokedAtIso8601")};
}

bool RivuMembership::isActive() const {
  // Any non-empty text counts as revoked, even a time still ahead, since no clock is consulted.
  return !revokedAtIso8601 || revokedAtIso8601->empty();
}

}  // namespace trevix
