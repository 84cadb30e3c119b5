#pragma once

// The header's title of the Sketches area: "Sketches" in the gallery, the open sketch's display
// name in the editor ("Sketch" without one), none while the area is hidden.

#include <optional>
#include <string>

namespace trevix {

class SketchWorkspaceProviderImpl;

struct SketchWorkspaceTitle {
  static std::optional<std::string> forWorkspace(const SketchWorkspaceProviderImpl& workspace);
};

}  // namespace trevix
