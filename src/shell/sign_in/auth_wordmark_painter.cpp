/*
 * Builds the outlines of the two words once and draws them at any size and stack amount. One class
 * caches the paths in fixed design units; the other holds only the stack amount, derives the
 * design extent from it and scales that extent onto the target. A caller takes a size from box()
 * and gives it to paint() along with the outlines, so a new stack amount never rebuilds a path.
 */
#include "shell/sign_in/auth_wordmark_painter.h"

#include <QtGui/QFont>
#include <QtGui/QPainter>
#include <QtGui/QTransform>

#include <algorithm>

namespace trevix {

namespace {

// A word's glyph outlines stretched onto exactly `bounds`.
QPainterPath wordmarkOutline(const QString& word, const QRectF& bounds) {
  QFont font;
  font.setPixelSize(100);
  font.setWeight(QFont::Bold);
  QPainterPath glyphs;
  glyphs.addText(0, 0, font, word);
  const QRectF from = glyphs.boundingRect();
  if (from.isEmpty()) {
    // No font at all: a plain block keeps the bounds.
    QPainterPath block;
    block.addRoundedRect(bounds, 8, 8);
    return block;
  }
  // QTransform applies the last call to a point first: the glyphs' top left goes to the origin,
  // then the size is fitted, then the result moves to `bounds`. Text stands on a baseline at y =
  // 0, so from.top() is normally negative and has to be taken out before scaling.
  QTransform fit;
  fit.translate(bounds.left(), bounds.top());
  fit.scale(bounds.width() / from.width(), bounds.height() / from.height());
  fit.translate(-from.left(), -from.top());
  return fit.map(glyphs);
}

}  // namespace

const QPainterPath& AuthWordmarkPainter::trevixPath() {
  if (!m_trevix) {
    // The letters stand as high as "Rivu"; a tail under the last letters takes the descender's
    // place, so that the stacked "Rivu" clears them as it would the design's letters.
    QPainterPath path = wordmarkOutline(
        QStringLiteral("Trevix"), QRectF(0, 0, kProductWordRight, kRivuBottom));
    const double tailTop = kRivuBottom + 7;
    path.addRoundedRect(QRectF(kProductWordRight * 0.7, tailTop, kProductWordRight * 0.3,
                               kInlineHeight - tailTop),
                        4, 4);
    m_trevix = path;
  }
  return *m_trevix;
}

const QPainterPath& AuthWordmarkPainter::spacedRivuPath() {
  if (!m_rivu) m_rivu = wordmarkOutline(QStringLiteral("Rivu"), rivuBounds());
  return *m_rivu;
}

double AuthResponsiveWordmarkPainter::rivuOffsetX() const {
  return (AuthWordmarkPainter::kStackedRivuLeft - AuthWordmarkPainter::kRivuLeft) * m_stack;
}

double AuthResponsiveWordmarkPainter::rivuOffsetY() const {
  return AuthWordmarkPainter::kStackedDrop * m_stack;
}

double AuthResponsiveWordmarkPainter::width() const {
  return rivuOffsetX() + AuthWordmarkPainter::kInlineWidth;
}

double AuthResponsiveWordmarkPainter::height() const {
  return (AuthWordmarkPainter::kRivuBottom + AuthWordmarkPainter::kStackedDrop -
          AuthWordmarkPainter::kInlineHeight) *
             m_stack +
         AuthWordmarkPainter::kInlineHeight;
}

QRectF AuthResponsiveWordmarkPainter::box(double boxHeight, double maxWidth) const {
  // At stack 0 the ratio is 549.232 / 92.627, so a height of 100 asks for a width of about 593; a
  // maxWidth of 300 then scales both sides by about 0.506, to 300 x 50.6. A negative maxWidth
  // counts as 0.
  const double boxWidth = boxHeight * width() / height();
  const double scale = boxWidth > maxWidth && boxWidth > 0 ? std::max(maxWidth, 0.0) / boxWidth
                                                           : 1.0;
  return {0, 0, boxWidth * scale, boxHeight * scale};
}

void AuthResponsiveWordmarkPainter::paint(QPainter& painter, const QSizeF& size,
                                          AuthWordmarkPainter& outlines) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.scale(size.width() / width(), size.height() / height());
  painter.fillPath(outlines.trevixPath(), QColor::fromRgba(AuthWordmarkPainter::kProductWordColor));
  // Only "Rivu" moves with the stack amount, so the shift follows the product word's fill.
  painter.translate(rivuOffsetX(), rivuOffsetY());
  painter.fillPath(outlines.spacedRivuPath(), Qt::white);
  painter.restore();
}

}  // namespace trevix
