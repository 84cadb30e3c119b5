#include "host/startup_view/preview_startup_png.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtGui/QImageWriter>
#include <QtGui/QPainter>

#include <cmath>

namespace trevix {

namespace {

// QImage's own limit: its byte count must fit an int.
constexpr double kLargestPixelSide = 32767;
// Qt's PNG compression scale (0 to 100) for deflate's fastest level: a capture of a large page
// spends most of its time compressing, and the fastest level takes about half as long as the
// default for files about a fifth larger.
constexpr int kFastestDeflate = 11;

std::optional<QSize> pixelSize(QSizeF size, double scale) {
  if (!(size.width() > 0) || !(size.height() > 0) || !(scale > 0)) return std::nullopt;
  const double width = std::round(size.width() * scale);
  const double height = std::round(size.height() * scale);
  if (!std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  if (width < 1 || height < 1 || width > kLargestPixelSide || height > kLargestPixelSide) {
    return std::nullopt;
  }
  return QSize(static_cast<int>(width), static_cast<int>(height));
}

template <typename Draw>
std::optional<QByteArray> paintedPNG(QSizeF size, double scale, Draw draw) {
  const std::optional<QSize> pixels = pixelSize(size, scale);
  if (!pixels) return std::nullopt;
  QImage bitmap(*pixels, QImage::Format_RGBA8888);
  if (bitmap.isNull()) return std::nullopt;
  bitmap.fill(Qt::transparent);
  {
    QPainter painter(&bitmap);
    if (!painter.isActive()) return std::nullopt;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(static_cast<double>(pixels->width()) / size.width(),
                  static_cast<double>(pixels->height()) / size.height());
    draw(painter);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, "PNG");
  writer.setCompression(kFastestDeflate);
  if (!writer.write(bitmap)) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<QByteArray> renderPNG(const QImage& image, QSizeF size, double scale) {
  if (image.isNull()) return std::nullopt;
  return paintedPNG(size, scale, [&](QPainter& painter) {
    painter.drawImage(QRectF(QPointF(0, 0), size), image);
  });
}

std::optional<QByteArray> composeScreenshotPNG(const QImage& image, QSizeF screenSize,
                                               const QRectF& contentFrame,
                                               std::optional<QColor> background, double scale) {
  if (image.isNull()) return std::nullopt;
  return paintedPNG(screenSize, scale, [&](QPainter& painter) {
    painter.fillRect(QRectF(QPointF(0, 0), screenSize), background.value_or(QColor(Qt::black)));
    painter.drawImage(contentFrame, image);
  });
}

}  // namespace trevix
