/*
 * Asks the workspace for the latest version of the open sketch and falls back to the copy the
 * workspace holds when there is none, so the title follows newer names where it can.
 */
#include "sketches/workspace/sketch_workspace_title.h"

#include "sketches/catalog/sketch_identity.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"

namespace trevix {

std::optional<std::string> SketchWorkspaceTitle::forWorkspace(
    const SketchWorkspaceProviderImpl& workspace) {
  if (!workspace.mode()) return std::nullopt;
  if (*workspace.mode() == SketchWorkspaceMode::gallery) return "Sketches";
  const std::optional<RivuSketch>& open = workspace.sketch();
  std::optional<RivuSketch> shown =
      workspace.latestSketch(open ? std::optional(open->id) : std::nullopt);
  if (!shown) shown = open;
  return shown ? SketchIdentity::displayName(*shown) : std::string("Sketch");
}

}  // namespace trevix
