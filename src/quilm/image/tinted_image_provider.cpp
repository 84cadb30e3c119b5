/*
 * Draws an image's shape in one colour for QML. tintedImageSource packs colour and asset address
 * into an image URL, and requestImage takes the part after the provider id apart again, loads the
 * file, scales it and tints it. Both must agree on that format.
 */
#include "quilm/image/tinted_image_provider.h"

#include <QtCore/QUrl>
#include <QtGui/QPainter>

namespace trevix {

QString tintedImageSource(const QUrl& asset, const QColor& color) {
  // Opaque red and qrc:/a.svg become ffff0000/qrc%3A%2Fa.svg; encoding the address leaves the
  // first slash as the separator.
  return QStringLiteral("image://") + QLatin1String(kTintedImageProviderId) + QLatin1Char('/') +
         color.name(QColor::HexArgb).mid(1) + QLatin1Char('/') +
         QString::fromLatin1(QUrl::toPercentEncoding(asset.toString()));
}

QImage tintImage(const QImage& image, const QColor& color) {
  QImage tinted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&tinted);
  // SourceIn keeps the image's alpha and replaces its colours; a half transparent pixel under a
  // half transparent colour ends at a quarter.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(tinted.rect(), color);
  return tinted;
}

TintedImageProvider::TintedImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage TintedImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  const qsizetype slash = id.indexOf(QLatin1Char('/'));
  if (slash < 0) return {};
  const QColor color(QLatin1Char('#') + id.left(slash));
  const QUrl url(QUrl::fromPercentEncoding(id.mid(slash + 1).toLatin1()));
  QString path;
  if (url.scheme() == QLatin1String("qrc")) {
    // QImage reads resources by a colon path, so qrc:/a.svg becomes :/a.svg.
    path = QLatin1Char(':') + url.path();
  } else if (url.isLocalFile()) {
    path = url.toLocalFile();
  } else {
    return {};
  }
  QImage image(path);
  if (image.isNull()) return {};
  if (requestedSize.isValid() && !requestedSize.isEmpty()) {
    image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  if (size) *size = image.size();
  return tintImage(image, color.isValid() ? color : QColor(Qt::black));
}

}  // namespace trevix
