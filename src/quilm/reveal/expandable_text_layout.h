#pragma once

// Whether a text needs the "show more" toggle: laid out at a width, it takes more lines than the
// collapsed view shows.

#include <QtCore/QString>
#include <QtGui/QFont>

namespace trevix {

inline constexpr int kCollapsedMaxLines = 15;

// True when `text` in `font`, wrapped at `width`, takes more than `maxLines` lines.
bool textOverflows(const QString& text, const QFont& font, double width,
                   int maxLines = kCollapsedMaxLines);

}  // namespace trevix
