#pragma once

// Image assets drawn in one colour (the icon's tint): "image://quilm-tinted/<#aarrggbb>/<url>",
// the url percent-encoded. Only resource (qrc:) and local file addresses are read.

#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtQuick/QQuickImageProvider>

namespace trevix {

inline constexpr const char* kTintedImageProviderId = "quilm-tinted";

// The image source that shows `asset` tinted with `color`.
QString tintedImageSource(const QUrl& asset, const QColor& color);

// `image` with every pixel in `color`, keeping the image's alpha (times the colour's).
QImage tintImage(const QImage& image, const QColor& color);

class TintedImageProvider final : public QQuickImageProvider {
 public:
  TintedImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace trevix
