#pragma once

// What a pane control shows and does for the current workspace layout: nothing (a docked pane
// that cannot be closed), a close cross, the drawn pane-toggle glyph, or the pane's own icon.

#include "quilm/workspace/workspace_layout.h"

namespace trevix {

enum class PaneControlIcon { none, close, toggleGlyph, menu, task };

struct PaneControlLook {
  PaneControlIcon icon = PaneControlIcon::none;
  // The glyph's `open`: the pane is docked.
  bool open = false;
  friend bool operator==(const PaneControlLook&, const PaneControlLook&) = default;
};

// `layout` is null outside a scaffold.
PaneControlLook paneControlLook(WorkspacePane pane, bool closeOnly, bool allowsToggleIcon,
                                const WorkspaceLayout* layout);

}  // namespace trevix
