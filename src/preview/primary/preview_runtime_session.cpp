/*
 * Builds the key that names a preview session and decides whether a running runtime can still
 * serve a request. The comparisons are plain functions without shared mutable state: surfaces
 * compare field by field and hand their configuration to the tolerant object comparison. Contexts
 * compare folders, checkout mode and environment but not the surface they carry, so a caller that
 * needs both must ask both.
 */
#include "preview/primary/preview_runtime_session.h"

#include "platform/paths/rivu_path_safety.h"

#include <set>

namespace trevix {

std::string previewIdentityKey(std::string_view organizationId, std::string_view projectId,
                               std::string_view surfaceId) {
  std::string key(organizationId);
  key += '/';
  key += projectId;
  key += '/';
  key += surfaceId;
  return key;
}

std::string PreviewRuntimeStartRequest::key() const {
  return previewIdentityKey(context.instance.organizationId, context.instance.projectId,
                            context.surface.id);
}

bool PreviewRuntimeSession::isBusy() const {
  switch (state) {
    case PreviewRuntimeSessionState::preparing:
    case PreviewRuntimeSessionState::starting:
    case PreviewRuntimeSessionState::reloading:
    case PreviewRuntimeSessionState::restarting:
    case PreviewRuntimeSessionState::configuring:
    case PreviewRuntimeSessionState::capturing:
    case PreviewRuntimeSessionState::stopping:
      return true;
    case PreviewRuntimeSessionState::ready:
    case PreviewRuntimeSessionState::stopped:
    case PreviewRuntimeSessionState::failed:
      return false;
  }
  // Reached only by a value outside the enumeration, since each named state returns above.
  return false;
}

bool previewConfigurationsMatch(const Value* a, const Value* b) {
  // A null pointer and a JSON null both read as {}, so an unconfigured surface matches one
  // configured with an empty object.
  static const Value kEmpty = Value::object();
  const Value& first = a && !a->is_null() ? *a : kEmpty;
  const Value& second = b && !b->is_null() ? *b : kEmpty;
  if (!first.is_object() || !second.is_object()) return first == second;
  // Without the size test an extra key in the second object would go unnoticed: {"a":1} against
  // {"a":1,"b":2}.
  if (first.size() != second.size()) return false;
  for (const auto& [key, value] : first.items()) {
    const auto other = second.find(key);
    if (other == second.end() || value.is_array() != other->is_array() || value != *other)
      return false;
  }
  return true;
}

bool previewSurfacesMatch(const RivuPreviewSurface& a, const RivuPreviewSurface& b) {
  const std::set<std::string> aKeys(a.environmentVariableKeys.begin(),
                                    a.environmentVariableKeys.end());
  const std::set<std::string> bKeys(b.environmentVariableKeys.begin(),
                                    b.environmentVariableKeys.end());
  // Name and revision are left out, so a surface that was only renamed still matches.
  return a.id == b.id && a.adapterKey == b.adapterKey && a.rootPath == b.rootPath &&
         a.entrypoint == b.entrypoint && a.targetPlatform == b.targetPlatform &&
         a.presentation == b.presentation &&
         a.preferredViewportWidth == b.preferredViewportWidth &&
         a.preferredViewportHeight == b.preferredViewportHeight &&
         a.resolvedSupportsHotReload() == b.resolvedSupportsHotReload() &&
         previewConfigurationsMatch(a.configuration.get(), b.configuration.get()) &&
         aKeys == bKeys;
}

bool previewContextsMatch(const RuntimeAdapterContext& current,
                          const RuntimeAdapterContext& requested) {
  const auto same = [](const std::string& left, const std::string& right) {
    return RivuPathSafety::requireAbsolutePath("currentPreviewDirectory", left) ==
           RivuPathSafety::requireAbsolutePath("requestedPreviewDirectory", right);
  };
  // Evaluated left to right: the runtime folders are normalised, and can fail, only once source
  // folders and checkout mode agree.
  return same(current.sourceDirectory, requested.sourceDirectory) &&
         current.usesMainCheckout == requested.usesMainCheckout &&
         same(current.runtimeDirectory, requested.runtimeDirectory) &&
         current.environment == requested.environment;
}

}  // namespace trevix
