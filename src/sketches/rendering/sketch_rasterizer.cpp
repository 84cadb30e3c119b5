/*
 * Turns a sketch into a square image and then into PNG bytes. `render` paints on the calling
 * thread through SketchPainter, and the coroutine moves the finished image into blocking work,
 * where the encoder runs, and turns an empty result into an error.
 */
#include "sketches/rendering/sketch_rasterizer.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "sketches/geometry/sketch_geometry.h"
#include "sketches/rendering/sketch_painter.h"
#include "sketches/rendering/sketch_png_encoder.h"

#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>
#include <memory>

namespace trevix {

int SketchRasterizer::imageSide() {
  const double canvas = sketch_geometry::kCanvasSize;
  return std::max(1, static_cast<int>(std::lround(canvas * (kImageSide / std::max(1.0, canvas)))));
}

QImage SketchRasterizer::render(const RivuSketch& sketch, RivuSketchTheme theme) {
  const int side = imageSide();
  // Opaque: the canvas colour fills it all, so the PNG needs no alpha channel.
  QImage image(side, side, QImage::Format_RGB32);
  QPainter painter(&image);
  SketchPainter(std::make_shared<const RivuSketch>(sketch), theme)
      .paint(painter, QSizeF(side, side));
  // Ended explicitly because the painter must let go of the image before it is returned.
  painter.end();
  return image;
}

QCoro::Task<std::string> SketchRasterizer::renderTrevixRivuSketchPng(RivuSketch sketch,
                                                                     RivuSketchTheme theme) {
  QImage image = render(sketch, theme);
  // The image goes with the work, whatever its outcome.
  std::string png = co_await runBlocking([image = std::move(image)]() mutable {
    std::string bytes = SketchPngEncoder::encode(image);
    // Frees the pixels in the worker as soon as the bytes exist, before the awaiting coroutine
    // resumes.
    image = QImage();
    return bytes;
  });
  if (png.empty()) throw Error("invalid_state", std::string(kEncodingFailed));
  co_return png;
}

}  // namespace trevix
