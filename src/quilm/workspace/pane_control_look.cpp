/*
 * Settles a pane control's look by early returns, so the order of the tests matters; a null layout
 * counts as undocked and gives the cross or the pane's own icon.
 */
#include "quilm/workspace/pane_control_look.h"

namespace trevix {

PaneControlLook paneControlLook(WorkspacePane pane, bool closeOnly, bool allowsToggleIcon,
                                const WorkspaceLayout* layout) {
  const bool docked = layout && layout->docked(pane);
  const bool resizingEnabled = layout && layout->resizingEnabled;
  if (closeOnly && docked && !resizingEnabled) return {};
  bool glyph = false;
  if (closeOnly) {
    glyph = docked;
  } else if (allowsToggleIcon && layout) {
    // Only where opening the pane would dock it.
    glyph = layout->wide && resizingEnabled &&
            (pane == WorkspacePane::right || !layout->leftOpensAsOverlay);
  }
  // A docked close-only pane that gets here has resizing enabled, and takes the glyph with `open`
  // true.
  if (closeOnly && !docked) return {.icon = PaneControlIcon::close, .open = false};
  if (glyph) return {.icon = PaneControlIcon::toggleGlyph, .open = docked};
  return {.icon = pane == WorkspacePane::left ? PaneControlIcon::menu : PaneControlIcon::task,
          .open = docked};
}

}  // namespace trevix
