/*
 * Stores the accent before notifying, so that listeners read the new value.
 */
#include "preview/screens/preview_loading_palette_scope.h"

namespace trevix {

void PreviewLoadingPaletteScope::setAccent(std::optional<QColor> accent) {
  if (accent == m_accent) return;
  m_accent = accent;
  notifyListeners();
}

}  // namespace trevix
