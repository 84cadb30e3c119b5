#pragma once

// The image a sketch is attached to a chat message as: the whole canvas painted in the theme's
// default colours (white with black drawing in the light theme, black with white in the dark one)
// at 1400 × 1400 pixels, as PNG bytes. Painting is synchronous; the encoding runs on a pool thread
// and is awaited.

#include "models/rivu_sketch.h"

#include <QtGui/QImage>

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>

namespace trevix {

struct SketchRasterizer {
  static constexpr int kImageSide = 1400;
  static constexpr std::string_view kEncodingFailed = "The sketch preview could not be encoded.";

  // round(2200 × 1400 / max(1, 2200)), at least 1.
  static int imageSide();
  // The painted image (a GUI application is needed for its text).
  static QImage render(const RivuSketch& sketch, RivuSketchTheme theme);
  // Fails Error "invalid_state" kEncodingFailed when the encoder yields nothing.
  static QCoro::Task<std::string> renderTrevixRivuSketchPng(RivuSketch sketch,
                                                            RivuSketchTheme theme);
};

}  // namespace trevix
