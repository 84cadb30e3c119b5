/*
 * Answers each update from the last insets seen while the workspace was uncovered, so covered
 * updates repeat the earlier geometry.
 */
#include "shell/workspace/workspace_keyboard_viewport.h"

namespace trevix {

WorkspaceKeyboardGeometry WorkspaceKeyboardViewportState::update(double keyboardInset,
                                                                 double padding, bool covered) {
  // Uncovered with inset 0, then covered with 300, still returns 0; the next uncovered update
  // takes its own values at once.
  if (!covered) m_recorded = Recorded{.inset = keyboardInset, .padding = padding};
  // Covered before anything was recorded: no keyboard of ours, the raw padding.
  if (!m_recorded) return {.bottomInset = 0.0, .bottomPadding = padding, .keyboardShown = false};
  return {.bottomInset = m_recorded->inset,
          .bottomPadding = m_recorded->padding,
          .keyboardShown = false};
}

WorkspaceChromeEdges workspaceChromeEdgesOf(std::optional<WorkspaceChromeInsetsValue> nearest) {
  if (!nearest) return {};
  return {.left = 0.0, .top = nearest->top, .right = 0.0, .bottom = nearest->bottom};
}

}  // namespace trevix
