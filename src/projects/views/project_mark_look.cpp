#include "project_mark_look.h"

#include "quilm/press/icon_catalog.h"

namespace trevix {

QColor ProjectMarkLook::color() {
  return QColor::fromRgba(0xFFFFB000);
}

int ProjectMarkLook::glyph() {
  // The icon font names the default icon "code".
  return static_cast<int>(iconGlyph("code_rounded"));
}

}  // namespace trevix
