#pragma once

// PNG bytes of a captured image, drawn at a size in points and a pixel scale.

#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QColor>

#include <optional>

class QImage;

namespace trevix {

// The image drawn over (0, 0, size) into an RGBA bitmap of size × scale pixels (each rounded to
// the nearest whole number); none unless the size and scale are positive and the bitmap can be
// made.
std::optional<QByteArray> renderPNG(const QImage& image, QSizeF size, double scale);

// The same over a screen of `screenSize`, filled first with its background (black without one),
// the image drawn in `contentFrame` (in the screen's top-left coordinates).
std::optional<QByteArray> composeScreenshotPNG(const QImage& image, QSizeF screenSize,
                                               const QRectF& contentFrame,
                                               std::optional<QColor> background, double scale);

}  // namespace trevix
