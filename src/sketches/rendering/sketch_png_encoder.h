#pragma once

// Encodes an opaque image as an 8-bit RGB PNG. The rows are filtered with "Sub" and deflated in
// horizontal bands, one band per pool thread, each ending on a byte boundary so the bands join
// into one zlib stream: an attached sketch image is encoded several times faster than by the
// image writer, which deflates on one thread after trying every filter on every row.
//
// Blocking: call it from offloaded work (it waits for its bands).

#include <QtGui/QImage>

#include <string>

namespace trevix {

struct SketchPngEncoder {
  static constexpr int kCompressionLevel = 2;

  // Empty when `image` is empty or the compressor fails.
  static std::string encode(const QImage& image);
};

}  // namespace trevix
