/*
 * Reads a repository record from a map and writes it back under the same keys. The reader supplies
 * "main", dedicated and "github" as fallbacks for branch, topology and provider, the same values
 * the struct's own initializers use, so a record built in code and one read from a sparse map
 * agree.
 */
#include "models/rivu_repository.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

// The fallbacks repeat the member initializers in the header, because naming a member here
// replaces its initializer. Change a default in both places or the two ways of building a record
// drift apart.
RivuRepository RivuRepository::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuRepository{
      .id = r.text("id"),
      .organizationId = r.text("organizationId"),
      .name = r.text("name"),
      .fullName = r.text("fullName"),
      .remoteUrl = r.text("remoteUrl"),
      .defaultBranch = r.text("defaultBranch", "main"),
      .topology = r.enumByName("topology", RivuRepositoryTopology::dedicated),
      .sourceControlProvider = r.text("sourceControlProvider", "github"),
      .providerRepositoryId = r.optionalText("providerRepositoryId"),
      .providerInstallationId = r.optionalText("providerInstallationId"),
      .createdByAccountId = r.text("createdByAccountId"),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .updatedAtIso8601 = r.text("updatedAtIso8601"),
      .archivedAtIso8601 = r.optionalText("archivedAtIso8601"),
      .localManagedDefaultBranchRevision = r.optionalText("localManagedDefaultBranchRevision"),
  };
}

Value RivuRepository::toMap() const {
  // The argument equals the number of field calls in the chain, 15, so adding a field changes
  // both.
  return FieldWriter(15)
      .text("id", id)
      .text("organizationId", organizationId)
      .text("name", name)
      .text("fullName", fullName)
      .text("remoteUrl", remoteUrl)
      .text("defaultBranch", defaultBranch)
      .enumName("topology", topology)
      .text("sourceControlProvider", sourceControlProvider)
      .optionalText("providerRepositoryId", providerRepositoryId)
      .optionalText("providerInstallationId", providerInstallationId)
      .text("createdByAccountId", createdByAccountId)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .optionalText("archivedAtIso8601", archivedAtIso8601)
      .optionalText("localManagedDefaultBranchRevision", localManagedDefaultBranchRevision)
      .take();
}

// An empty archive time counts as not archived, the same as an absent one; the text is not parsed,
// so any other content means archived.
bool RivuRepository::isArchived() const {
  return archivedAtIso8601 && !archivedAtIso8601->empty();
}

}  // namespace trevix
