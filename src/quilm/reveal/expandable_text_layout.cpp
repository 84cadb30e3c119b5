#include "quilm/reveal/expandable_text_layout.h"

#include <QtGui/QTextLayout>
#include <QtGui/QTextOption>

namespace trevix {

bool textOverflows(const QString& text, const QFont& font, double width, int maxLines) {
  if (width <= 0) return false;
  // Hard line breaks count as the views show them; the layout wants them as separators.
  QString laidOut = text;
  laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laidOut, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  while (lines <= maxLines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return lines > maxLines;
}

}  // namespace trevix
