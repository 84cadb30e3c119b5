/*
 * Lays text styles over each other and builds the body and title styles from a palette.
 */
#include "quilm/theme/text_style.h"

namespace trevix {

// Body merged over title gives size 16 and keeps weight 500, because a weight of 0 counts as
// unset.
TextStyle TextStyle::merge(const TextStyle& over) const {
  return TextStyle(over.m_color.isValid() ? over.m_color : m_color,
                   over.m_fontSize > 0 ? over.m_fontSize : m_fontSize,
                   over.m_fontWeight > 0 ? over.m_fontWeight : m_fontWeight);
}

TextStyle bodyTextStyle(const AppThemeData& palette, std::optional<QColor> color) {
  return TextStyle(color.value_or(palette.text), 16, 0);
}

TextStyle titleTextStyle(const AppThemeData& palette, std::optional<QColor> color) {
  return TextStyle(color.value_or(palette.text), 22, 500);
}

}  // namespace trevix
