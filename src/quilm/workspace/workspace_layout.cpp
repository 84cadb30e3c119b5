/*
 * Derives the collapse threshold and the body's padding from the plain layout values.
 */
#include "quilm/workspace/workspace_layout.h"

namespace trevix {

double WorkspacePaneConfiguration::collapseThreshold() const {
  // A minimum width of 264 gives 198, and 376 gives 282.
  return workspace_metrics::kCollapseFraction * minWidth;
}

WorkspaceInsets WorkspaceLayout::bodyPadding() const {
  const double gutter = workspace_metrics::kGutter;
  return {.left = leftDocked ? 0.0 : gutter,
          .top = gutter,
          .right = rightDocked ? 0.0 : gutter,
          .bottom = gutter};
}

}  // namespace trevix
