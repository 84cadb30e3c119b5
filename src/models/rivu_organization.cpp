/*
 * Decodes an organization document into its id, name and personal account.
 */
#include "models/rivu_organization.h"

#include "base/field_reader.h"

namespace trevix {

RivuOrganization RivuOrganization::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The values read here are dropped; the loop can affect the outcome only through a failure
  // raised by the reader.
  for (const char* ignored : {"slug", "createdByAccountId", "avatarUrl", "createdAtIso8601",
                              "updatedAtIso8601", "archivedAtIso8601"}) {
    r.optionalText(ignored);
  }
  return RivuOrganization{
      .id = r.text("id"),
      .name = r.text("name"),
      .personalForAccountId = r.optionalText("personalForAccountId"),
  };
}

}  // namespace trevix
