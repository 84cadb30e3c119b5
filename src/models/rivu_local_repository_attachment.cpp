/*
 * Converts a repository attachment between its stored map and the struct. Both directions use the
 * same keys, so a key changed in one must change in the other.
 */
#include "models/rivu_local_repository_attachment.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

RivuLocalRepositoryAttachment RivuLocalRepositoryAttachment::fromMap(const Value& map,
                                                                     const ValuePath& path) {
  const FieldReader r(map, path);
  // "main" is the fallback for the default branch, matching the struct's own initial value.
  return RivuLocalRepositoryAttachment{
      .organizationId = r.text("organizationId"),
      .repositoryId = r.text("repositoryId"),
      .repositoryName = r.text("repositoryName"),
      .checkoutPath = r.text("checkoutPath"),
      .repositoryStorageKey = r.text("repositoryStorageKey"),
      .defaultBranch = r.text("defaultBranch", "main"),
      .remoteUrl = r.optionalText("remoteUrl"),
      .attachedAtIso8601 = r.text("attachedAtIso8601"),
  };
}

Value RivuLocalRepositoryAttachment::toMap() const {
  // The schema version written is the constant, not the one the entry was loaded with, so saving a
  // loaded entry stamps it with version 1.
  return FieldWriter(9)
      .integer("schemaVersion", kSchemaVersion)
      .text("organizationId", organizationId)
      .text("repositoryId", repositoryId)
      .text("repositoryName", repositoryName)
      .text("checkoutPath", checkoutPath)
      .text("repositoryStorageKey", repositoryStorageKey)
      .text("defaultBranch", defaultBranch)
      .optionalText("remoteUrl", remoteUrl)
      .text("attachedAtIso8601", attachedAtIso8601)
      .take();
}

}  // namespace trevix
