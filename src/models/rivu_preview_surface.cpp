/*
 * Decodes a surface document into a plain struct, then answers questions about it from the decoded
 * fields. The answers about hot reload and browser use rest on the adapter key, which falls back
 * to "custom".
 */
#include "models/rivu_preview_surface.h"

#include "base/field_reader.h"

namespace trevix {

RivuPreviewSurface RivuPreviewSurface::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The struct has no fields for these four keys, so the results are dropped; the reads serve only
  // to put the values through the reader.
  r.optionalFlag("supportsRemoteDeployment");
  r.optionalFlag("automaticDeployment");
  r.optionalText("createdAtIso8601");
  r.optionalText("updatedAtIso8601");
  return RivuPreviewSurface{
      .id = r.text("id"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .repositoryId = r.text("repositoryId"),
      .name = r.text("name"),
      .adapterKey = r.text("adapterKey", "custom"),
      .rootPath = r.optionalText("rootPath"),
      .entrypoint = r.optionalText("entrypoint"),
      .targetPlatform = r.optionalText("targetPlatform"),
      .presentation = r.optionalText("presentation"),
      .preferredViewportWidth = r.optionalNumber("preferredViewportWidth"),
      .preferredViewportHeight = r.optionalNumber("preferredViewportHeight"),
      .supportsHotReload = r.optionalFlag("supportsHotReload"),
      .configuration = r.optionalMap("configuration"),
      .environmentVariableKeys = r.textList("environmentVariableKeys"),
      .revision = r.optionalNumber("revision"),
      .archivedAtIso8601 = r.optionalText("archivedAtIso8601"),
  };
}

bool RivuPreviewSurface::resolvedSupportsHotReload() const {
  // The adapter wins over the declaration: "web" with supportsHotReload false still gives true,
  // while "custom" without a declaration gives false.
  if (adapterKey == "flutter" || adapterKey == "flutterWeb" || adapterKey == "web") return true;
  return supportsHotReload.value_or(false);
}

bool RivuPreviewSurface::isBrowserSurface() const {
  return adapterKey == "web" || adapterKey == "flutterWeb";
}

bool RivuPreviewSurface::isArchived() const {
  // An empty timestamp counts as not archived, the same as an absent one.
  return archivedAtIso8601 && !archivedAtIso8601->empty();
}

}  // namespace trevix
