/*
 * Paints a project's mark off screen and returns it as PNG bytes. render lays down the colour
 * inside a rounded clip, then asks decodeCustomImage for an image and falls back to the glyph when
 * there is none. The helpers draw in tile units, 42 by 42, and rely on render having scaled the
 * painter to pixels.
 */
#include "project_mark_rasterizer.h"

#include "base/error.h"
#include "projects/appearance/project_icon_file.h"
#include "projects/appearance/project_visuals.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QFont>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>

namespace trevix {

namespace {

constexpr auto kMarkIconFontResource = ":/quilm/fonts/MaterialIcons-Regular.ttf";
constexpr auto kMarkIconFontFamily = "Material Icons";

void ensureMarkIconFont() {
  // Registers the font only while its family is absent, so repeated renders do not load it again.
  if (QFontDatabase::families().contains(QString::fromLatin1(kMarkIconFontFamily))) return;
  QFontDatabase::addApplicationFont(QString::fromLatin1(kMarkIconFontResource));
}

// The largest centred square of the image over the whole tile.
void paintCoverImage(QPainter& painter, const QImage& image) {
  // A 300 x 200 image gives a side of 200 and a source starting at x 50, y 0, cutting 50 pixels
  // from the left and right.
  const int side = std::min(image.width(), image.height());
  const QRect source((image.width() - side) / 2, (image.height() - side) / 2, side, side);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(QRectF(0, 0, ProjectMarkRasterizer::kTile, ProjectMarkRasterizer::kTile),
                    image, source);
}

void paintGlyph(QPainter& painter, char32_t glyph) {
  ensureMarkIconFont();
  QFont font(QString::fromLatin1(kMarkIconFontFamily));
  font.setPixelSize(static_cast<int>(ProjectMarkRasterizer::kGlyphSize));
  // Built from UCS-4 because a code point above U+FFFF takes two QChars.
  const QString text = QString::fromUcs4(&glyph, 1);
  const QFontMetricsF metrics(font);
  // Line height 1.0 with the leading split evenly: the box is the font size high.
  const double textWidth = metrics.horizontalAdvance(text);
  const double textHeight = ProjectMarkRasterizer::kGlyphSize;
  // With an advance of 22 the box starts at 10, 10, since (42 - 22) / 2 is 10.
  const QRectF box((ProjectMarkRasterizer::kTile - textWidth) / 2,
                   (ProjectMarkRasterizer::kTile - textHeight) / 2, textWidth, textHeight);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(box, Qt::AlignCenter, text);
}

}  // namespace

std::optional<QImage> ProjectMarkRasterizer::decodeCustomImage(std::string_view iconKey,
                                                               const ProjectIconFile& icons) {
  const std::optional<std::filesystem::path> path = icons.pathForKey(iconKey);
  if (!path) return std::nullopt;
  const QString file = QString::fromStdString(path->string());
  if (!QFile::exists(file)) return std::nullopt;
  // The reader stops after the first frame; Qt's allocation limit bounds what a file may ask.
  QImageReader reader(file);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

QByteArray ProjectMarkRasterizer::render(const RivuProject& project, const ProjectIconFile& icons) {
  QImage canvas(kPixels, kPixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, and the corners outside the rounded tile are never
  // painted.
  canvas.fill(Qt::transparent);
  {
    // The inner block ends the painter before the canvas is encoded.
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.scale(kScale, kScale);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, kTile, kTile), kRadius, kRadius);
    painter.setClipPath(tile);
    // Source mode writes the colour as it is, alpha included. SourceOver must return before the
    // image or glyph is drawn, or their transparent pixels would erase the colour beneath.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(0, 0, kTile, kTile), QColor::fromRgba(ProjectVisuals::color(project.colorKey)));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (const std::optional<QImage> image = decodeCustomImage(project.iconKey, icons)) {
      paintCoverImage(painter, *image);
    } else {
      paintGlyph(painter, ProjectVisuals::icon(project.iconKey));
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // A failed save and an empty result both throw, so a caller never receives empty bytes.
  if (!canvas.save(&buffer, "PNG") || bytes.isEmpty()) {
    throw Error("project_mark_encode_failed", "The project mark could not be encoded.");
  }
  return bytes;
}

}  // namespace trevix
